#pragma once
// A music album. Its fields stand in stored order, which puts the cover
// before the artist, unlike the catalogue's columns.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/compact.hpp"

namespace quorvel {

struct Album {
  static constexpr std::uint16_t type_id = 202;
  static constexpr std::string_view type_name = "quorvel::audio::album::Album";

  std::uint32_t id = 0;
  std::string title;
  // Row ids of the cover image and the artist, held as signed numbers with
  // the same bits.
  std::optional<std::int32_t> art_image_id;
  std::optional<std::int32_t> artist_id;
  std::optional<std::uint16_t> release_year;
  // Disc number to the number of tracks on that disc.
  std::optional<std::map<std::uint16_t, std::uint16_t>> discs;

  QUORVEL_RECORD(Album, id, title, art_image_id, artist_id, release_year, discs)
};

}  // namespace quorvel
