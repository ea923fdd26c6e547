#include "imports/manager.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "db/media_statements.hpp"
#include "db/pdb.hpp"
#include "db/sql.hpp"
#include "encoding/text_forms.hpp"
#include "imports/create.hpp"
#include "photos/photo_exif.hpp"
#include "platform/linux/os_handles.hpp"
#include "storage/block.hpp"
#include "storage/mime_type.hpp"

namespace quorvel {

// ---- the preview list ---------------------------------------------------------

void PreviewList::append(MediaPreview preview) {
  std::unique_lock lock(mutex_);
  previews_.push_back(std::move(preview));
}

void PreviewList::append_all(std::vector<MediaPreview> more) {
  std::unique_lock lock(mutex_);
  if (previews_.empty()) {
    previews_ = std::move(more);
    return;
  }
  previews_.reserve(previews_.size() + more.size());
  for (MediaPreview& preview : more) previews_.push_back(std::move(preview));
}

void PreviewList::reserve_more(std::size_t more) {
  std::unique_lock lock(mutex_);
  previews_.reserve(previews_.size() + more);
}

std::vector<MediaPreview> PreviewList::copy() const {
  std::shared_lock lock(mutex_);
  return previews_;
}

std::size_t PreviewList::size() const {
  std::shared_lock lock(mutex_);
  return previews_.size();
}

// ---- the walk ----------------------------------------------------------------

namespace {

std::optional<FileIdentity> identity_of(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool has_media_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == "mkv" || extension == "mp4" || extension == "mp3" || extension == "flac";
}

std::string joined(const std::string& folder, std::string_view name) {
  if (folder.empty() || folder.ends_with('/')) return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// `descent` holds the folders from the walked folder down to `folder` (the
// last is `folder` itself); a link back to any of them would make the walk
// go round forever.
void walk_folder(const std::string& folder, std::vector<FileIdentity>& descent, std::vector<WalkedFile>& out) {
  UniqueDir dir(::opendir(folder.c_str()));
  if (!dir) return;
  const std::uint64_t device = descent.back().device;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.starts_with('.')) continue;
    // A content reference keeps its path as text, so a name that is not
    // UTF-8 could never be referenced.
    if (!is_valid_utf8(name)) continue;
    // The listing tells a plain file's kind and inode, so only folders,
    // links and entries of a kind the file system does not tell are
    // examined: a media file costs no call of its own here.
    const unsigned char kind = entry->d_type;
    if (kind == DT_REG) {
      if (has_media_extension(name)) out.push_back(WalkedFile{joined(folder, name), FileIdentity{device, entry->d_ino}});
      continue;
    }
    if (kind != DT_DIR && kind != DT_LNK && kind != DT_UNKNOWN) continue;
    std::string path = joined(folder, name);
    struct stat st;
    auto identity = identity_of(path, st);
    if (!identity) continue;
    if (S_ISDIR(st.st_mode)) {
      if (std::find(descent.begin(), descent.end(), *identity) != descent.end()) continue;
      descent.push_back(*identity);
      walk_folder(path, descent, out);
      descent.pop_back();
    } else if (S_ISREG(st.st_mode) && has_media_extension(name)) {
      out.push_back(WalkedFile{std::move(path), *identity});
    }
  }
}

}  // namespace

std::vector<WalkedFile> walk_media_files(const std::string& folder) {
  std::vector<WalkedFile> out;
  if (!is_valid_utf8(folder)) return out;
  struct stat st;
  auto identity = identity_of(folder, st);
  if (!identity || !S_ISDIR(st.st_mode)) return out;
  std::vector<FileIdentity> descent{*identity};
  walk_folder(folder, descent, out);
  return out;
}

std::vector<std::string> collect_media_files(const std::string& folder) {
  std::vector<std::string> paths;
  for (auto& file : walk_media_files(folder)) paths.push_back(std::move(file.path));
  return paths;
}

// ---- the files the block store references ----------------------------------

KnownFiles known_content_files(sqlite3* catalogue) {
  KnownFiles known;
  for (const Block& block : select_blocks(catalogue, BlockFilter::LocalReferences)) {
    auto path = content_ref_path(block);
    if (!path) continue;
    struct stat st;
    if (auto identity = identity_of(*path, st)) known.identities.insert(*identity);
    known.paths.insert(std::move(*path));
  }
  return known;
}

// ---- import results -----------------------------------------------------------

