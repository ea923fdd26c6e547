#pragma once
// Where the bytes of a video, an audio file or an image come from, and the
// id under which a media item is known to other devices.

#include <cstdint>
#include <string>
#include <variant>

#include "encoding/compact.hpp"

namespace quorvel {

// A media item towards other devices: its type id in the high 32 bits, its
// row id in the low 32 bits.
using ContentId = std::uint64_t;

constexpr ContentId make_content_id(std::uint32_t type_id, std::uint32_t row_id) {
  return (static_cast<std::uint64_t>(type_id) << 32) | row_id;
}
constexpr std::uint32_t content_id_type_id(ContentId id) { return static_cast<std::uint32_t>(id >> 32); }
constexpr std::uint32_t content_id_row_id(ContentId id) { return static_cast<std::uint32_t>(id); }

// A local file given to the importer.
struct ImportFileHandle {
  // The full path as the folder walk found it.
  std::string os_file;
  // The file's name: the last component of `os_file`.
  std::string path;
  // Always set; a local file is always referenced where it lies.
  bool flag_should_reference_file_in_place = true;

  QUORVEL_RECORD(ImportFileHandle, os_file, path, flag_should_reference_file_in_place)
};

// Content held by another device of the user.
struct PeerRemoteRef {
  std::uint64_t peer_device_id = 0;
  // The ContentId under which that device offers the item.
  std::uint64_t peer_content_id = 0;

  QUORVEL_RECORD(PeerRemoteRef, peer_device_id, peer_content_id)
};

struct AnyFileHandle {
  // A local file, referenced in place.
  struct System {
    ImportFileHandle handle;
    friend bool operator==(const System&, const System&) = default;
  };
  // Bytes to store in a block file of their own.
  struct Blob {
    Bytes bytes;
    friend bool operator==(const Blob&, const Blob&) = default;
  };
  // Content on another device.
  struct RemoteBlock {
    PeerRemoteRef remote;
    friend bool operator==(const RemoteBlock&, const RemoteBlock&) = default;
  };

  std::variant<System, Blob, RemoteBlock> value;

  AnyFileHandle() = default;
  AnyFileHandle(System v) : value(std::move(v)) {}
  AnyFileHandle(Blob v) : value(std::move(v)) {}
  AnyFileHandle(RemoteBlock v) : value(std::move(v)) {}

  friend bool operator==(const AnyFileHandle&, const AnyFileHandle&) = default;
};

std::string debug_string(const AnyFileHandle& handle);

}  // namespace quorvel
