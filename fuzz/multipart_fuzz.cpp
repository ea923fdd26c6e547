// The reassembly of split messages on one connection: parts of several
// message ids in any order, repeated, interleaved with parts made up from
// the input and with the clock moving on.
//
// After every part the buffers stay within their bounds; a message whose
// parts all arrive at once under an id not yet buffered comes out whole on
// its last part, and whatever comes out under a split's id is the message
// that was split.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "app/manager/wrtc/dispatch.hpp"
#include "app/manager/wrtc/registry.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace quorvel;

// Ids below this are the splits' own, each used once; the made-up parts
// take the others, so that they never mix into a split's message.
constexpr std::uint16_t kMadeUpIds = 0x8000;

struct Split {
  PeerMessage message;
  std::vector<MultipartPart> parts;
};

Split split_message(FuzzedDataProvider& input, std::uint16_t id) {
  Bytes content = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 4096));
  const auto request_id = input.ConsumeIntegral<std::uint16_t>();
  PeerMessage message{PeerMessage::Response{request_id, PeerResponse{PeerResponse::ReadPreviewContent{content}}}};
  const Bytes encoded = encode_peer_message(message);
  const std::size_t chunk = input.ConsumeIntegralInRange<std::size_t>(1, 1200);
  const std::size_t count = (encoded.size() + chunk - 1) / chunk;
  Split split{std::move(message), {}};
  for (std::size_t index = 1; index <= count; ++index) {
    const std::size_t from = (index - 1) * chunk;
    const std::size_t to = std::min(encoded.size(), from + chunk);
    split.parts.push_back(MultipartPart{id, static_cast<std::uint16_t>(index), static_cast<std::uint16_t>(count),
                                        Bytes(encoded.begin() + static_cast<std::ptrdiff_t>(from),
                                              encoded.begin() + static_cast<std::ptrdiff_t>(to))});
  }
  return split;
}

// `swept`: the part was well formed, so the idle buffers went before it.
void check_bounds(const WrtcConnection::Guarded& record, DateTime now, bool swept) {
  QUORVEL_FUZZ_CHECK(record.multipart_buffers.by_id.size() <= kMaxMultipartBuffers);
  std::size_t total = 0;
  std::size_t parts = 0;
  for (const auto& [id, buffer] : record.multipart_buffers.by_id) {
    QUORVEL_FUZZ_CHECK(!buffer.parts.empty());
    const std::uint16_t count = buffer.parts.front().part_count;
    QUORVEL_FUZZ_CHECK(buffer.parts.size() < count);
    if (swept) QUORVEL_FUZZ_CHECK(now.seconds - buffer.last_change.seconds <= kMultipartIdleTime.count());
    std::vector<std::uint16_t> indices;
    std::size_t bytes = 0;
    for (const MultipartPart& part : buffer.parts) {
      QUORVEL_FUZZ_CHECK(part.message_id == id);
      QUORVEL_FUZZ_CHECK(part.part_index >= 1 && part.part_index <= count);
      indices.push_back(part.part_index);
      bytes += part.data.size();
    }
    std::sort(indices.begin(), indices.end());
    QUORVEL_FUZZ_CHECK(std::adjacent_find(indices.begin(), indices.end()) == indices.end());
    QUORVEL_FUZZ_CHECK(bytes == buffer.bytes);
    QUORVEL_FUZZ_CHECK(buffer.held.size() == count);
    QUORVEL_FUZZ_CHECK(static_cast<std::size_t>(std::count(buffer.held.begin(), buffer.held.end(), true)) ==
                       buffer.parts.size());
    total += bytes;
    parts += buffer.parts.size();
  }
  QUORVEL_FUZZ_CHECK(total <= kMaxMultipartBytes && total == record.multipart_buffers.bytes);
  QUORVEL_FUZZ_CHECK(parts <= kMaxMultipartHeldParts && parts == record.multipart_buffers.parts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  WrtcConnection::Guarded record;
  DateTime now = DateTime::from_unix(1'700'000'000);
  std::map<std::uint16_t, Split> splits;
  std::uint16_t next_id = 0;

  // Adds one part and checks what came out against the split it belongs to.
  auto add = [&](MultipartPart part) {
    const std::uint16_t id = part.message_id;
    const bool well_formed = part.part_index >= 1 && part.part_index <= part.part_count;
    std::optional<PeerMessage> completed = add_multipart_part(record.multipart_buffers, std::move(part), now);
    check_bounds(record, now, well_formed);
    if (completed && id < kMadeUpIds) {
      QUORVEL_FUZZ_CHECK(splits.contains(id));
      QUORVEL_FUZZ_CHECK(*completed == splits.at(id).message);
    }
    return completed;
  };

  for (int step = 0; step < 256 && input.remaining_bytes() > 0; ++step) {
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: {  // a new split message; its parts are delivered later
        if (next_id >= kMadeUpIds) break;
        const std::uint16_t id = next_id++;
        splits.emplace(id, split_message(input, id));
        break;
      }
      case 1: {  // one part of a split, perhaps again
        if (splits.empty()) break;
        auto it = splits.begin();
        std::advance(it, input.ConsumeIntegralInRange<std::size_t>(0, splits.size() - 1));
        const auto& parts = it->second.parts;
        (void)add(parts[input.ConsumeIntegralInRange<std::size_t>(0, parts.size() - 1)]);
        break;
      }
      case 2: {  // all parts of a new split at once, in an order of the input's choosing
        if (next_id >= kMadeUpIds) break;
        const std::uint16_t id = next_id++;
        Split& split = splits.emplace(id, split_message(input, id)).first->second;
        std::vector<MultipartPart> parts = split.parts;
        for (std::size_t i = parts.size(); i > 1; --i) {
          std::swap(parts[i - 1], parts[input.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
        }
        QUORVEL_FUZZ_CHECK(!record.multipart_buffers.by_id.contains(id));
        for (std::size_t i = 0; i < parts.size(); ++i) {
          std::optional<PeerMessage> completed = add(parts[i]);
          QUORVEL_FUZZ_CHECK(completed.has_value() == (i + 1 == parts.size()));
        }
        break;
      }
      case 3: {  // a part made up from the input
        MultipartPart part;
        part.message_id = input.ConsumeIntegralInRange<std::uint16_t>(kMadeUpIds, 0xFFFF);
        part.part_index = input.ConsumeIntegral<std::uint16_t>();
        part.part_count = input.ConsumeIntegral<std::uint16_t>();
        part.data = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 64));
        (void)add(std::move(part));
        break;
      }
      case 4:  // time passes
        now = DateTime::from_unix(now.seconds + input.ConsumeIntegralInRange<std::int64_t>(0, 90));
        break;
    }
  }
  return 0;
}
