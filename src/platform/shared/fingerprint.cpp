#include "platform/shared/fingerprint.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "encoding/compact.hpp"
#include "encoding/text_forms.hpp"
#include "platform/linux/fileio.hpp"
#include "platform/linux/process.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {

std::optional<std::string> read_system_identity(const FingerprintSources& sources) {
  for (const auto& path : sources.identity_files) {
    auto content = read_whole_file(path);
    if (!content) continue;
    std::string_view text = as_text(*content);
    // A readable file is final, even when it holds nothing but white space.
    if (is_valid_utf8(text)) return std::string(trim_unicode_white_space(text));
  }
  auto lsblk = find_program("lsblk", sources.search_path);
  if (!lsblk) return std::nullopt;
  // Only the standard output is wanted; the standard error is drained unkept.
  auto output = run_process(*lsblk, {"-dno", "SERIAL", "/dev/sda"}, ProcessLimits{.max_standard_error = 0});
  if (!output || !output->succeeded()) return std::nullopt;
  std::string text = utf8_lossy(as_text(output->standard_output));
  std::string serial(trim_unicode_white_space(text));
  if (serial.empty()) return std::nullopt;
  return serial;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    fatal("[fingerprint] SHA-256 failed");
  }
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::optional<std::string> find_device_fingerprint(const FingerprintSources& sources) {
  auto identity = read_system_identity(sources);
  if (!identity) return std::nullopt;
  return sha256_hex(*identity);
}

std::string compute_device_fingerprint(const FingerprintSources& sources) {
  auto fingerprint = find_device_fingerprint(sources);
  if (!fingerprint) {
    std::fflush(stdout);
    std::fputs(fmt::format("Failed to initialize! Contact {} for assistance.\n", kSupportEmail).c_str(), stderr);
    end_process(1);
  }
  return *fingerprint;
}

}  // namespace quorvel
