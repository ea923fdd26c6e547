#include "imports/media_name.hpp"

#include <algorithm>
#include <array>

#include "encoding/date_time.hpp"
#include "encoding/text_forms.hpp"

namespace quorvel {

namespace {

// Deletes every `open`...`close` group, always the first `open` with the
// first `close` after it, until no such pair is left.
std::string remove_groups(std::string text, char open, char close) {
  for (;;) {
    auto start = text.find(open);
    if (start == std::string::npos) return text;
    auto stop = text.find(close, start + 1);
    if (stop == std::string::npos) return text;
    text.erase(start, stop - start + 1);
  }
}

constexpr std::string_view kSeparator = " - ";

// Reads 1 to `max_digits` decimal digits from the front of `text`.
std::optional<std::int64_t> take_number(std::string_view& text, std::size_t max_digits) {
  std::size_t n = 0;
  std::int64_t value = 0;
  while (n < text.size() && n < max_digits && text[n] >= '0' && text[n] <= '9') {
    value = value * 10 + (text[n] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

// A year as a strftime-style %Y reads it: up to four digits, or a sign
// followed by more.
std::optional<std::int64_t> take_year(std::string_view& text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    bool negative = text.front() == '-';
    std::string_view rest = text.substr(1);
    auto value = take_number(rest, 6);
    if (!value) return std::nullopt;
    text = rest;
    return negative ? -*value : *value;
  }
  return take_number(text, 4);
}

bool take_char(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

std::optional<CalendarDate> make_date(std::int64_t year, std::int64_t month, std::int64_t day) {
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
  return CalendarDate{static_cast<std::int32_t>(year), static_cast<std::uint8_t>(month),
                      static_cast<std::uint8_t>(day)};
}

enum class Field { Year, Month, Day };

// The whole text must be read by the pattern: fields separated by `separator`.
std::optional<CalendarDate> parse_date_pattern(std::string_view text, std::array<Field, 3> order, char separator) {
  std::int64_t values[3] = {0, 0, 0};
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && !take_char(text, separator)) return std::nullopt;
    auto value = order[i] == Field::Year ? take_year(text) : take_number(text, 2);
    if (!value) return std::nullopt;
    values[static_cast<int>(order[i])] = *value;
  }
  if (!text.empty()) return std::nullopt;
  return make_date(values[0], values[1], values[2]);
}

}  // namespace

std::optional<ParsedMediaName> parse_media_file_name(std::string_view name) {
  std::string_view stem = name;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    std::string_view extension = name.substr(dot + 1);
    if (extension.find_first_of("/\\") == std::string_view::npos) stem = name.substr(0, dot);
  }
  if (stem.empty()) return std::nullopt;

  ParsedMediaName parsed;

  std::optional<std::size_t> open;
  bool found_date = false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (stem[i] == '(') {
      open = i;
    } else if (stem[i] == ')' && open) {
      parsed.release_date_text = std::string(stem.substr(*open + 1, i - *open - 1));
      found_date = true;
      break;
    }
  }
  if (!found_date) return std::nullopt;

  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (stem[i] != '{') continue;
    auto close = stem.find('}', i + 1);
    if (close == std::string_view::npos) continue;
    std::string_view group = stem.substr(i + 1, close - i - 1);
    if (auto dash = group.find('-'); dash != std::string_view::npos) {
      std::string_view key = trim_unicode_white_space(group.substr(0, dash));
      std::string_view value = trim_unicode_white_space(group.substr(dash + 1));
      if (!key.empty() && !value.empty()) parsed.key_values.insert_or_assign(std::string(key), std::string(value));
    }
    i = close;
  }

  std::size_t first_separator = stem.find(kSeparator);
  if (first_separator != std::string_view::npos) {
    std::size_t at = first_separator + kSeparator.size();
    for (;;) {
      std::size_t next = stem.find(kSeparator, at);
      std::string part(stem.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
      part = remove_groups(remove_groups(std::move(part), '{', '}'), '(', ')');
      std::string_view tag = trim_unicode_white_space(part);
      if (!tag.empty()) parsed.tags.emplace_back(tag);
      if (next == std::string_view::npos) break;
      at = next + kSeparator.size();
    }
  }

  std::size_t cut = std::min({first_separator, stem.find('{'), stem.find('(')});
  parsed.title = std::string(trim_unicode_white_space(stem.substr(0, cut)));
  return parsed;
}

std::optional<ReleaseDate> parse_release_date(std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t value = 0;
    bool fits = true;
    for (char c : digits) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 0xFFFFFFFFull) {
        fits = false;
        break;
      }
    }
    if (fits) return ReleaseDate::Year{static_cast<std::uint32_t>(value)};
  }
  if (auto date = parse_date_pattern(text, {Field::Year, Field::Month, Field::Day}, '-')) return ReleaseDate::FullDate{*date};
  if (auto date = parse_date_pattern(text, {Field::Day, Field::Month, Field::Year}, '/')) return ReleaseDate::FullDate{*date};
  if (auto date = parse_date_pattern(text, {Field::Month, Field::Day, Field::Year}, '-')) return ReleaseDate::FullDate{*date};
  return std::nullopt;
}

}  // namespace quorvel
