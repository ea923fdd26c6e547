#pragma once
// Exif entries of an image held in memory: the main directory, the Exif
// sub-directory and the GPS sub-directory, each entry with a typed value.
// The bytes may be a JPEG file, a TIFF-based file (TIFF, DNG), a PNG with an
// eXIf chunk or a WebP with an EXIF chunk.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "encoding/compact.hpp"

namespace quorvel {

struct UnsignedRational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  friend bool operator==(const UnsignedRational&, const UnsignedRational&) = default;
};

// A local date and time with its offset from UTC. Exif states the offset
// in a separate tag; without one the time is taken as UTC.
struct ExifDateTime {
  std::int32_t year = 0;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::int16_t offset_minutes = 0;
  friend bool operator==(const ExifDateTime&, const ExifDateTime&) = default;
};

// A value of a kind that no caller reads (bytes, signed numbers, lists of
// short integers, ...).
struct ExifOtherValue {
  friend bool operator==(const ExifOtherValue&, const ExifOtherValue&) = default;
};

// std::monostate: the entry's value could not be decoded.
using ExifValue =
    std::variant<std::monostate, std::string, std::uint16_t, std::vector<UnsignedRational>, ExifDateTime, ExifOtherValue>;

struct ExifField {
  std::uint16_t tag = 0;
  ExifValue value;
  friend bool operator==(const ExifField&, const ExifField&) = default;
};

// The entries in reader order: main directory, then Exif, then GPS. Tags 1
// to 4 are taken from the GPS directory only. Fails when no Exif data is
// found in the bytes.
std::optional<std::vector<ExifField>> read_exif_entries(ByteView bytes);

}  // namespace quorvel
