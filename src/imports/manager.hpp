#pragma once
// The folder scan of `run`: walk the media folders, import every file that
// the block store does not reference yet, create its show or track, write
// the media record lists and the head file back, and build the preview list
// that other devices are offered.
//
// The scan is synchronous: it reads files, runs ffmpeg and blocks its caller
// until the last preview is appended. The application runs it where blocking
// is allowed.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "db/sql.hpp"
#include "imports/import_options.hpp"
#include "imports/media_import.hpp"
#include "imports/media_preview.hpp"
#include "storage/block.hpp"

namespace quorvel {

// The previews offered to other devices. The peer services copy it while
// the scan may still be appending, so every append and every copy holds the
// lock: a reader sees the list before or after a whole entry.
class PreviewList {
 public:
  void append(MediaPreview preview);
  // Appends every preview of `more`; an empty list takes the vector whole.
  void append_all(std::vector<MediaPreview> more);
  // Makes room for `more` previews beyond those held, so that appending a
  // whole library does not grow the list by doubling.
  void reserve_more(std::size_t more);
  std::vector<MediaPreview> copy() const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<MediaPreview> previews_;
};

// What the scan leaves for the rest of the process; the application object
// holds one for the whole run.
struct MediaLibrary {
  // Every import result of the scan that was not turned into a show or a
  // track (the photo records). Only the scan touches it.
  ImportResults import_results;
  PreviewList preview_list;
};

// ---- the walk ----------------------------------------------------------------

// The media files below `folder`, depth first in the order the system lists
// each folder: names ending in .mkv, .mp4, .mp3 or .flac in any letter case.
// Hidden entries (a leading ".") and names that are not UTF-8 are passed
// over; links are followed, but a folder already on the way down from
// `folder` is not entered again. Never fails: what cannot be listed or
// examined contributes nothing.
std::vector<std::string> collect_media_files(const std::string& folder);

// A file as the operating system identifies it, whatever path reaches it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.inode * 0x9E3779B97F4A7C15ull ^ id.device);
  }
};

struct WalkedFile {
  std::string path;
  FileIdentity identity;

  friend bool operator==(const WalkedFile&, const WalkedFile&) = default;
};

// The walk of `collect_media_files` with each file's identity during the
// walk: a plain file's is its folder's device and the inode the listing
// gives (which is what `stat` gives, unless a file is mounted over it; the
// scan checks it again on the file it opens), a link's is its target's.
std::vector<WalkedFile> walk_media_files(const std::string& folder);

// ---- the files the block store references ----------------------------------

struct KnownFiles {
  // The paths of the local content references, as stored.
  std::unordered_set<std::string> paths;
  // The identities of those of them that exist now.
  std::unordered_set<FileIdentity, FileIdentityHash> identities;

  bool contains(const WalkedFile& file) const {
    return paths.contains(file.path) || identities.contains(file.identity);
  }
};

KnownFiles known_content_files(sqlite3* catalogue);

// ---- import results -----------------------------------------------------------

// Removes every show record from the list and returns the first of them.
std::optional<ShowBuildOptions> take_show_options(ImportResults& results);
// Removes every track record from the list and returns the first of them.
std::optional<TrackCreateOptions> take_track_options(ImportResults& results);

// ---- the run ----------------------------------------------------------------------

// A file whose show or track could not be created.
struct ImportFailure {
  std::string path;
  std::string reason;

  friend bool operator==(const ImportFailure&, const ImportFailure&) = default;
};

struct ImportRunReport {
  std::size_t files_walked = 0;
  // Walked files that the catalogue already references, or that this run
  // reached before by another path.
  std::size_t files_known = 0;
  std::size_t shows_created = 0;
  std::size_t tracks_created = 0;
  std::vector<ImportFailure> failures;
  // The run was asked to stop before its last file: it wrote no lists and no
  // head, and left what it had stored to whoever asked it to stop.
  bool stopped = false;
};

// Why a whole scan failed (a single file's problem never fails it).
enum class ImportRunFailure : std::uint8_t {
  // The folder list was empty.
  NoFolders = 0,
  // The catalogue refused to commit the rows of the scan.
  RowsNotCommitted = 1,
  // A record list or the head file could not be written.
  ListsNotWritten = 2,
};

struct ImportRunError {
  ImportRunFailure failure = ImportRunFailure::NoFolders;
  // The catalogue's refusal of the commit, or the store's failed write;
  // nothing for an empty folder list.
  std::variant<std::monostate, SqlError, StorageError> cause;

  // The text that gets printed.
  std::string message() const;
};

// The previews of every track and then every show of the catalogue, in the
// order the catalogue returns them. A track whose album or artist row is
// missing, or a show whose video row is missing, is left out.
std::vector<MediaPreview> build_previews(sqlite3* catalogue);

// Asked between two files whether the scan must end there.
using ImportStopCheck = std::function<bool()>;

// The whole scan of `folders` (in command-line order). The record lists and
// the head file are written even when nothing was imported. Fails for an
// empty folder list and when the lists or the head file cannot be written;
// a problem of a single file only leaves that file out. When `stop` answers
// true the scan ends before the next file: the rows of the files done so far
// are committed, so that the blocks they name (and the files of those
// blocks) stay known to the catalogue, but no list, head or preview is made.
std::expected<ImportRunReport, ImportRunError> import_directories(const std::vector<std::string>& folders,
                                                                  sqlite3* catalogue, MediaLibrary& library,
                                                                  const ImportStopCheck& stop = {});

}  // namespace quorvel
