#pragma once
// The server's block synchronisation: blocks it pushes, and its orders to send
// blocks up, acknowledge them or drop them here.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"
#include "app/manager/ws/ws_client_state.hpp"
#include "protocol/ws_message.hpp"

namespace quorvel {

// A pushed block under this request id is not for this device.
inline constexpr std::uint16_t kIgnoredBlockDataRequestId = 65535;

// Stores a pushed block, creating it or replacing its bytes, then rewrites
// the head file. Returns the line to report when it could not be stored. The
// block `kTopBlockId` is refused, and nothing is changed.
// Synchronous: it runs on the blocking pool.
std::optional<std::string> store_pushed_block(App& app, const ServerResponse::BlockData& data);

// Carries out the orders in list order and returns the answers, each under
// the next sync request id. Uploads of blocks that are missing, unreadable or
// references to content held elsewhere get no answer; a drop removes the
// block's row (never its file) and rewrites the head, unless the block is
// still in use or the account has signed out. Problems go to `report`, one
// line each. Synchronous: it runs on the blocking pool.
std::vector<WsMessage> carry_out_block_orders(App& app, const std::vector<BlockOrder>& orders,
                                              std::vector<std::string>& report);

// Whether some stored record still needs the block: a list block of a record
// type, the settings' key map or one of its values, or the content of an
// image or video row.
bool block_in_use(sqlite3* connection, std::uint32_t block_id);

// The two server messages, their storage work on the blocking pool; the
// answers to the orders go out in one frame (a lone count 0 when there are
// none) on the open connection, if any.
boost::asio::awaitable<void> handle_block_data(App& app, std::uint16_t request_id, ServerResponse::BlockData data);
boost::asio::awaitable<void> handle_block_requests(App& app, std::vector<BlockOrder> orders, WsClientState& state);

}  // namespace quorvel