namespace {

template <class Record>
std::optional<Record> take_out(ImportResults& results) {
  std::optional<Record> first;
  std::erase_if(results, [&](const std::unique_ptr<ImportOptions>& options) {
    Record* record = options->as<Record>();
    if (!record) return false;
    if (!first) first = std::move(*record);
    return true;
  });
  return first;
}

}  // namespace

std::optional<ShowBuildOptions> take_show_options(ImportResults& results) { return take_out<ShowBuildOptions>(results); }

std::optional<TrackCreateOptions> take_track_options(ImportResults& results) {
  return take_out<TrackCreateOptions>(results);
}

// ---- previews ---------------------------------------------------------------------

namespace {

std::optional<PreviewImage> preview_image(sqlite3* catalogue, std::uint32_t image_id) {
  auto image = image_by_id(catalogue, image_id);
  if (!image) return std::nullopt;
  return PreviewImage{make_content_id(Image::type_id, image->id), image->mime_type, image->orientation};
}

// The album, artist and cover of the track before: the tracks of an album
// mostly follow each other, so each is read once per album rather than once
// per track. The rows are never changed once inserted.
class TrackPreviewRows {
 public:
  explicit TrackPreviewRows(sqlite3* catalogue) : catalogue_(catalogue) {}

  const std::optional<Album>& album(std::uint32_t id) {
    return album_.get(id, [&] { return first(select_music_albums(catalogue_, MusicAlbumQuery::ById{id})); });
  }
  const std::optional<Artist>& artist(std::uint32_t id) {
    return artist_.get(id, [&] { return first(select_music_artists(catalogue_, MusicArtistQuery::ById{id})); });
  }
  const std::optional<PreviewImage>& image(std::uint32_t id) {
    return image_.get(id, [&] { return preview_image(catalogue_, id); });
  }

 private:
  template <class Value>
  struct Last {
    std::optional<std::uint32_t> id;
    std::optional<Value> value;

    template <class Read>
    const std::optional<Value>& get(std::uint32_t wanted, Read read) {
      if (id != wanted) {
        value = read();
        id = wanted;
      }
      return value;
    }
  };

  template <class Record>
  static std::optional<Record> first(std::vector<Record> records) {
    if (records.empty()) return std::nullopt;
    return std::move(records.front());
  }

  sqlite3* catalogue_;
  Last<Album> album_;
  Last<Artist> artist_;
  Last<PreviewImage> image_;
};

std::optional<TrackPreview> track_preview(TrackPreviewRows& rows, const Track& track) {
  if (!track.album_id || !track.artist_id) return std::nullopt;
  const auto& found_album = rows.album(static_cast<std::uint32_t>(*track.album_id));
  const auto& artist = rows.artist(static_cast<std::uint32_t>(*track.artist_id));
  if (!found_album || !artist) return std::nullopt;
  const Album& album = *found_album;
  TrackPreview preview;
  preview.content_id = make_content_id(Track::type_id, track.id);
  if (album.art_image_id) preview.artwork = rows.image(static_cast<std::uint32_t>(*album.art_image_id));
  preview.track_title = track.name;
  preview.album_title = album.title;
  preview.artist_name = artist->name;
  preview.duration = track.duration;
  preview.track_number = track.track_number;
  preview.disc_number = track.disc_number;
  preview.release_year = album.release_year;
  return preview;
}

std::optional<ShowPreview> show_preview(sqlite3* catalogue, const Show& show) {
  auto video = video_by_id(show.video_id, catalogue);
  if (!video) return std::nullopt;
  ShowPreview preview;
  preview.content_id = make_content_id(Show::type_id, show.id);
  preview.mime_type = video->mime_type;
  preview.resolution = video->resolution;
  preview.metadata = show.metadata;
  preview.poster = preview_image(catalogue, show.poster_img_id);
  return preview;
}

// At most one preview per track and show: the room to reserve for them.
std::size_t preview_bound(sqlite3* catalogue) { return count_music_tracks(catalogue) + count_shows(catalogue); }

template <class Append>
void for_each_show_preview(sqlite3* catalogue, Append append) {
  for_each_show(catalogue, ShowQuery::All{}, [&](Show show) {
    if (auto preview = show_preview(catalogue, show)) append(MediaPreview(std::move(*preview)));
  });
}

// The tracks and shows are read a row at a time, each preview built as its
// row comes: a whole table read at once would sit beside the previews.
template <class Append>
void for_each_preview(sqlite3* catalogue, Append append) {
  TrackPreviewRows rows(catalogue);
  for_each_music_track(catalogue, MusicTrackQuery::All{}, [&](Track track) {
    auto preview = track_preview(rows, track);
    if (!preview) return;
    MediaPreview media(std::move(*preview));
    append(std::move(media));
  });
  for_each_show_preview(catalogue, append);
}

}  // namespace

