#pragma once
// Text forms of bytes that come from outside: file names, tag values and
// program output, which need not be valid UTF-8.

#include <string>
#include <string_view>

namespace quorvel {

// `bytes` as UTF-8, each invalid sequence (its longest start that could
// still have been valid, at least one byte) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` with every character of the Unicode White_Space property removed
// from both ends.
std::string_view trim_unicode_white_space(std::string_view text);

// The quoted form of a path, as warnings print it: between double quotes,
// with \" \\ \t \r \n \0 for those characters, \u{hex} for other characters
// that cannot be printed (controls, format characters, separators other than
// the space, private-use and non-characters), and \xHH for every byte that
// is not part of valid UTF-8.
std::string quoted_form(std::string_view bytes);

}  // namespace quorvel
