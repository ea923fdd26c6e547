#pragma once
// Turning import results into catalogue content, and finding it again by id.
//
// Creation stores the content blocks first and then the catalogue rows that
// name them; the caller writes the record lists and the head file back
// afterwards. Ids are taken from the process-wide allocator only when the
// step that needs one creates something, so they follow a fixed order.
//
// Everything here is synchronous: file reads and ffmpeg block the caller,
// which the application runs where blocking is allowed.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/track.hpp"
#include "content/content_source.hpp"
#include "imports/import_options.hpp"
#include "shows/show.hpp"
#include "storage/block.hpp"
#include "storage/image.hpp"
#include "storage/video.hpp"

namespace quorvel {

// ---- images ----------------------------------------------------------------

// Each creation takes the row ids it needs before it writes anything: when a
// type's row ids have run out it is refused and stores nothing.

// The content block, then the `images` row.
std::expected<Image, StorageError> store_image(const AnyFileHandle& any_file_handle, MimeType mime_type,
                                               ImageOrientation orientation, sqlite3* catalogue);
std::expected<Image, StorageError> build_image(ImageBuildOptions options, sqlite3* catalogue);

// ---- shows -----------------------------------------------------------------

// One JPEG frame of a local video, or none when ffmpeg cannot take one.
using PosterFrameGrabber = std::function<std::optional<Bytes>(const std::string& video_path, double duration_in_seconds)>;

// The arguments given to ffmpeg for the frame that stands in for a missing
// poster: one frame a tenth of the way in, as a JPEG on standard output.
std::vector<std::string> poster_frame_arguments(const std::string& video_path, double duration_in_seconds);

// Runs ffmpeg with those arguments: the JPEG it writes, or why there is none.
std::expected<Bytes, std::string> poster_frame(const std::string& video_path, double duration_in_seconds);

// `poster_frame` without the reason.
std::optional<Bytes> take_poster_frame(const std::string& video_path, double duration_in_seconds);

// The video block and row, the poster image, then the `shows` row. A local
// video without a poster gets a frame of its own as poster; when no frame can
// be taken, or the show comes from another device without a poster, nothing
// is stored and the show is refused.
std::expected<Show, StorageError> create_show(ShowBuildOptions options, sqlite3* catalogue,
                                              const PosterFrameGrabber& grab_frame = take_poster_frame);

// ---- tracks ----------------------------------------------------------------

// The bytes of the first picture in a local FLAC file's metadata blocks, read
// with the same growing reads as the per-file import; none when the file
// cannot be read, is not FLAC or holds no picture.
std::optional<Bytes> album_cover_from_file(const ImportFileHandle& handle);

// The first picture of a local audio file, as album_cover_from_file gives it.
using LocalCoverReader = std::function<std::optional<Bytes>(const ImportFileHandle& handle)>;

// Finds the artist by exact name, or adds it; finds the album by title and
// artist, or adds it with a cover (the local file's first picture, or the
// offered artwork); stores the audio content and adds the track row. The
// folder scan, which holds the file's bytes already, gives its own reader.
std::expected<Track, StorageError> create_track(TrackCreateOptions options, sqlite3* catalogue,
                                                const LocalCoverReader& local_cover = album_cover_from_file);

// The artist and album rows that the last tracks created through it used,
// so that a scan, which meets an album's tracks one after another, looks
// them up once per album instead of once per track. A row is noted only
// once it is in the catalogue (found there or inserted), never for a
// creation that failed before inserting it. What it notes holds only while
// no other thread writes the catalogue: its holder forgets it whenever
// other statements may have run in between.
class TrackRowsSeen {
 public:
  void forget() {
    artist_.reset();
    album_.reset();
  }

 private:
  friend std::expected<Track, StorageError> create_track(TrackCreateOptions options, sqlite3* catalogue,
                                                         const LocalCoverReader& local_cover, TrackRowsSeen& seen);

  struct Noted {
    // The artist's name, or the album's title.
    std::string name;
    // The album's artist; 0 for an artist.
    std::uint32_t artist_id = 0;
    std::uint32_t id = 0;
  };
  std::optional<Noted> artist_;
  std::optional<Noted> album_;
};

// The same, with the artist and album of the tracks before taken from
// `seen` when their names match, and noted there.
std::expected<Track, StorageError> create_track(TrackCreateOptions options, sqlite3* catalogue,
                                                const LocalCoverReader& local_cover, TrackRowsSeen& seen);

// ---- lookups ---------------------------------------------------------------
// Another device can name any id, so a missing row is an ordinary none.

std::optional<Track> track_by_id(sqlite3* catalogue, std::uint32_t id);
// None also for a ContentId that does not name a show.
std::optional<Show> show_by_id(sqlite3* catalogue, ContentId content_id);
std::optional<Video> video_by_id(std::uint32_t id, sqlite3* catalogue);
std::optional<Image> image_by_id(sqlite3* catalogue, std::uint32_t id);
std::optional<Block> image_block(std::uint32_t block_id, sqlite3* catalogue);

}  // namespace quorvel
