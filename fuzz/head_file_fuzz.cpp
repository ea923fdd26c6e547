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
  // The start-up's reading, which keeps the blocks encoded, takes exactly
  // what the whole decoding takes and gives the same blocks.
  auto stored = StoredHead::read(Bytes(data, data + size));
  QUORVEL_FUZZ_CHECK(stored.has_value() == head.has_value());
  if (!head) {
    QUORVEL_FUZZ_CHECK(stored.error() == head.error());
    (void)debug_string(head.error());
    return 0;
  }
  QUORVEL_FUZZ_CHECK(stored->registered_type_ids_to_block_ids() == head->registered_type_ids_to_block_ids);
  QUORVEL_FUZZ_CHECK(stored->block_count() == head->index.blocks.size());
  std::size_t visited = 0;
  stored->for_each_block([&](Block&& block) {
    QUORVEL_FUZZ_CHECK(visited < head->index.blocks.size() && block == head->index.blocks[visited]);
    ++visited;
  });
  QUORVEL_FUZZ_CHECK(visited == head->index.blocks.size());
  check_round_trip(*head, encode_head_file, decode_head);

  // Whatever the stored map and blocks say, every type gets a list block.
  static const std::vector<std::uint16_t> type_ids = registration_type_ids(
      {kTypeIdBlocks, kTypeIdKeys, kTypeIdImages, kTypeIdVideos, kTypeIdMusicArtists, kTypeIdMusicAlbums,
       kTypeIdMusicTracks, kTypeIdPhotos, kTypeIdPhotoAlbums, kTypeIdShows});
  const TypeIdMap registry = build_type_id_registry(type_ids, *head);
  for (std::uint16_t type_id : type_ids) QUORVEL_FUZZ_CHECK(registry.contains(type_id));
  QUORVEL_FUZZ_CHECK(build_type_id_registry(type_ids, std::optional<StoredHead>(std::move(*stored))) == registry);
  (void)first_free_block_id(head->index.blocks, registry);
  for (const Block& block : head->index.blocks) (void)content_ref_path(block);
  return 0;
}
