"""scripts/check-includes: passes on the tree as it stands, and fails, naming
the file and line, on a tree that breaks the layer picture."""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-includes"


def run_check(src):
    return subprocess.run(["/usr/bin/python3", str(CHECK), str(src)], capture_output=True, text=True)


@pytest.fixture
def tree(tmp_path):
    """A copy of src/ whose files can be changed freely."""
    src = tmp_path / "src"
    shutil.copytree(ROOT / "src", src)
    return src


def add_file(src, path, text):
    file = src / path
    file.parent.mkdir(parents=True, exist_ok=True)
    file.write_text(text)


def test_the_tree_keeps_to_its_picture():
    result = run_check(ROOT / "src")
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize(
    "path, text, fault",
    [
        # Ground reaching into the app: the fault that the check exists for.
        (
            "platform/linux/wrtc_bad.cpp",
            '#include "platform/linux/wrtc_candidate.hpp"\n#include "app/app/app.hpp"\n',
            "src/platform/linux/wrtc_bad.cpp:2: includes app/app/app.hpp (app, level 8) from a lower layer",
        ),
        # The block store reaching up to the scan, in angle brackets.
        (
            "storage/bad.cpp",
            "#include <vector>\n#include <imports/manager.hpp>\n",
            "src/storage/bad.cpp:2: includes imports/manager.hpp (imports, level 7)",
        ),
        # A folder-level rule with a file-level exception: the SQL runner of
        # db/ is ground, the rest of db/ is not.
        (
            "content/bad.cpp",
            '#include "db/sql.hpp"\n#include "db/pdb.hpp"\n',
            "src/content/bad.cpp:2: includes db/pdb.hpp (store-and-records, level 5)",
        ),
        # The content sources are ground; reading a file by its handle is the
        # scan's.
        (
            "storage/bad.cpp",
            '#include "content/content_source.hpp"\n#include "imports/file_handle.hpp"\n',
            "src/storage/bad.cpp:2: includes imports/file_handle.hpp (imports, level 7)",
        ),
        # Inside the ground: the encoding stands on nothing else of ours.
        (
            "encoding/bad.cpp",
            '#include "platform/linux/fileio.hpp"\n',
            "src/encoding/bad.cpp:1: includes platform/linux/fileio.hpp (ground/platform, level 1)",
        ),
        # The server stands on the protocol it shares with the program, and on
        # nothing of the program's app.
        (
            "server/bad.cpp",
            '#include "protocol/ws_message.hpp"\n#include "app/manager/ws/connection.hpp"\n',
            "src/server/bad.cpp:2: includes app/manager/ws/connection.hpp (app, level 8) from a lower layer",
        ),
        # A generated header is ours too, though it is not in src/.
        (
            "platform/linux/bad.cpp",
            '#include "app/config_values.hpp"\n',
            "src/platform/linux/bad.cpp:1: includes app/config_values.hpp (app, level 8)",
        ),
    ],
)
def test_a_wrong_include_fails_the_check(tree, path, text, fault):
    add_file(tree, path, text)
    result = run_check(tree)
    assert result.returncode == 1
    assert fault in result.stderr
    # Only the wrong line is reported.
    faults = [line for line in result.stderr.splitlines() if line.startswith("src/")]
    assert len(faults) == 1, result.stderr


@pytest.mark.parametrize(
    "files, fault",
    [
        # Two headers of one layer that include each other.
        (
            {"storage/a.hpp": '#pragma once\n#include "storage/b.hpp"\n', "storage/b.hpp": '#pragma once\n#include "storage/a.hpp"\n'},
            "src/storage/a.hpp: a circle of headers: storage/a.hpp -> storage/b.hpp -> storage/a.hpp",
        ),
        # A longer way round, through a header of a lower layer that is
        # itself placed wrongly.
        (
            {
                "imports/a.hpp": '#pragma once\n#include "imports/b.hpp"\n',
                "imports/b.hpp": '#pragma once\n#include "storage/c.hpp"\n',
                "storage/c.hpp": '#pragma once\n#include "imports/a.hpp"\n',
            },
            "src/imports/a.hpp: a circle of headers: imports/a.hpp -> imports/b.hpp -> storage/c.hpp -> imports/a.hpp",
        ),
    ],
)
def test_a_circle_of_headers_fails_the_check(tree, files, fault):
    for path, text in files.items():
        add_file(tree, path, text)
    result = run_check(tree)
    assert result.returncode == 1
    circles = [line for line in result.stderr.splitlines() if "a circle of headers" in line]
    assert circles == [fault], result.stderr


def test_sources_that_include_each_others_headers_pass(tree):
    # Two modules that call each other: each source includes the other's
    # header, and no header includes one that comes back to it.
    add_file(tree, "storage/a.hpp", "#pragma once\n")
    add_file(tree, "storage/b.hpp", "#pragma once\n")
    add_file(tree, "storage/a.cpp", '#include "storage/a.hpp"\n#include "storage/b.hpp"\n')
    add_file(tree, "storage/b.cpp", '#include "storage/b.hpp"\n#include "storage/a.hpp"\n')
    result = run_check(tree)
    assert result.returncode == 0, result.stderr


def test_a_folder_that_the_picture_does_not_place_fails(tree):
    add_file(tree, "nowhere/thing.hpp", "#pragma once\n")
    add_file(tree, "app/app/bad.cpp", '#include "nowhere/thing.hpp"\n')
    result = run_check(tree)
    assert result.returncode == 1
    assert "src/nowhere/thing.hpp: not placed in the layer picture" in result.stderr
    assert "src/app/app/bad.cpp:1: includes nowhere/thing.hpp, which the layer picture does not place" in result.stderr


def test_includes_within_a_layer_and_downward_pass(tree):
    add_file(
        tree,
        "app/manager/wrtc/good.cpp",
        '#include "app/app/app.hpp"\n#include "protocol/ws_message.hpp"\n'
        '#include "platform/linux/wrtc_candidate.hpp"\n#include "storage/block.hpp"\n',
    )
    # Library headers, in either form, are not ours to place.
    add_file(
        tree,
        "platform/linux/wrtc_good.cpp",
        '#include "encoding/compact.hpp"\n#include "platform/shared/fatal.hpp"\n'
        '#include "api/peer_connection_interface.h"\n#include <rtc_base/logging.h>\n#include <sys/stat.h>\n',
    )
    result = run_check(tree)
    assert result.returncode == 0, result.stderr


def test_a_picture_that_cannot_be_read_is_its_own_failure(tree):
    (tree / "README.md").write_text("# no table here\n")
    result = run_check(tree)
    assert result.returncode == 2
    assert "no ```layers block" in result.stderr