std::vector<MediaPreview> build_previews(sqlite3* catalogue) {
  std::vector<MediaPreview> previews;
  previews.reserve(preview_bound(catalogue));
  for_each_preview(catalogue, [&](MediaPreview&& preview) { previews.push_back(std::move(preview)); });
  return previews;
}

// ---- the run ----------------------------------------------------------------------

namespace {

// The photo records of a file (none unless it is an image).
void add_photos(const ImportFileHandle& handle, ImportResults& results) {
  if (auto photos = photo_options_from_file(handle)) {
    for (auto& photo : *photos) results.push_back(make_import_options(std::move(photo)));
  }
}

// Writes every list and commits the blocks with their head. The track list
// is read a row at a time, and each track's preview is made from the row as
// it goes into the list, which spares reading every track again for the
// previews.
std::expected<void, StorageError> write_media_lists(sqlite3* catalogue, std::vector<MediaPreview>& track_previews) {
  using Persist = std::expected<void, StorageError> (*)(sqlite3*);
  for (Persist persist : {persist_all_music_artists, persist_all_music_albums}) {
    if (auto written = persist(catalogue); !written) return written;
  }
  TrackPreviewRows rows(catalogue);
  auto tracks_written = persist_all_music_tracks(catalogue, [&](const Track& track) {
    if (auto preview = track_preview(rows, track)) track_previews.emplace_back(std::move(*preview));
  });
  if (!tracks_written) return tracks_written;
  for (Persist persist : {persist_all_shows, persist_all_videos, persist_all_images}) {
    if (auto written = persist(catalogue); !written) return written;
  }
  return commit_block_writes(catalogue);
}

}  // namespace

std::string ImportRunError::message() const {
  switch (failure) {
    case ImportRunFailure::NoFolders: return "No directories provided!";
    case ImportRunFailure::RowsNotCommitted: {
      const auto* refused = std::get_if<SqlError>(&cause);
      return fmt::format("The scan's catalogue rows could not be committed: {}", refused ? refused->message : "");
    }
    case ImportRunFailure::ListsNotWritten: {
      const auto* failed = std::get_if<StorageError>(&cause);
      return failed ? failed->message : "The scan's lists could not be written";
    }
  }
  return "The scan failed";
}

