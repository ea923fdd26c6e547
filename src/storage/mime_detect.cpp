#include "storage/mime_detect.hpp"

#include <initializer_list>
#include <vector>

#include "encoding/compact.hpp"
#include "platform/linux/fileio.hpp"

namespace quorvel {

MagicRule::MagicRule(Bytes bytes, std::uint64_t start, std::uint64_t end, bool from_start,
                     std::unique_ptr<MagicRule> next)
    : bytes(std::move(bytes)), start(start), end(end), next(std::move(next)), from_start(from_start) {}

MagicRule::MagicRule(const MagicRule& other)
    : bytes(other.bytes),
      start(other.start),
      end(other.end),
      next(other.next ? std::make_unique<MagicRule>(*other.next) : nullptr),
      from_start(other.from_start) {}

MagicRule& MagicRule::operator=(const MagicRule& other) {
  if (this != &other) *this = MagicRule(other);
  return *this;
}

bool magic_rule_matches(const MagicRule& rule, ByteView head, ByteView tail) {
  bool matched = false;
  if (rule.end >= rule.start) {
    std::uint64_t length = rule.end - rule.start;
    if (rule.from_start) {
      matched = rule.bytes.size() == length && rule.end <= head.size() &&
                std::equal(rule.bytes.begin(), rule.bytes.end(), head.begin() + static_cast<std::ptrdiff_t>(rule.start));
    } else {
      matched = rule.bytes.size() == length && length <= tail.size() &&
                std::equal(rule.bytes.begin(), rule.bytes.end(), tail.end() - static_cast<std::ptrdiff_t>(length));
    }
  }
  if (!matched) return false;
  return rule.next ? magic_rule_matches(*rule.next, head, tail) : true;
}

namespace {

struct SignatureEntry {
  MimeType type;
  std::vector<MagicRule> rules;
};

Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

MagicRule head(std::uint64_t start, Bytes bytes, std::unique_ptr<MagicRule> next = nullptr) {
  std::uint64_t end = start + bytes.size();
  return MagicRule(std::move(bytes), start, end, true, std::move(next));
}

std::unique_ptr<MagicRule> chained(MagicRule rule) { return std::make_unique<MagicRule>(std::move(rule)); }

const std::vector<SignatureEntry>& signature_table() {
  static const std::vector<SignatureEntry> table = [] {
    std::vector<SignatureEntry> t;
    auto add = [&t](MimeType type, std::vector<MagicRule> rules) { t.push_back({type, std::move(rules)}); };
    std::vector<MagicRule> rules;

    rules.push_back(head(4, bytes_of("ftypheic")));
    add(MimeType::Heic, std::move(rules));
    rules = {};
    rules.push_back(head(8, bytes_of("WEBP"), chained(head(0, bytes_of("RIFF")))));
    add(MimeType::WebP, std::move(rules));
    rules = {};
    rules.push_back(head(0, bytes_of({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})));
    add(MimeType::Png, std::move(rules));
    rules = {};
    // A JPEG must end with its end-of-image marker; trailing data after it
    // makes the file unrecognised.
    rules.push_back(MagicRule(bytes_of({0xFF, 0xD9}), 0, 2, false, chained(head(0, bytes_of({0xFF, 0xD8})))));
    add(MimeType::Jpeg, std::move(rules));
    rules = {};
    rules.push_back(head(0, bytes_of("P1")));
    rules.push_back(head(0, bytes_of("P4")));
    add(MimeType::Pbm, std::move(rules));
    rules = {};
    rules.push_back(head(0, bytes_of("P2")));
    rules.push_back(head(0, bytes_of("P5")));
    add(MimeType::Pgm, std::move(rules));
    rules = {};
    rules.push_back(head(0, bytes_of("P3")));
    rules.push_back(head(0, bytes_of("P6")));
    add(MimeType::Ppm, std::move(rules));
    rules = {};
    rules.push_back(head(0, bytes_of({0x4D, 0x4D, 0x00, 0x2B})));
    rules.push_back(head(0, bytes_of({0x49, 0x49, 0x2B, 0x00})));
    rules.push_back(head(0, bytes_of({0x4D, 0x4D, 0x00, 0x2A})));
    rules.push_back(head(0, bytes_of({0x49, 0x49, 0x2A, 0x00})));
    add(MimeType::Tiff, std::move(rules));
    rules = {};
    rules.push_back(head(0, bytes_of("GIF87a")));
    rules.push_back(head(0, bytes_of("GIF89a")));
    add(MimeType::Gif, std::move(rules));
    rules = {};
    rules.push_back(head(0, bytes_of({0x00, 0x00, 0x01, 0x00})));
    add(MimeType::Ico, std::move(rules));
    rules = {};
    rules.push_back(head(0, bytes_of("fLaC")));
    add(MimeType::Flac, std::move(rules));
    rules = {};
    // The EBML signature: WebM files carry it too and come out as Mkv.
    rules.push_back(head(0, bytes_of({0x1A, 0x45, 0xDF, 0xA3})));
    add(MimeType::Mkv, std::move(rules));
    rules = {};
    rules.push_back(head(4, bytes_of("ftypisom")));
    rules.push_back(head(4, bytes_of("ftypMSNV")));
    add(MimeType::Mp4, std::move(rules));
    return t;
  }();
  return table;
}

// The extension of the name's last component: after its last ".", unless
// that dot opens the name or the name is "..".
std::optional<std::string_view> extension_of(std::string_view path) {
  std::string_view name = path;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

// Only the ASCII letters D, N and G lower-case to d, n and g under the full
// Unicode rules, so an ASCII comparison decides it.
bool is_dng_extension(std::string_view extension) {
  if (extension.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(extension[0]) == 'd' && lower(extension[1]) == 'n' && lower(extension[2]) == 'g';
}

}  // namespace

std::optional<MimeType> mime_type_from_windows(ByteView head_window, ByteView tail_window,
                                               std::string_view file_name) {
  for (const auto& entry : signature_table()) {
    for (const auto& rule : entry.rules) {
      if (!magic_rule_matches(rule, head_window, tail_window)) continue;
      if (entry.type == MimeType::Tiff) {
        auto extension = extension_of(file_name);
        if (extension && is_dng_extension(*extension)) return MimeType::Dng;
      }
      return entry.type;
    }
  }
  std::string_view head_text = as_text(head_window);
  std::string_view tail_text = as_text(tail_window);
  if (is_valid_utf8(head_text) && is_valid_utf8(tail_text) &&
      (head_text.find("<svg") != std::string_view::npos || head_text.find("<?xml") != std::string_view::npos) &&
      tail_text.find("</svg>") != std::string_view::npos) {
    return MimeType::Svg;
  }
  return std::nullopt;
}

std::optional<MimeType> detect_mime_type(const std::string& os_file, std::string_view file_name) {
  std::uint64_t length = 0;
  {
    auto file = open_file_with_size(os_file);
    if (!file) return std::nullopt;
    length = file->size();
  }
  if (length < kMimeWindowSize) return std::nullopt;
  auto head_window = read_file_at_offset(os_file, 0, kMimeWindowSize);
  if (!head_window) return std::nullopt;
  auto tail_window = read_file_at_offset(os_file, length - kMimeWindowSize, length);
  if (!tail_window) return std::nullopt;
  return mime_type_from_windows(*head_window, *tail_window, file_name);
}

std::optional<MimeType> detect_mime_type(const ImportFileHandle& handle) {
  return detect_mime_type(handle.os_file, handle.path);
}

}  // namespace quorvel
