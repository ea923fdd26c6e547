#pragma once
// One entry of the preview list that this device offers to the other
// devices of the account: a show or a track, named by the ContentId that it
// has here, with what another device needs to list it before it fetches any
// content.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "content/content_source.hpp"
#include "encoding/compact.hpp"
#include "shows/show_metadata.hpp"
#include "storage/image.hpp"
#include "storage/mime_type.hpp"
#include "storage/video.hpp"

namespace quorvel {

// A poster or album cover that the offering device can serve.
struct PreviewImage {
  // The image's ContentId (type 2).
  ContentId id = 0;
  MimeType mime_type = MimeType::Jpeg;
  ImageOrientation orientation = ImageOrientation::Vertical;

  QUORVEL_RECORD(PreviewImage, id, mime_type, orientation)
};

struct ShowPreview {
  // The show's ContentId (type 300).
  ContentId content_id = 0;
  // Of the show's video.
  MimeType mime_type = MimeType::Mkv;
  Resolution resolution;
  ShowMetadata metadata;
  std::optional<PreviewImage> poster;

  QUORVEL_RECORD(ShowPreview, content_id, mime_type, resolution, metadata, poster)
};

struct TrackPreview {
  // The track's ContentId (type 200).
  ContentId content_id = 0;
  // The album's cover.
  std::optional<PreviewImage> artwork;
  std::string track_title;
  std::string album_title;
  std::string artist_name;
  Duration duration;
  std::optional<std::uint16_t> track_number;
  std::optional<std::uint16_t> disc_number;
  std::optional<std::uint16_t> release_year;
  std::optional<std::map<std::uint16_t, std::uint16_t>> album_disc_to_track_count_map;

  QUORVEL_RECORD(TrackPreview, content_id, artwork, track_title, album_title, artist_name, duration, track_number,
                 disc_number, release_year, album_disc_to_track_count_map)
};

// Encoded as its variant index (show 0, track 1) followed by the variant's
// fields in order.
struct MediaPreview {
  std::variant<ShowPreview, TrackPreview> value;

  MediaPreview() = default;
  MediaPreview(ShowPreview v) : value(std::move(v)) {}
  MediaPreview(TrackPreview v) : value(std::move(v)) {}

  ContentId content_id() const;

  friend bool operator==(const MediaPreview&, const MediaPreview&) = default;
};

inline constexpr std::uint32_t kMediaPreviewVariantCount = 2;

void encode(Writer& w, const MediaPreview& preview);
void decode(Reader& r, MediaPreview& preview);
std::string debug_string(const MediaPreview& preview);

}  // namespace quorvel
