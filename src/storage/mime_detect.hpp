#pragma once
// Recognising a media file by its content: a fixed, ordered table of
// signatures tested against the first and the last 25 bytes of the file.
// The name matters only to tell a DNG raw image from a plain TIFF.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "content/content_source.hpp"
#include "encoding/compact.hpp"
#include "storage/mime_type.hpp"

namespace quorvel {

// Size of the head and of the tail window.
inline constexpr std::uint64_t kMimeWindowSize = 25;

// One signature test. A from-start rule compares head[start, end); an end
// rule (from_start false, start 0) compares the last `end` bytes of the tail.
// A chained `next` rule must match as well.
struct MagicRule {
  Bytes bytes;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::unique_ptr<MagicRule> next;
  bool from_start = true;

  MagicRule() = default;
  MagicRule(Bytes bytes, std::uint64_t start, std::uint64_t end, bool from_start,
            std::unique_ptr<MagicRule> next = nullptr);
  MagicRule(const MagicRule& other);
  MagicRule& operator=(const MagicRule& other);
  MagicRule(MagicRule&&) noexcept = default;
  MagicRule& operator=(MagicRule&&) noexcept = default;
};

bool magic_rule_matches(const MagicRule& rule, ByteView head, ByteView tail);

// The kind that the two windows and the file name give: the first entry of
// the table with a matching rule, the DNG refinement, then the SVG text test.
std::optional<MimeType> mime_type_from_windows(ByteView head, ByteView tail, std::string_view file_name);

// Reads the head and tail windows of `os_file` (at most 50 bytes in two
// reads); `file_name` is the file's name, used only for its extension. No
// result when the file is shorter than a window or cannot be read.
std::optional<MimeType> detect_mime_type(const std::string& os_file, std::string_view file_name);

// The kind of the handle's file: its `os_file` is read, its `path` (the
// file's name) gives the extension.
std::optional<MimeType> detect_mime_type(const ImportFileHandle& handle);

}  // namespace quorvel
