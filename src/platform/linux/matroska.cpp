#include "platform/linux/matroska.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include <ebml/EbmlFloat.h>
#include <ebml/EbmlHead.h>
#include <ebml/EbmlUInteger.h>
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

// Walks the children of master elements one at a time. The library frames
// each element, but a master is never read whole: its own reading trusts
// child sizes that overrun the parent, which damaged files have.
class ChildWalker {
 public:
  ChildWalker(FileCallback& io, EbmlStream& stream) : io_(io), stream_(stream) {}

  // Calls visit(child) for each child inside [start, end).
  template <class Visit>
  void for_each_child(const EbmlSemanticContext& context, std::uint64_t start, std::uint64_t end, Visit visit) {
    std::uint64_t at = start;
    while (at < end) {
      io_.setFilePointer(static_cast<int64>(at), seek_beginning);
      int upper = 0;
      std::unique_ptr<EbmlElement> child(stream_.FindNextElement(context, upper, end - at, true));
      if (!child) return;
      if (upper > 0 || !child->IsFiniteSize()) throw Damaged{};
      std::uint64_t child_end = data_start(*child) + child->GetSize();
      if (child_end > end || child_end <= at) throw Damaged{};
      visit(*child);
      at = child_end;
    }
  }

  template <class Visit>
  void for_each_child(EbmlElement& master, Visit visit) {
    std::uint64_t start = data_start(master);
    for_each_child(EBML_CONTEXT(&master), start, start + master.GetSize(), visit);
  }

  std::optional<std::uint64_t> read_uint(EbmlElement& element) {
    auto* value = dynamic_cast<EbmlUInteger*>(&element);
    if (value == nullptr) return std::nullopt;
    io_.setFilePointer(static_cast<int64>(data_start(element)), seek_beginning);
    value->ReadData(io_, SCOPE_ALL_DATA);
    return value->GetValue();
  }

  std::optional<double> read_float(EbmlElement& element) {
    auto* value = dynamic_cast<EbmlFloat*>(&element);
    if (value == nullptr) return std::nullopt;
    io_.setFilePointer(static_cast<int64>(data_start(element)), seek_beginning);
    value->ReadData(io_, SCOPE_ALL_DATA);
    return value->GetValue();
  }

  // The bytes of a small element, such as an element id; none when it is
  // larger than `limit`.
  std::optional<Bytes> read_small_binary(EbmlElement& element, std::uint64_t limit) {
    if (element.GetSize() > limit) return std::nullopt;
    Bytes out(static_cast<std::size_t>(element.GetSize()));
    io_.setFilePointer(static_cast<int64>(data_start(element)), seek_beginning);
    if (io_.read(out.data(), out.size()) != out.size()) throw Damaged{};
    return out;
  }

 private:
  FileCallback& io_;
  EbmlStream& stream_;
};

template <class T>
bool is(const EbmlElement& element) {
  return id_of(element) == EBML_ID(T).GetValue();
}

class SegmentReader {
 public:
  SegmentReader(FileCallback& io, EbmlStream& stream, EbmlElement& segment)
      : io_(io), stream_(stream), segment_(segment), walker_(io, stream) {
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
    if (id == kIdSeekHead) {
      take_seek_head(element);
    } else if (id == kIdInfo && !has_info_) {
      take_info(element);
    } else if (id == kIdTracks && !has_tracks_) {
      take_tracks(element);
    }
    io_.setFilePointer(static_cast<int64>(start + element.GetSize()), seek_beginning);
  }

  void take_seek_head(EbmlElement& seek_head) {
    walker_.for_each_child(seek_head, [&](EbmlElement& seek) {
      if (!is<KaxSeek>(seek)) return;
      std::optional<Bytes> id;
      std::optional<std::uint64_t> position;
      walker_.for_each_child(seek, [&](EbmlElement& field) {
        if (is<KaxSeekID>(field) && !id) id = walker_.read_small_binary(field, 4);
        if (is<KaxSeekPosition>(field) && !position) position = walker_.read_uint(field);
      });
      if (!id || !position || id->empty()) return;
      std::uint32_t value = 0;
      for (std::uint8_t byte : *id) value = (value << 8) | byte;
      if ((value == kIdInfo || value == kIdTracks || value == kIdSeekHead) && *position < end_ - start_) {
        seek_targets_.push_back(start_ + *position);
      }
    });
  }

  void take_info(EbmlElement& info) {
    std::optional<std::uint64_t> scale;
    std::optional<double> duration;
    walker_.for_each_child(info, [&](EbmlElement& field) {
      if (is<KaxTimecodeScale>(field) && !scale) scale = walker_.read_uint(field);
      if (is<KaxDuration>(field) && !duration) duration = walker_.read_float(field);
    });
    has_info_ = true;
    if (scale) info_.timestamp_scale = *scale;
    info_.duration = duration;
  }

  void take_tracks(EbmlElement& tracks) {
    std::vector<MatroskaTrack> found;
    walker_.for_each_child(tracks, [&](EbmlElement& entry) {
      if (!is<KaxTrackEntry>(entry)) return;
      MatroskaTrack track;
      walker_.for_each_child(entry, [&](EbmlElement& part) {
        if (!is<KaxTrackVideo>(part) || track.video) return;
        MatroskaVideoSettings settings;
        walker_.for_each_child(part, [&](EbmlElement& field) {
          auto take = [&](std::optional<std::uint64_t>& slot) {
            if (!slot) slot = walker_.read_uint(field);
          };
          if (is<KaxVideoPixelWidth>(field)) take(settings.pixel_width);
          if (is<KaxVideoPixelHeight>(field)) take(settings.pixel_height);
          if (is<KaxVideoDisplayWidth>(field)) take(settings.display_width);
          if (is<KaxVideoDisplayHeight>(field)) take(settings.display_height);
          if (is<KaxVideoDisplayUnit>(field)) take(settings.display_unit);
        });
        track.video = settings;
      });
      found.push_back(track);
    });
    has_tracks_ = true;
    info_.tracks = std::move(found);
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
  ChildWalker walker_;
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
  ChildWalker walker(io, stream);
  std::string doc_type = "matroska";
  bool doc_type_seen = false;
  walker.for_each_child(*head, [&](EbmlElement& field) {
    if (!is<EDocType>(field) || doc_type_seen) return;
    doc_type_seen = true;
    // Read as bytes: the library's own text reading leaks on a short read.
    if (auto bytes = walker.read_small_binary(field, 64)) {
      doc_type.assign(bytes->begin(), bytes->end());
      // The text may be padded with zero bytes.
      doc_type.erase(std::find(doc_type.begin(), doc_type.end(), '\0'), doc_type.end());
    } else {
      doc_type.clear();
    }
  });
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
