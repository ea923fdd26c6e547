#pragma once
// The device fingerprint: a stable identity of this computer for the account
// server, the SHA-256 of the first system identity found. It is never stored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Where the identity comes from, in order: the first of these files that can
// be read whole as UTF-8 (even when it holds only white space), else the
// serial number that `lsblk -dno SERIAL /dev/sda` prints. Tests point these at
// their own files and at a folder with a stand-in `lsblk`.
struct FingerprintSources {
  std::vector<std::string> identity_files{"/etc/machine-id", "/var/lib/dbus/machine-id",
                                          "/sys/class/dmi/id/product_uuid"};
  // The search path for `lsblk`; none means the environment's PATH.
  std::optional<std::string> search_path;
};

// The identity text, with surrounding white space removed; none when no file
// is readable and `lsblk` cannot run, fails, or prints only white space.
std::optional<std::string> read_system_identity(const FingerprintSources& sources = {});

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view text);

std::optional<std::string> find_device_fingerprint(const FingerprintSources& sources = {});

// The start-up step: the fingerprint of this computer, or, when it has no
// identity, the failure line on standard error and the end of the process
// with status 1.
std::string compute_device_fingerprint(const FingerprintSources& sources = {});

}  // namespace quorvel
