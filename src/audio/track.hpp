#pragma once
// A music track. Its fields stand in stored order, which differs from the
// catalogue's columns.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/compact.hpp"

namespace quorvel {

struct Track {
  static constexpr std::uint16_t type_id = 200;
  static constexpr std::string_view type_name = "quorvel::audio::track::Track";

  std::uint32_t id = 0;
  std::string name;
  std::optional<std::int32_t> album_id;
  std::optional<std::int32_t> artist_id;
  // The block that holds or references the audio content.
  std::uint32_t audio_id = 0;
  Duration duration;
  std::optional<std::uint16_t> track_number;
  std::optional<std::uint16_t> disc_number;

  QUORVEL_RECORD(Track, id, name, album_id, artist_id, audio_id, duration, track_number, disc_number)
};

}  // namespace quorvel
