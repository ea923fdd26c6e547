#include "server/state.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace quorvel::server {

namespace fs = std::filesystem;

std::expected<std::string, std::string> state_folder(const std::optional<std::string>& given) {
  if (given) {
    if (given->empty()) return std::unexpected(std::string("--state must not be empty"));
    return fs::absolute(*given).lexically_normal().string();
  }
  if (const char* systemd = std::getenv("STATE_DIRECTORY"); systemd && *systemd) {
    std::string first(systemd);
    first = first.substr(0, first.find(':'));
    if (fs::path(first).is_absolute()) return first;
  }
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && fs::path(xdg).is_absolute()) {
    return (fs::path(xdg) / "quorvel-server").string();
  }
  const char* home = std::getenv("HOME");
  std::string base = home && *home ? home : "";
  if (base.empty()) {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) base = entry->pw_dir;
  }
  if (base.empty()) return std::unexpected(std::string("no home folder to keep the state in; give --state"));
  return (fs::path(base) / ".local" / "state" / "quorvel-server").string();
}

std::expected<void, std::string> prepare_state_folder(const std::string& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return std::unexpected(dir + ": " + error.message());
  if (!fs::is_directory(dir)) return std::unexpected(dir + ": not a folder");
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(dir + ": " + std::strerror(errno));
  return {};
}

std::string database_path(const std::string& dir) { return (fs::path(dir) / "server.db").string(); }

std::string code_key_path(const std::string& dir) { return (fs::path(dir) / "code-key").string(); }

}  // namespace quorvel::server
