#include "platform/linux/mp4.hpp"

#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/linux/fileio.hpp"

namespace quorvel {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

struct Box {
  std::array<char, 4> type{};
  std::uint64_t payload_start = 0;  // first byte after the header
  std::uint64_t end = 0;            // one past the box's last byte

  bool is(std::string_view name) const { return std::string_view(type.data(), 4) == name; }
  std::uint64_t payload_size() const { return end - payload_start; }
};

// Thrown inside the reader for a malformed structure; never leaves it.
struct Malformed {};

class BoxReader {
 public:
  explicit BoxReader(const OpenFile& file) : fd_(file.fd()), size_(file.size()) {}

  std::uint64_t size() const { return size_; }

  // Reads exactly `n` bytes at `offset`; `n` is always small.
  std::vector<std::uint8_t> read(std::uint64_t offset, std::size_t n) const {
    if (offset > size_ || n > size_ - offset) throw Malformed{};
    std::vector<std::uint8_t> out(n);
    std::size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw Malformed{};
      done += static_cast<std::size_t>(got);
    }
    return out;
  }

  // Calls `visit` for each box in [begin, end) in order; `visit` returns
  // false to stop early.
  void for_each_box(std::uint64_t begin, std::uint64_t end, const std::function<bool(const Box&)>& visit) const {
    std::uint64_t at = begin;
    while (at < end) {
      if (end - at < 8) throw Malformed{};
      auto header = read(at, 8);
      std::uint64_t box_size = be32(header.data());
      std::uint64_t header_size = 8;
      if (box_size == 1) {
        if (end - at < 16) throw Malformed{};
        box_size = be64(read(at + 8, 8).data());
        header_size = 16;
      } else if (box_size == 0) {
        // Size 0: the box runs to the end of its container.
        box_size = end - at;
      }
      if (box_size < header_size || box_size > end - at) throw Malformed{};
      Box box;
      std::copy(header.begin() + 4, header.begin() + 8, box.type.begin());
      box.payload_start = at + header_size;
      box.end = at + box_size;
      if (!visit(box)) return;
      at = box.end;
    }
  }

  std::vector<std::uint8_t> read_payload(const Box& box, std::size_t needed) const {
    if (box.payload_size() < needed) throw Malformed{};
    return read(box.payload_start, needed);
  }

 private:
  int fd_;
  std::uint64_t size_;
};

void read_tkhd(const BoxReader& reader, const Box& box, Mp4Track& track) {
  auto version = reader.read_payload(box, 1)[0];
  // The size follows the times, the track id, the duration, reserved words,
  // layer, group, volume and the 3x3 matrix.
  std::size_t size_offset = version == 1 ? 88 : 76;
  auto bytes = reader.read_payload(box, size_offset + 8);
  track.header_size.width = static_cast<std::uint16_t>(be32(bytes.data() + size_offset) >> 16);
  track.header_size.height = static_cast<std::uint16_t>(be32(bytes.data() + size_offset + 4) >> 16);
}

void read_mdhd(const BoxReader& reader, const Box& box, Mp4Track& track) {
  auto version = reader.read_payload(box, 1)[0];
  if (version == 1) {
    auto bytes = reader.read_payload(box, 32);
    track.media_time_scale = be32(bytes.data() + 20);
    track.media_duration = be64(bytes.data() + 24);
  } else {
    auto bytes = reader.read_payload(box, 20);
    track.media_time_scale = be32(bytes.data() + 12);
    track.media_duration = be32(bytes.data() + 16);
  }
}

void read_stsd(const BoxReader& reader, const Box& box, Mp4Track& track) {
  // Version and flags, then the entry count; the entries are boxes.
  reader.read_payload(box, 8);
  reader.for_each_box(box.payload_start + 8, box.end, [&](const Box& entry) {
    if (!entry.is("avc1")) return true;
    // Six reserved bytes, the data reference index and 16 bytes of
    // pre-defined and reserved fields come before width and height.
    auto bytes = reader.read_payload(entry, 28);
    track.avc1_size = Mp4Size{be16(bytes.data() + 24), be16(bytes.data() + 26)};
    return false;
  });
}

Mp4Track read_trak(const BoxReader& reader, const Box& trak) {
  Mp4Track track;
  bool has_tkhd = false;
  bool has_mdhd = false;
  bool has_hdlr = false;
  reader.for_each_box(trak.payload_start, trak.end, [&](const Box& child) {
    if (child.is("tkhd")) {
      read_tkhd(reader, child, track);
      has_tkhd = true;
    } else if (child.is("mdia")) {
      reader.for_each_box(child.payload_start, child.end, [&](const Box& media) {
        if (media.is("mdhd")) {
          read_mdhd(reader, media, track);
          has_mdhd = true;
        } else if (media.is("hdlr")) {
          auto bytes = reader.read_payload(media, 12);
          std::copy(bytes.begin() + 8, bytes.begin() + 12, track.handler_type.begin());
          has_hdlr = true;
        } else if (media.is("minf")) {
          reader.for_each_box(media.payload_start, media.end, [&](const Box& info) {
            if (info.is("stbl")) {
              reader.for_each_box(info.payload_start, info.end, [&](const Box& table) {
                if (table.is("stsd")) read_stsd(reader, table, track);
                return true;
              });
            }
            return true;
          });
        }
        return true;
      });
    }
    return true;
  });
  if (!has_tkhd || !has_mdhd || !has_hdlr) throw Malformed{};
  return track;
}

}  // namespace

std::expected<std::vector<Mp4Track>, Mp4Error> read_mp4_tracks(const std::string& path) {
  auto file = open_file_with_size(path);
  if (!file) return std::unexpected(Mp4Error::CannotOpen);
  BoxReader reader(*file);
  std::vector<Mp4Track> tracks;
  bool found_movie = false;
  try {
    // Reading stops at the end of the first movie box, so a damaged or
    // truncated media box after it does not matter.
    reader.for_each_box(0, reader.size(), [&](const Box& box) {
      if (!box.is("moov")) return true;
      found_movie = true;
      reader.for_each_box(box.payload_start, box.end, [&](const Box& child) {
        if (child.is("trak")) tracks.push_back(read_trak(reader, child));
        return true;
      });
      return false;
    });
  } catch (const Malformed&) {
    return std::unexpected(Mp4Error::Malformed);
  }
  if (!found_movie) return std::unexpected(Mp4Error::NoMovie);
  return tracks;
}

}  // namespace quorvel
