#include "imports/create.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "audio/album.hpp"
#include "audio/artist.hpp"
#include "db/media_statements.hpp"
#include "db/sql.hpp"
#include "encoding/text_forms.hpp"
#include "imports/file_handle.hpp"
#include "imports/media_import.hpp"
#include "platform/linux/flac.hpp"
#include "platform/linux/process.hpp"
#include "shows/video_probe.hpp"

namespace quorvel {

namespace {

StorageError row_refused(std::string_view table, const SqlError& error) {
  return StorageError{StorageErrorKind::Refused,
                      fmt::format("the catalogue refused a row of {}: {}", table, error.message)};
}

template <class Record>
std::int32_t as_reference(const Record& record) {
  return static_cast<std::int32_t>(record.id);
}

// A new row id of the record's type. A creation takes all of its ids before
// it stores anything, so one refused here leaves nothing behind; ids taken
// before the refusal are not handed back, as no row holds them.
template <class Record>
std::expected<std::uint32_t, StorageError> take_row_id(std::string_view table) {
  if (std::optional<std::uint32_t> id = id_allocator().allocate_row_id(Record::type_id)) return *id;
  return std::unexpected(
      StorageError{StorageErrorKind::Refused, fmt::format("no row id is left for a new row of {}", table)});
}

std::expected<Image, StorageError> store_image_as(std::uint32_t id, const AnyFileHandle& any_file_handle,
                                                  MimeType mime_type, ImageOrientation orientation,
                                                  sqlite3* catalogue) {
  auto block = store_content_block(catalogue, any_file_handle);
  if (!block) return std::unexpected(std::move(block.error()));
  Image image{id, block->id, mime_type, orientation};
  if (auto inserted = insert_image_row(catalogue, image); !inserted) {
    return std::unexpected(row_refused("images", inserted.error()));
  }
  return image;
}

}  // namespace

// ---- images ----------------------------------------------------------------

std::expected<Image, StorageError> store_image(const AnyFileHandle& any_file_handle, MimeType mime_type,
                                               ImageOrientation orientation, sqlite3* catalogue) {
  auto id = take_row_id<Image>("images");
  if (!id) return std::unexpected(std::move(id.error()));
  return store_image_as(*id, any_file_handle, mime_type, orientation, catalogue);
}

std::expected<Image, StorageError> build_image(ImageBuildOptions options, sqlite3* catalogue) {
  return store_image(options.any_file_handle, options.mime_type, options.orientation, catalogue);
}

// ---- shows -----------------------------------------------------------------

std::vector<std::string> poster_frame_arguments(const std::string& video_path, double duration_in_seconds) {
  // The very first frame is often black; a tenth of the way in usually shows
  // the film. Whole seconds keep the argument plain.
  std::uint64_t at = 0;
  if (std::isfinite(duration_in_seconds) && duration_in_seconds >= 10.0 && duration_in_seconds < 1e15) {
    at = static_cast<std::uint64_t>(duration_in_seconds / 10.0);
  }
  return {"-v",  "error", "-ss", fmt::format("{}", at), "-i", ffprobe_input_path(video_path), "-frames:v", "1",
          "-an", "-f",    "image2pipe", "-c:v", "mjpeg", "-"};
}

std::expected<Bytes, std::string> poster_frame(const std::string& video_path, double duration_in_seconds) {
  auto run = run_process("ffmpeg", poster_frame_arguments(video_path, duration_in_seconds));
  if (!run) return std::unexpected(fmt::format("ffmpeg could not be started ({})", run.error().message()));
  if (run->signal) return std::unexpected(fmt::format("ffmpeg was ended by signal {}", *run->signal));
  if (!run->succeeded()) {
    return std::unexpected(fmt::format("ffmpeg failed on the file (exit status {})", run->exit_status.value_or(-1)));
  }
  // ffmpeg succeeds with no output when the seek lands past the last frame.
  const Bytes& out = run->standard_output;
  if (out.size() < 3 || out[0] != 0xFF || out[1] != 0xD8 || out[2] != 0xFF) {
    return std::unexpected(std::string("ffmpeg wrote no JPEG frame"));
  }
  return std::move(run->standard_output);
}

std::optional<Bytes> take_poster_frame(const std::string& video_path, double duration_in_seconds) {
  auto frame = poster_frame(video_path, duration_in_seconds);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::expected<Show, StorageError> create_show(ShowBuildOptions options, sqlite3* catalogue,
                                              const PosterFrameGrabber& grab_frame) {
  // The poster is settled before anything is stored: a show that cannot
  // have one leaves no block or row behind.
  ImageBuildOptions poster;
  if (options.thumbnail_image_handle) {
    poster = std::move(*options.thumbnail_image_handle);
  } else if (const auto* local = std::get_if<AnyFileHandle::System>(&options.any_file_handle.value)) {
    auto frame = grab_frame(local->handle.os_file, options.metadata.movie().duration_in_seconds);
    if (!frame) {
      return std::unexpected(
          StorageError{StorageErrorKind::Unreadable,
                       fmt::format("no poster could be taken from the video {}", quoted_form(local->handle.os_file))});
    }
    poster = ImageBuildOptions{MimeType::Jpeg, ImageOrientation::Vertical, AnyFileHandle::Blob{std::move(*frame)}};
  } else {
    return std::unexpected(StorageError{StorageErrorKind::Refused, "a show without a poster is not created"});
  }

  auto video_id = take_row_id<Video>("videos");
  if (!video_id) return std::unexpected(std::move(video_id.error()));
  auto image_id = take_row_id<Image>("images");
  if (!image_id) return std::unexpected(std::move(image_id.error()));
  auto show_id = take_row_id<Show>("shows");
  if (!show_id) return std::unexpected(std::move(show_id.error()));

  auto block = store_content_block(catalogue, options.any_file_handle);
  if (!block) return std::unexpected(std::move(block.error()));
  Video video{*video_id, block->id, options.mime_type, options.resolution};
  if (auto inserted = insert_video_row(catalogue, video); !inserted) {
    return std::unexpected(row_refused("videos", inserted.error()));
  }

  auto image = store_image_as(*image_id, poster.any_file_handle, poster.mime_type, poster.orientation, catalogue);
  if (!image) return std::unexpected(std::move(image.error()));

  Show show;
  show.id = *show_id;
  show.show_title = options.metadata.movie().title;
  show.video_id = video.id;
  show.metadata = std::move(options.metadata);
  show.poster_img_id = image->id;
  if (auto inserted = insert_show_row(catalogue, show); !inserted) {
    return std::unexpected(row_refused("shows", inserted.error()));
  }
  return show;
}

// ---- tracks ----------------------------------------------------------------

std::optional<Bytes> album_cover_from_file(const ImportFileHandle& handle) {
  auto length = open_import_file(handle);
  if (!length) return std::nullopt;
  // The growing reads stop as soon as the metadata blocks are whole, so a
  // long file is not read into memory; the bytes read are kept to find the
  // pictures in them.
  Bytes header;
  auto stream = probe_audio_with_read_plan(*length, [&](std::uint64_t start, std::uint64_t end) {
    auto piece = read_file_range(handle, start, end);
    if (piece) header.insert(header.end(), piece->begin(), piece->end());
    return piece;
  });
  if (!stream) return std::nullopt;
  auto with_pictures = probe_flac(header, true);
  if (!with_pictures || with_pictures->pictures.empty()) return std::nullopt;
  return std::move(with_pictures->pictures.front().data);
}

std::expected<Track, StorageError> create_track(TrackCreateOptions options, sqlite3* catalogue,
                                                const LocalCoverReader& local_cover) {
  TrackRowsSeen nothing_seen;
  return create_track(std::move(options), catalogue, local_cover, nothing_seen);
}

std::expected<Track, StorageError> create_track(TrackCreateOptions options, sqlite3* catalogue,
                                                const LocalCoverReader& local_cover, TrackRowsSeen& seen) {
  auto note = [](std::optional<TrackRowsSeen::Noted>& slot, const std::string& name, std::uint32_t artist_id,
                 std::uint32_t id) {
    slot = TrackRowsSeen::Noted{name, artist_id, id};
  };

  std::optional<Artist> artist;
  if (seen.artist_ && seen.artist_->name == options.artist_name) {
    artist = Artist{seen.artist_->id, options.artist_name};
  } else if (auto found = select_music_artists(catalogue, MusicArtistQuery::ByName{options.artist_name});
             !found.empty()) {
    artist = std::move(found.front());
    note(seen.artist_, options.artist_name, 0, artist->id);
  }
  const bool new_artist = !artist;
  if (new_artist) {
    auto id = take_row_id<Artist>("music_artists");
    if (!id) return std::unexpected(std::move(id.error()));
    artist = Artist{*id, options.artist_name};
  }

  // Of an album found, only its id is used.
  std::optional<Album> album;
  if (!new_artist && seen.album_ && seen.album_->artist_id == artist->id && seen.album_->name == options.album_title) {
    album = Album{};
    album->id = seen.album_->id;
  } else if (auto found =
                 select_music_albums(catalogue, MusicAlbumQuery::ByTitleAndArtist{options.album_title, artist->id});
             !found.empty()) {
    album = std::move(found.front());
    note(seen.album_, options.album_title, artist->id, album->id);
  }
  const bool new_album = !album;

  // The cover of a new album: the artwork given with the options, else the
  // first picture of a local file. It is settled before anything is stored,
  // so that its row id is taken with the others.
  const auto* local = std::get_if<AnyFileHandle::System>(&options.audio_file.value);
  std::optional<ImageBuildOptions> cover_source;
  if (new_album && options.artwork_file) {
    cover_source = std::move(*options.artwork_file);
  } else if (new_album && local) {
    if (auto picture = local_cover(local->handle)) {
      cover_source =
          ImageBuildOptions{MimeType::Jpeg, ImageOrientation::Vertical, AnyFileHandle::Blob{std::move(*picture)}};
    }
  }
  std::uint32_t cover_id = 0;
  if (cover_source) {
    auto id = take_row_id<Image>("images");
    if (!id) return std::unexpected(std::move(id.error()));
    cover_id = *id;
  }
  std::uint32_t album_id = 0;
  if (new_album) {
    auto id = take_row_id<Album>("music_albums");
    if (!id) return std::unexpected(std::move(id.error()));
    album_id = *id;
  }
  auto track_id = take_row_id<Track>("music_tracks");
  if (!track_id) return std::unexpected(std::move(track_id.error()));

  if (new_artist) {
    if (auto inserted = insert_music_artist_row(catalogue, *artist); !inserted) {
      return std::unexpected(row_refused("music_artists", inserted.error()));
    }
    note(seen.artist_, artist->name, 0, artist->id);
  }

  // A local file's cover is stored before its audio block, offered content
  // before its offered artwork.
  std::optional<Image> cover;
  auto add_cover = [&]() -> std::expected<void, StorageError> {
    if (!cover_source) return {};
    auto image = store_image_as(cover_id, cover_source->any_file_handle, cover_source->mime_type,
                                cover_source->orientation, catalogue);
    if (!image) return std::unexpected(std::move(image.error()));
    cover = std::move(*image);
    return {};
  };
  if (local) {
    if (auto added = add_cover(); !added) return std::unexpected(std::move(added.error()));
  }
  auto audio = store_content_block(catalogue, options.audio_file);
  if (!audio) return std::unexpected(std::move(audio.error()));
  if (!local) {
    if (auto added = add_cover(); !added) return std::unexpected(std::move(added.error()));
  }

  if (new_album) {
    album = Album{};
    album->id = album_id;
    album->title = options.album_title;
    if (cover) album->art_image_id = as_reference(*cover);
    album->artist_id = as_reference(*artist);
    album->release_year = options.release_year;
    album->discs = std::move(options.album_disc_to_track_count_map);
    if (auto inserted = insert_music_album_row(catalogue, *album); !inserted) {
      return std::unexpected(row_refused("music_albums", inserted.error()));
    }
    note(seen.album_, album->title, artist->id, album->id);
  }

  Track track;
  track.id = *track_id;
  track.name = std::move(options.track_title);
  track.album_id = as_reference(*album);
  track.artist_id = as_reference(*artist);
  track.audio_id = audio->id;
  track.duration = options.duration;
  track.track_number = options.track_number;
  track.disc_number = options.disc_number;
  if (auto inserted = insert_music_track_row(catalogue, track); !inserted) {
    return std::unexpected(row_refused("music_tracks", inserted.error()));
  }
  return track;
}

// ---- lookups ---------------------------------------------------------------

namespace {

template <class Record>
std::optional<Record> first_of(std::vector<Record> records) {
  if (records.empty()) return std::nullopt;
  return std::move(records.front());
}

}  // namespace

std::optional<Track> track_by_id(sqlite3* catalogue, std::uint32_t id) {
  return first_of(select_music_tracks(catalogue, MusicTrackQuery::ById{id}));
}

std::optional<Show> show_by_id(sqlite3* catalogue, ContentId content_id) {
  if (content_id_type_id(content_id) != Show::type_id) return std::nullopt;
  return first_of(select_shows(catalogue, ShowQuery::ById{content_id_row_id(content_id)}));
}

std::optional<Video> video_by_id(std::uint32_t id, sqlite3* catalogue) {
  return first_of(select_videos(catalogue, VideoQuery::ById{id}));
}

std::optional<Image> image_by_id(sqlite3* catalogue, std::uint32_t id) {
  return first_of(select_images(catalogue, ImageQuery::ById{id}));
}

std::optional<Block> image_block(std::uint32_t block_id, sqlite3* catalogue) { return get_block(catalogue, block_id); }

}  // namespace quorvel
