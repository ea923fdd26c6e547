#include "encoding/date_time.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>

namespace quorvel {

// Howard Hinnant's civil-date algorithms, exact over the whole int64 day range
// we can meet.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = y + (month <= 2);
}

DateTime DateTime::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    secs -= 1;
  }
  return DateTime{secs, static_cast<std::uint32_t>(rem)};
}

std::chrono::nanoseconds operator-(const DateTime& later, const DateTime& earlier) {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr Rep kPerSecond = 1'000'000'000;
  constexpr std::chrono::nanoseconds kHighest = std::chrono::nanoseconds::max();
  constexpr std::chrono::nanoseconds kLowest = std::chrono::nanoseconds::min();
  std::int64_t seconds = 0;
  if (__builtin_sub_overflow(later.seconds, earlier.seconds, &seconds)) {
    return later.seconds > earlier.seconds ? kHighest : kLowest;
  }
  // Both nanosecond fields are below 2^32, so their difference fits. Its
  // whole seconds move into `seconds`, and the remainder takes the sign of
  // `seconds`, so that only a total out of range overflows below.
  Rep nanoseconds = static_cast<Rep>(later.nanoseconds) - static_cast<Rep>(earlier.nanoseconds);
  if (__builtin_add_overflow(seconds, nanoseconds / kPerSecond, &seconds)) {
    return nanoseconds > 0 ? kHighest : kLowest;
  }
  nanoseconds %= kPerSecond;
  if (seconds > 0 && nanoseconds < 0) {
    --seconds;
    nanoseconds += kPerSecond;
  } else if (seconds < 0 && nanoseconds > 0) {
    ++seconds;
    nanoseconds -= kPerSecond;
  }
  Rep total = 0;
  if (__builtin_mul_overflow(seconds, kPerSecond, &total) || __builtin_add_overflow(total, nanoseconds, &total)) {
    return seconds > 0 || nanoseconds > 0 ? kHighest : kLowest;
  }
  return std::chrono::nanoseconds(total);
}

namespace {

// Appends `value` as exactly `width` decimal digits; `value` has no more.
void append_digits(std::string& text, std::uint64_t value, std::size_t width) {
  char digits[20];
  for (std::size_t i = width; i > 0; --i) {
    digits[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  text.append(digits, width);
}

}  // namespace

std::string format_rfc3339(const DateTime& instant) {
  std::int64_t days = instant.seconds / 86400;
  std::int64_t sod = instant.seconds % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  unsigned hour = static_cast<unsigned>(sod / 3600);
  unsigned minute = static_cast<unsigned>(sod % 3600 / 60);
  unsigned second = static_cast<unsigned>(sod % 60);
  std::uint32_t nanos = instant.nanoseconds;
  if (nanos >= 1'000'000'000) {
    // A leap second is shown as second 60 of the minute it extends.
    second = 60;
    nanos -= 1'000'000'000;
  }

  // Written digit by digit: every block of a head file carries a date, and
  // formatting each piece through fmt cost more than the rest of its encoding.
  std::string text;
  text.reserve(32);
  if (year >= 0 && year <= 9999) {
    append_digits(text, static_cast<std::uint64_t>(year), 4);
  } else {
    text = fmt::format("{}{:04}", year < 0 ? '-' : '+',
                       year < 0 ? -static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year));
  }
  text += '-';
  append_digits(text, month, 2);
  text += '-';
  append_digits(text, day, 2);
  text += 'T';
  append_digits(text, hour, 2);
  text += ':';
  append_digits(text, minute, 2);
  text += ':';
  append_digits(text, second, 2);
  if (nanos != 0) {
    text += '.';
    if (nanos % 1'000'000 == 0) {
      append_digits(text, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      append_digits(text, nanos / 1'000, 6);
    } else {
      append_digits(text, nanos, 9);
    }
  }
  text += 'Z';
  return text;
}

namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `count` decimal digits.
  std::optional<std::int64_t> digits(int count) {
    std::int64_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (done() || !std::isdigit(static_cast<unsigned char>(peek()))) return std::nullopt;
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }
  std::string_view rest() const { return text_.substr(pos_); }
  void skip(std::size_t n) { pos_ += n; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The largest year that the reader takes: eleven digits.
constexpr std::int64_t kLargestYear = 99'999'999'999;

}  // namespace

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned table[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : table[month - 1];
}

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  // Year: four digits, or a sign and at least four digits.
  std::int64_t year;
  if (c.peek() == '+' || c.peek() == '-') {
    bool negative = c.peek() == '-';
    c.skip(1);
    std::int64_t value = 0;
    int count = 0;
    while (std::isdigit(static_cast<unsigned char>(c.peek()))) {
      if (count >= 11) return std::nullopt;  // keeps the seconds within 64 bits
      value = value * 10 + (c.peek() - '0');
      c.skip(1);
      ++count;
    }
    if (count < 4) return std::nullopt;
    year = negative ? -value : value;
  } else {
    auto y = c.digits(4);
    if (!y) return std::nullopt;
    year = *y;
  }
  if (!c.take('-')) return std::nullopt;
  auto month = c.digits(2);
  if (!month || !c.take('-')) return std::nullopt;
  auto day = c.digits(2);
  if (!day) return std::nullopt;
  if (!(c.take('T') || c.take('t') || c.take(' '))) return std::nullopt;
  auto hour = c.digits(2);
  if (!hour || !c.take(':')) return std::nullopt;
  auto minute = c.digits(2);
  if (!minute || !c.take(':')) return std::nullopt;
  auto second = c.digits(2);
  if (!second) return std::nullopt;

  std::uint32_t nanos = 0;
  if (c.take('.')) {
    int count = 0;
    while (std::isdigit(static_cast<unsigned char>(c.peek()))) {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(c.peek() - '0');
      c.skip(1);
      ++count;
    }
    if (count == 0) return std::nullopt;
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  if (*month < 1 || *month > 12) return std::nullopt;
  if (*day < 1 || *day > days_in_month(year, static_cast<unsigned>(*month))) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::int64_t offset_seconds = 0;
  std::string_view rest = c.rest();
  if (rest.size() >= 3 && ieq(rest.substr(0, 3), "UTC")) {
    c.skip(3);
  } else if (c.take('Z') || c.take('z')) {
  } else if (c.peek() == '+' || c.peek() == '-') {
    int sign = c.peek() == '-' ? -1 : 1;
    c.skip(1);
    auto oh = c.digits(2);
    if (!oh || !c.take(':')) return std::nullopt;
    auto om = c.digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_seconds = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  for (char ch : c.rest()) {
    if (!std::isspace(static_cast<unsigned char>(ch))) return std::nullopt;
  }

  bool leap = *second == 60;
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                      *hour * 3600 + *minute * 60 + (leap ? 59 : *second) - offset_seconds;
  // The offset can carry an eleven-digit year into twelve digits, which no
  // reader takes back; such an instant would be stored but never read again.
  static const std::int64_t earliest = days_from_civil(-kLargestYear, 1, 1) * 86400;
  static const std::int64_t latest = days_from_civil(kLargestYear, 12, 31) * 86400 + 86399;
  if (secs < earliest || secs > latest) return std::nullopt;
  if (leap) nanos += 1'000'000'000;
  return DateTime{secs, nanos};
}

}  // namespace quorvel
