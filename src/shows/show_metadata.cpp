#include "shows/show_metadata.hpp"

#include <fmt/format.h>

#include "encoding/date_time.hpp"

namespace quorvel {

namespace {

// Exactly `count` decimal digits at the front of `text`, consumed.
std::optional<unsigned> take_digits(std::string_view& text, std::size_t count) {
  if (text.size() < count) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  text.remove_prefix(count);
  return value;
}

// A double's debug form always shows that it is one: 5 prints as 5.0.
std::string debug_double(double v) {
  std::string text = fmt::format("{}", v);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string format_calendar_date(const CalendarDate& date) {
  std::string year;
  if (date.year >= 0 && date.year <= 9999) {
    year = fmt::format("{:04}", date.year);
  } else {
    auto magnitude = date.year < 0 ? -static_cast<std::int64_t>(date.year) : static_cast<std::int64_t>(date.year);
    year = fmt::format("{}{:04}", date.year < 0 ? '-' : '+', magnitude);
  }
  return fmt::format("{}-{:02}-{:02}", year, date.month, date.day);
}

std::optional<CalendarDate> parse_calendar_date(std::string_view text) {
  bool negative = false;
  bool signed_year = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    signed_year = true;
    text.remove_prefix(1);
  }
  std::size_t year_digits = text.find('-');
  // Four digits at least; more than ten cannot be a 32-bit year.
  if (year_digits == std::string_view::npos || year_digits < 4 || year_digits > 10) return std::nullopt;
  // A year beyond four digits is always written with its sign; read without
  // one it would be written back as other text than was read.
  if (year_digits > 4 && !signed_year) return std::nullopt;
  std::int64_t year = 0;
  for (std::size_t i = 0; i < year_digits; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  text.remove_prefix(year_digits + 1);
  if (negative) year = -year;
  if (year < INT32_MIN || year > INT32_MAX) return std::nullopt;

  auto month = take_digits(text, 2);
  if (!month || text.empty() || text.front() != '-') return std::nullopt;
  text.remove_prefix(1);
  auto day = take_digits(text, 2);
  if (!day || !text.empty()) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(year, *month)) return std::nullopt;
  return CalendarDate{static_cast<std::int32_t>(year), static_cast<std::uint8_t>(*month),
                      static_cast<std::uint8_t>(*day)};
}

void encode(Writer& w, const ReleaseDate& v) {
  w.variant(static_cast<std::uint32_t>(v.value.index()));
  if (const auto* year = std::get_if<ReleaseDate::Year>(&v.value)) {
    w.u32(year->year);
  } else if (const auto* year_month = std::get_if<ReleaseDate::YearMonth>(&v.value)) {
    w.u32(year_month->year);
    w.u32(year_month->month);
  } else {
    w.text(format_calendar_date(std::get<ReleaseDate::FullDate>(v.value).date));
  }
}

void decode(Reader& r, ReleaseDate& v) {
  switch (r.variant(3)) {
    case 0: v = ReleaseDate::Year{r.u32()}; break;
    case 1: {
      std::uint32_t year = r.u32();
      v = ReleaseDate::YearMonth{year, r.u32()};
      break;
    }
    default: {
      auto date = parse_calendar_date(r.text());
      if (!date) throw DecodeFailure{DecodeError::InvalidValue};
      v = ReleaseDate::FullDate{*date};
    }
  }
}

void encode(Writer& w, const Movie& v) {
  w.text(v.title);
  encode(w, v.release_date);
  w.f64(v.duration_in_seconds);
}

void decode(Reader& r, Movie& v) {
  Movie movie;
  movie.title = r.text();
  decode(r, movie.release_date);
  movie.duration_in_seconds = r.f64();
  v = std::move(movie);
}

void encode(Writer& w, const ShowMetadata& v) {
  w.variant(static_cast<std::uint32_t>(v.value.index()));
  encode(w, v.movie());
}

void decode(Reader& r, ShowMetadata& v) {
  r.variant(1);
  MovieMetadata metadata;
  decode(r, metadata.movie);
  v = std::move(metadata);
}

void encode_show_metadata(const ShowMetadata& metadata, Bytes& out) {
  Writer w;
  encode(w, metadata);
  out.insert(out.end(), w.data().begin(), w.data().end());
}

std::expected<ShowMetadata, DecodeError> decode_show_metadata(Reader& reader) {
  try {
    ShowMetadata metadata;
    decode(reader, metadata);
    return metadata;
  } catch (const DecodeFailure& failure) {
    return std::unexpected(failure.kind);
  }
}

std::string debug_string(const CalendarDate& v) { return format_calendar_date(v); }

std::string debug_string(const ReleaseDate& v) {
  if (const auto* year = std::get_if<ReleaseDate::Year>(&v.value)) return fmt::format("Year({})", year->year);
  if (const auto* ym = std::get_if<ReleaseDate::YearMonth>(&v.value)) {
    return fmt::format("YearMonth({}, {})", ym->year, ym->month);
  }
  return "FullDate(" + format_calendar_date(std::get<ReleaseDate::FullDate>(v.value).date) + ")";
}

std::string debug_string(const Movie& v) {
  return fmt::format("Movie {{ title: {}, release_date: {}, duration_in_seconds: {} }}", debug_quote(v.title),
                     debug_string(v.release_date), debug_double(v.duration_in_seconds));
}

std::string debug_string(const ShowMetadata& v) { return "MovieMetadata(" + debug_string(v.movie()) + ")"; }

}  // namespace quorvel
