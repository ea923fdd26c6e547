#include "platform/linux/matroska.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include <ebml/EbmlHead.h>
#include <ebml/EbmlStream.h>
#include <ebml/EbmlSubHead.h>
#include <ebml/IOCallback.h>
#include <matroska/KaxInfo.h>
#include <matroska/KaxInfoData.h>
#include <matroska/KaxSeekHead.h>
#include <matroska/KaxSegment.h>
#include <matroska/KaxTracks.h>
#include <matroska/KaxCluster.h>
#include <matroska/KaxSemantic.h>

namespace quorvel {

std::optional<std::pair<std::uint64_t, std::uint64_t>> matroska_display_size(const MatroskaVideoSettings& video) {
  bool display_in_pixels = video.display_unit.value_or(0) == 0;
  std::optional<std::uint64_t> width = display_in_pixels && video.display_width ? video.display_width : video.pixel_width;
  std::optional<std::uint64_t> height =
      display_in_pixels && video.display_height ? video.display_height : video.pixel_height;
  if (!width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

namespace {

using namespace libebml;
using namespace libmatroska;

// Header elements larger than this are taken for damage: real segment
// information and track lists are a few kilobytes.
constexpr std::uint64_t kMaxHeaderElementSize = 16u << 20;
// Reading stops once this much has been read; seeking past Clusters costs
// nothing, but resynchronising over garbage would read on byte by byte.
constexpr std::uint64_t kReadBudget = 64u << 20;
// How many SeekHead jumps one file may ask for.
constexpr int kMaxSeeks = 16;

constexpr std::uint32_t kIdSeekHead = 0x114D9B74;
constexpr std::uint32_t kIdInfo = 0x1549A966;
constexpr std::uint32_t kIdTracks = 0x1654AE6B;
constexpr std::uint32_t kIdCluster = 0x1F43B675;

struct Damaged {};

// Reads the open file through a small buffer, never past its end, counting
// what it reads against the budget.
class FileCallback : public IOCallback {
 public:
  explicit FileCallback(const OpenFile& file) : fd_(file.fd()), size_(file.size()) {}

  uint32 read(void* buffer, size_t size) override {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < size) {
      if (position_ >= buffer_start_ && position_ < buffer_start_ + buffer_.size()) {
        std::size_t offset = static_cast<std::size_t>(position_ - buffer_start_);
        std::size_t n = std::min(size - done, buffer_.size() - offset);
        std::memcpy(out + done, buffer_.data() + offset, n);
        done += n;
        position_ += n;
        continue;
      }
      if (position_ >= size_) break;
      if (size - done >= kChunk) {
        // Large element bodies go straight into the caller's buffer.
        std::size_t got = read_direct(out + done, size - done);
        done += got;
        position_ += got;
        if (got == 0) break;
        continue;
      }
      if (!fill()) break;
    }
    return static_cast<uint32>(done);
  }

  void setFilePointer(int64 offset, seek_mode mode) override {
    std::int64_t base = mode == seek_beginning ? 0
                        : mode == seek_end     ? static_cast<std::int64_t>(size_)
                                               : static_cast<std::int64_t>(position_);
    std::int64_t target = base + offset;
    position_ = target < 0 ? 0 : static_cast<std::uint64_t>(target);
  }

  size_t write(const void*, size_t) override { return 0; }
  uint64 getFilePointer() override { return position_; }
  void close() override {}

  std::uint64_t size() const { return size_; }
  bool over_budget() const { return over_budget_; }

 private:
  // Reads up to `size` bytes at the current position, within the file and
  // the budget.
  std::size_t read_direct(std::uint8_t* out, std::size_t size) {
    if (total_read_ >= kReadBudget) {
      over_budget_ = true;
      return 0;
    }
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>({size, size_ - position_, kReadBudget - total_read_}));
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd_, out + got, want - got, static_cast<off_t>(position_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    total_read_ += got;
    return got;
  }

  bool fill() {
    buffer_.resize(kChunk);
    buffer_.resize(read_direct(buffer_.data(), kChunk));
    buffer_start_ = position_;
    return !buffer_.empty();
  }

  // Small, because skipping Cluster after Cluster reads one element header
  // after each jump.
  static constexpr std::size_t kChunk = 4 * 1024;
  int fd_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_start_ = 0;
  std::uint64_t total_read_ = 0;
  bool over_budget_ = false;
};

std::uint32_t id_of(const EbmlElement& element) { return EbmlId(element).GetValue(); }

std::uint64_t data_start(const EbmlElement& element) { return element.GetElementPosition() + element.HeadSize(); }

template <class T>
std::optional<std::uint64_t> uint_child(EbmlMaster& master) {
  auto* child = FindChild<T>(master);
  if (child == nullptr) return std::nullopt;
  return child->GetValue();
}

class SegmentReader {
 public:
  SegmentReader(FileCallback& io, EbmlStream& stream, EbmlElement& segment)
      : io_(io), stream_(stream), segment_(segment) {
    start_ = data_start(segment);
    end_ = segment.IsFiniteSize() ? std::min(start_ + segment.GetSize(), io.size()) : io.size();
  }

  std::expected<MatroskaInfo, MatroskaError> read() {
    io_.setFilePointer(static_cast<int64>(start_), seek_beginning);
    bool jumped = false;
    std::unique_ptr<EbmlElement> element = next_level1();
    while (element && !complete()) {
      std::uint32_t id = id_of(*element);
      std::uint64_t at = element->GetElementPosition();
      visited_.insert(at);
      if (id == kIdCluster && !jumped) {
        // The header may lie behind the media; the SeekHead says where.
        jumped = true;
        std::uint64_t resume = at;
        follow_seeks();
        if (complete()) break;
        io_.setFilePointer(static_cast<int64>(resume), seek_beginning);
        element = next_level1();
        if (!element) break;
        skip(*element, element);
        continue;
      }
      if (id == kIdSeekHead || id == kIdInfo || id == kIdTracks) {
        read_header_element(*element);
        element = next_level1();
        continue;
      }
      skip(*element, element);
    }
    if (io_.over_budget()) throw Damaged{};
    if (!has_info_) return std::unexpected(MatroskaError::Malformed);
    return std::move(info_);
  }

 private:
  bool complete() const { return has_info_ && has_tracks_; }

  // The next element of the segment's own level, or none at its end.
  std::unique_ptr<EbmlElement> next_level1() {
    std::uint64_t position = io_.getFilePointer();
    if (position >= end_) return nullptr;
    int upper = 0;
    std::unique_ptr<EbmlElement> element(
        stream_.FindNextElement(EBML_CONTEXT(&segment_), upper, end_ - position, true));
    // An element above the segment's children (another segment) ends it.
    if (element && upper > 0) element.reset();
    return element;
  }

  // Moves past `element`. One of unknown size (a live-recorded Cluster)
  // ends where an element of its own level or above begins; its children
  // are skipped by their sizes.
  void skip(EbmlElement& element, std::unique_ptr<EbmlElement>& next) {
    if (element.IsFiniteSize()) {
      io_.setFilePointer(static_cast<int64>(data_start(element) + element.GetSize()), seek_beginning);
      next = next_level1();
      return;
    }
    for (;;) {
      std::uint64_t position = io_.getFilePointer();
      if (position >= end_) {
        next.reset();
        return;
      }
      int upper = 0;
      std::unique_ptr<EbmlElement> child(
          stream_.FindNextElement(EBML_CONTEXT(&element), upper, end_ - position, true));
      if (!child || upper > 1) {
        next.reset();
        return;
      }
      if (upper == 1) {
        next = std::move(child);
        return;
      }
      if (!child->IsFiniteSize()) throw Damaged{};
      io_.setFilePointer(static_cast<int64>(data_start(*child) + child->GetSize()), seek_beginning);
    }
  }

  void read_header_element(EbmlElement& element) {
    std::uint64_t start = data_start(element);
    if (!element.IsFiniteSize() || element.GetSize() > kMaxHeaderElementSize || element.GetSize() > end_ - start) {
      throw Damaged{};
    }
    std::uint32_t id = id_of(element);
    bool wanted = (id == kIdSeekHead) || (id == kIdInfo && !has_info_) || (id == kIdTracks && !has_tracks_);
    if (wanted) {
      int upper = 0;
      EbmlElement* found = nullptr;
      element.Read(stream_, EBML_CONTEXT(&element), upper, found, true);
      delete found;
      auto& master = static_cast<EbmlMaster&>(element);
      if (id == kIdSeekHead) {
        take_seek_head(master);
      } else if (id == kIdInfo) {
        take_info(master);
      } else {
        take_tracks(master);
      }
    }
    io_.setFilePointer(static_cast<int64>(start + element.GetSize()), seek_beginning);
  }

  void take_seek_head(EbmlMaster& seek_head) {
    for (auto* child : seek_head) {
      auto* seek = dynamic_cast<KaxSeek*>(child);
      if (seek == nullptr) continue;
      auto* id = FindChild<KaxSeekID>(*seek);
      auto* position = FindChild<KaxSeekPosition>(*seek);
      if (id == nullptr || position == nullptr || id->GetSize() < 1 || id->GetSize() > 4) continue;
      std::uint32_t value = 0;
      for (std::size_t i = 0; i < id->GetSize(); ++i) value = (value << 8) | id->GetBuffer()[i];
      if (value == kIdInfo || value == kIdTracks || value == kIdSeekHead) {
        seek_targets_.push_back(start_ + position->GetValue());
      }
    }
  }

  void take_info(EbmlMaster& info) {
    has_info_ = true;
    if (auto scale = uint_child<KaxTimecodeScale>(info)) info_.timestamp_scale = *scale;
    if (auto* duration = FindChild<KaxDuration>(info)) info_.duration = duration->GetValue();
  }

  void take_tracks(EbmlMaster& tracks) {
    has_tracks_ = true;
    for (auto* child : tracks) {
      auto* entry = dynamic_cast<KaxTrackEntry*>(child);
      if (entry == nullptr) continue;
      MatroskaTrack track;
      if (auto* video = FindChild<KaxTrackVideo>(*entry)) {
        MatroskaVideoSettings settings;
        settings.pixel_width = uint_child<KaxVideoPixelWidth>(*video);
        settings.pixel_height = uint_child<KaxVideoPixelHeight>(*video);
        settings.display_width = uint_child<KaxVideoDisplayWidth>(*video);
        settings.display_height = uint_child<KaxVideoDisplayHeight>(*video);
        settings.display_unit = uint_child<KaxVideoDisplayUnit>(*video);
        track.video = settings;
      }
      info_.tracks.push_back(track);
    }
  }

  // Reads the header elements that SeekHeads point at, a SeekHead leading
  // to further ones; every position is read at most once.
  void follow_seeks() {
    int seeks = 0;
    while (!seek_targets_.empty() && !complete() && seeks < kMaxSeeks) {
      std::uint64_t target = seek_targets_.front();
      seek_targets_.erase(seek_targets_.begin());
      if (target >= end_ || !visited_.insert(target).second) continue;
      ++seeks;
      io_.setFilePointer(static_cast<int64>(target), seek_beginning);
      auto element = next_level1();
      if (!element || element->GetElementPosition() != target) continue;
      std::uint32_t id = id_of(*element);
      if (id == kIdSeekHead || id == kIdInfo || id == kIdTracks) read_header_element(*element);
    }
  }

  FileCallback& io_;
  EbmlStream& stream_;
  EbmlElement& segment_;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
  MatroskaInfo info_;
  bool has_info_ = false;
  bool has_tracks_ = false;
  std::vector<std::uint64_t> seek_targets_;
  std::set<std::uint64_t> visited_;
};

std::expected<MatroskaInfo, MatroskaError> read_with(FileCallback& io) {
  EbmlStream stream(io);
  std::unique_ptr<EbmlElement> head(stream.FindNextID(EBML_INFO(EbmlHead), 64));
  if (!head || head->GetElementPosition() != 0 || !head->IsFiniteSize() || head->GetSize() > 4096) {
    return std::unexpected(MatroskaError::NotMatroska);
  }
  int upper = 0;
  EbmlElement* found = nullptr;
  head->Read(stream, EBML_CONTEXT(head.get()), upper, found, true);
  delete found;
  std::string doc_type = "matroska";
  if (auto* type = FindChild<EDocType>(static_cast<EbmlMaster&>(*head))) doc_type = type->GetValue();
  if (doc_type != "matroska" && doc_type != "webm") return std::unexpected(MatroskaError::NotMatroska);
  io.setFilePointer(static_cast<int64>(data_start(*head) + head->GetSize()), seek_beginning);

  std::unique_ptr<EbmlElement> segment(stream.FindNextID(EBML_INFO(KaxSegment), io.size()));
  if (!segment) return std::unexpected(MatroskaError::NotMatroska);
  SegmentReader reader(io, stream, *segment);
  return reader.read();
}

}  // namespace

std::expected<MatroskaInfo, MatroskaError> read_matroska(const OpenFile& file) {
  FileCallback io(file);
  try {
    return read_with(io);
  } catch (const Damaged&) {
    return std::unexpected(MatroskaError::Malformed);
  } catch (...) {
    // The library throws on short reads and failed allocations.
    return std::unexpected(MatroskaError::Malformed);
  }
}

}  // namespace quorvel
