#pragma once
// The naming convention of video files and their posters:
//   Title (release date) {key-value} - tag - tag.ext
// e.g. "Some Film (2001).mkv" and its poster "Some Film (2001) - thumbnail.jpg".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shows/show_metadata.hpp"

namespace quorvel {

struct ParsedMediaName {
  std::string title;
  // Between the round brackets of the release-date group, exactly as written.
  std::string release_date_text;
  std::vector<std::string> tags;
  std::map<std::string, std::string> key_values;

  friend bool operator==(const ParsedMediaName&, const ParsedMediaName&) = default;
};

// Nothing when the name without its extension is empty or holds no
// "(...)" group.
std::optional<ParsedMediaName> parse_media_file_name(std::string_view name);

// A whole unsigned 32-bit decimal number (an optional "+", no white space)
// is a year; otherwise the patterns %Y-%m-%d, %d/%m/%Y and %m-%d-%Y are
// tried in that order.
std::optional<ReleaseDate> parse_release_date(std::string_view text);

}  // namespace quorvel
