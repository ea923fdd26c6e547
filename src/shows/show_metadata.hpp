#pragma once
// What is known about a show beyond its video and poster: title, release
// date and running time. One byte form serves the catalogue's `metadata`
// column, the stored show list and the previews sent to other devices.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "encoding/compact.hpp"

namespace quorvel {

// A proleptic Gregorian calendar date.
struct CalendarDate {
  std::int32_t year = 0;
  std::uint8_t month = 1;
  std::uint8_t day = 1;

  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

// YYYY-MM-DD; a year outside 0..9999 carries its sign and at least four
// digits (+10000-01-01, -0001-12-31).
std::string format_calendar_date(const CalendarDate& date);
// The text form above (a sign is also accepted on a four-digit year); none
// for anything else or for a day that the month does not have.
std::optional<CalendarDate> parse_calendar_date(std::string_view text);

// The variants carry no member initialisers: the variant must see them as
// default-constructible while ReleaseDate itself is still incomplete.
struct ReleaseDate {
  struct Year {
    std::uint32_t year;
    friend bool operator==(const Year&, const Year&) = default;
  };
  struct YearMonth {
    std::uint32_t year;
    std::uint32_t month;
    friend bool operator==(const YearMonth&, const YearMonth&) = default;
  };
  struct FullDate {
    CalendarDate date;
    friend bool operator==(const FullDate&, const FullDate&) = default;
  };

  std::variant<Year, YearMonth, FullDate> value{Year{0}};

  ReleaseDate() = default;
  ReleaseDate(Year v) : value(v) {}
  ReleaseDate(YearMonth v) : value(v) {}
  ReleaseDate(FullDate v) : value(v) {}

  friend bool operator==(const ReleaseDate&, const ReleaseDate&) = default;
};

struct Movie {
  std::string title;
  ReleaseDate release_date;
  double duration_in_seconds = 0.0;

  friend bool operator==(const Movie&, const Movie&) = default;
};

struct MovieMetadata {
  Movie movie;
  friend bool operator==(const MovieMetadata&, const MovieMetadata&) = default;
};

struct ShowMetadata {
  std::variant<MovieMetadata> value;

  ShowMetadata() = default;
  ShowMetadata(MovieMetadata v) : value(std::move(v)) {}

  // The movie of the one kind there is.
  const Movie& movie() const { return std::get<MovieMetadata>(value).movie; }
  Movie& movie() { return std::get<MovieMetadata>(value).movie; }

  friend bool operator==(const ShowMetadata&, const ShowMetadata&) = default;
};

// Appends the byte form to `out`. Every value of these types has one.
void encode_show_metadata(const ShowMetadata& metadata, Bytes& out);
// Reads one value and leaves the reader behind it; bytes after it stay unread.
std::expected<ShowMetadata, DecodeError> decode_show_metadata(Reader& reader);

// The same byte form inside other encoded records.
void encode(Writer& w, const ReleaseDate& v);
void decode(Reader& r, ReleaseDate& v);
void encode(Writer& w, const Movie& v);
void decode(Reader& r, Movie& v);
void encode(Writer& w, const ShowMetadata& v);
void decode(Reader& r, ShowMetadata& v);

std::string debug_string(const CalendarDate& v);
std::string debug_string(const ReleaseDate& v);
std::string debug_string(const Movie& v);
std::string debug_string(const ShowMetadata& v);

}  // namespace quorvel
