#pragma once
// What the folder scan of `run` leaves in the App: the import results it
// builds the catalogue from and the list of previews offered to peers.

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "imports/file_handle.hpp"
#include "imports/media_import.hpp"

namespace quorvel {

// One entry of the preview list: a show or a track of this device, named by
// its ContentId. The folder scan brings the full record, with what a peer
// lists before it fetches any content.
struct MediaPreview {
  ContentId content_id = 0;

  friend bool operator==(const MediaPreview&, const MediaPreview&) = default;
};

// A peer may ask for the previews while the scan is still appending to them,
// so every append and every copy holds the list's lock: a reader sees the
// list as it stood before or after a whole entry.
class PreviewList {
 public:
  void append(MediaPreview preview) {
    std::unique_lock lock(mutex_);
    entries_.push_back(std::move(preview));
  }

  std::vector<MediaPreview> copy() const {
    std::shared_lock lock(mutex_);
    return entries_;
  }

  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::vector<MediaPreview> entries_;
};

struct MediaLibraryState {
  // Only the scan, in the main flow, touches these.
  ImportResults import_results;
  PreviewList preview_list;
};

}  // namespace quorvel