std::expected<ImportRunReport, ImportRunError> import_directories(const std::vector<std::string>& folders,
                                                                  sqlite3* catalogue, MediaLibrary& library,
                                                                  const ImportStopCheck& stop) {
  if (folders.empty()) return std::unexpected(ImportRunError{ImportRunFailure::NoFolders, {}});
  // The scan runs the same few statements for every file: each is compiled
  // once for the whole run instead of once per call.
  StatementCache statements(catalogue);

  std::vector<WalkedFile> walked;
  for (const auto& folder : folders) {
    auto files = walk_media_files(folder);
    walked.insert(walked.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  }
  KnownFiles known = known_content_files(catalogue);

  // The blocks of the scan are stored with the lists that refer to them and
  // the head that names them, as one step, once the last file is in.
  std::optional<BlockWriteScope> writes;
  writes.emplace();
  ImportRunReport report;
  report.files_walked = walked.size();
  ImportResults& results = library.import_results;
  Bytes read_buffer;
  // The rows a scan adds go in together, committed once instead of once per
  // statement; a refused statement still takes back only its own row. Other
  // tasks' statements wait for the transaction, which lets them in between
  // two files and while ffmpeg takes a frame.
  CatalogueTransaction transaction(catalogue);
  std::optional<SqlError> refused_commit;
  auto keep = [&](std::expected<void, SqlError> outcome) {
    if (!outcome && !refused_commit) refused_commit = std::move(outcome.error());
  };
  // The artist and album of the tracks before, trusted only while the
  // transaction has kept every other thread's statements out since.
  TrackRowsSeen rows_seen;
  std::uint64_t rows_seen_in = transaction.beginnings();
  auto trusted_rows_seen = [&]() -> TrackRowsSeen& {
    if (!transaction.open() || transaction.beginnings() != rows_seen_in) {
      rows_seen.forget();
      rows_seen_in = transaction.beginnings();
    }
    return rows_seen;
  };
  for (WalkedFile& file : walked) {
    if (stop && stop()) {
      report.stopped = true;
      break;
    }
    keep(transaction.let_waiting_statements_in());
    if (refused_commit) break;
    // The same file reached twice (a folder given twice or under another
    // spelling, a link) is imported once.
    if (known.contains(file)) {
      ++report.files_known;
      continue;
    }
    known.identities.insert(file.identity);

    ImportFileHandle handle;
    auto slash = file.path.rfind('/');
    handle.path = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
    handle.os_file = std::move(file.path);
    handle.flag_should_reference_file_in_place = true;

    auto scanned = ScannedFile::read(handle, read_buffer);
    if (scanned) {
      // The identity of the file opened, which the walk's differs from only
      // for a file mounted over another.
      const FileIdentity opened{scanned->file().device(), scanned->file().inode()};
      if (opened != file.identity) {
        if (known.identities.contains(opened)) {
          ++report.files_known;
          continue;
        }
        known.identities.insert(opened);
      }
      auto type = scanned->mime_type();
      if (type && is_image(*type)) add_photos(handle, results);
      scanned->import_into(results, type);
    } else {
      add_photos(handle, results);
      import_media_file(handle, results);
    }

    std::optional<std::string> left_out;
    if (auto show = take_show_options(results)) {
      std::optional<std::string> no_frame;
      auto grab = [&](const std::string& video, double seconds) -> std::optional<Bytes> {
        std::optional<Bytes> frame;
        keep(transaction.pause_for([&] {
          auto taken = poster_frame(video, seconds);
          if (taken) {
            frame = std::move(*taken);
          } else {
            no_frame = std::move(taken.error());
          }
        }));
        return frame;
      };
      if (auto created = create_show(std::move(*show), catalogue, grab)) {
        ++report.shows_created;
      } else {
        left_out = no_frame ? "no poster frame could be taken: " + *no_frame : std::move(created.error().message);
      }
    } else if (auto track = take_track_options(results)) {
      auto created = scanned ? create_track(
                                   std::move(*track), catalogue,
                                   [&](const ImportFileHandle&) { return scanned->album_cover(); }, trusted_rows_seen())
                             : create_track(std::move(*track), catalogue, album_cover_from_file, trusted_rows_seen());
      if (!transaction.open()) rows_seen.forget();
      if (created) {
        ++report.tracks_created;
      } else {
        left_out = std::move(created.error().message);
      }
    }
    if (left_out) {
      print_import_warning(fmt::format("[warning] Skipping '{}': {}.\n", quoted_form(handle.os_file), *left_out));
      report.failures.push_back(ImportFailure{handle.os_file, std::move(*left_out)});
    }
  }

  keep(transaction.commit());
  if (refused_commit) {
    return std::unexpected(ImportRunError{ImportRunFailure::RowsNotCommitted, std::move(*refused_commit)});
  }
  // The files written so far stay unnamed by any head; whoever stopped the
  // scan finds them through the committed rows.
  if (report.stopped) return report;
  // The walked paths and the known files are done with: freed before the
  // lists and the previews, which are the largest part of a scan's memory.
  walked = {};
  known = {};
  // The new blocks' files (the covers) are all written: their syncs wait for
  // the disk while the lists and previews are made.
  writes->batch().start_syncs();

  // Room for the shows' previews too: a first scan's list takes the vector.
  const std::size_t shows = count_shows(catalogue);
  std::vector<MediaPreview> track_previews;
  track_previews.reserve(count_music_tracks(catalogue) + shows);
  if (auto written = write_media_lists(catalogue, track_previews); !written) {
    return std::unexpected(ImportRunError{ImportRunFailure::ListsNotWritten, std::move(written.error())});
  }
  writes.reset();

  // The shows' previews read their videos' rows; one read transaction spares
  // a transaction per statement.
  CatalogueTransaction reads(catalogue);
  library.preview_list.append_all(std::move(track_previews));
  library.preview_list.reserve_more(shows);
  for_each_show_preview(catalogue, [&](MediaPreview&& preview) { library.preview_list.append(std::move(preview)); });
  (void)reads.commit();
  return report;
}

}  // namespace quorvel
