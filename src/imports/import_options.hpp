#pragma once
// The results of importing one file: everything needed to create a show, a
// track or a photo. One list carries all three kinds behind ImportOptions.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "content/content_source.hpp"
#include "encoding/compact.hpp"
#include "photos/photo.hpp"
#include "shows/show_metadata.hpp"
#include "storage/image.hpp"
#include "storage/mime_type.hpp"
#include "storage/video.hpp"

namespace quorvel {

struct ImageBuildOptions {
  MimeType mime_type = MimeType::Jpeg;
  ImageOrientation orientation = ImageOrientation::Vertical;
  AnyFileHandle any_file_handle;

  QUORVEL_RECORD(ImageBuildOptions, mime_type, orientation, any_file_handle)
};

struct ShowBuildOptions {
  MimeType mime_type = MimeType::Mkv;
  Resolution resolution;
  // Its title becomes the show's title.
  ShowMetadata metadata;
  // The poster.
  std::optional<ImageBuildOptions> thumbnail_image_handle;
  // The video content.
  AnyFileHandle any_file_handle;

  QUORVEL_RECORD(ShowBuildOptions, mime_type, resolution, metadata, thumbnail_image_handle, any_file_handle)
};

struct TrackCreateOptions {
  std::string track_title;
  // The album and artist to find, or to create.
  std::string album_title;
  std::string artist_name;
  Duration duration;
  AnyFileHandle audio_file;
  // Cover, release year and disc map serve only an album made new.
  std::optional<ImageBuildOptions> artwork_file;
  std::optional<std::uint16_t> track_number;
  std::optional<std::uint16_t> disc_number;
  std::optional<std::uint16_t> release_year;
  std::optional<std::map<std::uint16_t, std::uint16_t>> album_disc_to_track_count_map;

  QUORVEL_RECORD(TrackCreateOptions, track_title, album_title, artist_name, duration, audio_file, artwork_file,
                 track_number, disc_number, release_year, album_disc_to_track_count_map)
};

struct PhotoNewOptions {
  ImportFileHandle src;
  MimeType detected_mime_type = MimeType::Jpeg;
  ImageOrientation orientation = ImageOrientation::Vertical;
  photos::UserMetadata user_md;
  photos::PhotoMetadata photo_md;

  QUORVEL_RECORD(PhotoNewOptions, src, detected_mime_type, orientation, user_md, photo_md)
};

// The record behind an ImportOptions, with its concrete kind.
using ImportOptionsRef = std::variant<ShowBuildOptions*, TrackCreateOptions*, PhotoNewOptions*>;
using ConstImportOptionsRef = std::variant<const ShowBuildOptions*, const TrackCreateOptions*, const PhotoNewOptions*>;

class ImportOptions {
 public:
  virtual ~ImportOptions() = default;

  // The kind's name and its fields with their names, in declaration order.
  virtual std::string debug_print() const = 0;
  virtual ImportOptionsRef as_any() = 0;
  virtual ConstImportOptionsRef as_any() const = 0;
  // A deep copy, texts and bytes included.
  virtual std::unique_ptr<ImportOptions> clone() const = 0;

  // The record when it is of kind T, else null.
  template <class T>
  T* as() {
    auto ref = as_any();
    auto* held = std::get_if<T*>(&ref);
    return held ? *held : nullptr;
  }
  template <class T>
  const T* as() const {
    auto ref = as_any();
    auto* held = std::get_if<const T*>(&ref);
    return held ? *held : nullptr;
  }
};

// One import result holding its record.
template <class T>
class ImportResult final : public ImportOptions {
 public:
  explicit ImportResult(T record) : record(std::move(record)) {}

  std::string debug_print() const override { return debug_value(record); }
  ImportOptionsRef as_any() override { return &record; }
  ConstImportOptionsRef as_any() const override { return &record; }
  std::unique_ptr<ImportOptions> clone() const override { return std::make_unique<ImportResult>(record); }

  T record;
};

template <class T>
std::unique_ptr<ImportOptions> make_import_options(T record) {
  return std::make_unique<ImportResult<T>>(std::move(record));
}

}  // namespace quorvel
