// The head file: its version word and the index of every block, then what
// the start-up derives from it (the type registry, the first free block id,
// the paths of local content references).

#include <cstddef>
#include <cstdint>

#include "db/pdb.hpp"
#include "db/sync.hpp"
#include "fuzz_support.hpp"
#include "storage/block.hpp"

namespace {

std::expected<quorvel::HeadBlockIndex, quorvel::DecodeError> decode_head(quorvel::ByteView bytes) {
  auto head = quorvel::decode_head_file(bytes);
  if (head) return std::move(*head);
  // A text reason is a damaged version word, not a truncated index.
  if (const auto* kind = std::get_if<quorvel::DecodeError>(&head.error().reason)) return std::unexpected(*kind);
  return std::unexpected(quorvel::DecodeError::InvalidValue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  using namespace quorvel::fuzz;
  auto head = decode_head_file(input_bytes(data, size));
  if (!head) {
    (void)debug_string(head.error());
    return 0;
  }
  check_round_trip(*head, encode_head_file, decode_head);

  // Whatever the stored map and blocks say, every type gets a list block.
  static const std::vector<std::uint16_t> type_ids = registration_type_ids(
      {kTypeIdBlocks, kTypeIdKeys, kTypeIdImages, kTypeIdVideos, kTypeIdMusicArtists, kTypeIdMusicAlbums,
       kTypeIdMusicTracks, kTypeIdPhotos, kTypeIdPhotoAlbums, kTypeIdShows});
  const TypeIdMap registry = build_type_id_registry(type_ids, *head);
  for (std::uint16_t type_id : type_ids) QUORVEL_FUZZ_CHECK(registry.contains(type_id));
  (void)first_free_block_id(head->index.blocks, registry);
  for (const Block& block : head->index.blocks) (void)content_ref_path(block);
  return 0;
}
