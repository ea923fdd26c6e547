# Writes the systemd units with the paths of the installed programs. It runs
# at install time, so that the units follow "cmake --install --prefix DIR";
# DESTDIR is left out of the paths, as it is of everything installed.
# Given by the install rules: QUORVEL_DIST_DIR, QUORVEL_UNITS_DIR, QUORVEL_BINDIR.
if(IS_ABSOLUTE "${QUORVEL_BINDIR}")
  set(QUORVEL_INSTALL_BINDIR "${QUORVEL_BINDIR}")
else()
  set(QUORVEL_INSTALL_BINDIR "${CMAKE_INSTALL_PREFIX}/${QUORVEL_BINDIR}")
endif()
foreach(unit IN ITEMS user/quorvel.service system/quorvel-server.service)
  get_filename_component(name "${unit}" NAME)
  get_filename_component(kind "${unit}" DIRECTORY)
  configure_file("${QUORVEL_DIST_DIR}/systemd/${name}.in" "${QUORVEL_UNITS_DIR}/${kind}/${name}" @ONLY)
  file(INSTALL "${QUORVEL_UNITS_DIR}/${kind}/${name}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/${kind}")
endforeach()
