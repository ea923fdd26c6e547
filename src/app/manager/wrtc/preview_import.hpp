#pragma once
// Taking another device's preview list into this device's catalogue: every
// offered show or track that this device does not reference from that
// device yet becomes a catalogue item whose content stays on the other
// device; then the record lists and the head file are written, and the
// moment of the import is sent back and recorded in the pairing.

#include <cstdint>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"
#include "app/app/peer_request.hpp"
#include "imports/import_options.hpp"
#include "imports/media_preview.hpp"

namespace quorvel {

// What one preview becomes: the options of a show or of a track whose
// content and picture are references to the offering device.
std::variant<ShowBuildOptions, TrackCreateOptions> remote_item_options(const MediaPreview& preview,
                                                                       std::uint64_t peer_id);

// The catalogue side of an import: creates the items that this device does
// not reference from `peer_id` yet, then stores their blocks, the media
// lists and the head file as one step. A failed item is left out.
void import_previews_into_catalogue(sqlite3* catalogue, std::uint64_t peer_id, const std::vector<MediaPreview>& previews);

// Imports run one at a time in the process: a second one waits until the
// first has written the head file, so that it sees what the first created.
// A list offering one content id twice imports it once.
boost::asio::awaitable<void> import_peer_previews(App& app, std::uint64_t peer_id, std::vector<MediaPreview> previews,
                                                  PeerRequestEnvironment environment);
boost::asio::awaitable<void> import_peer_previews(App& app, std::uint64_t peer_id,
                                                  std::vector<MediaPreview> previews);

}  // namespace quorvel
