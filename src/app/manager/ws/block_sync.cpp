#include "app/manager/ws/block_sync.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "db/pdb.hpp"
#include "db/sql.hpp"
#include "platform/linux/runtime.hpp"
#include "storage/block.hpp"
#include "storage/settings.hpp"

namespace quorvel {

namespace {

std::string signed_out_line(std::string_view what, std::uint32_t block_id) {
  return fmt::format("[block] the account has signed out: block {} is not {}", block_id, what);
}

WsMessage sync_answer(App& app, ServerRequest request) {
  RequestEnvelope envelope;
  envelope.request_id = app.take_sync_request_id();
  envelope.request = std::move(request);
  WsMessage message;
  message.value = std::move(envelope);
  return message;
}

std::optional<WsMessage> upload_answer(App& app, const BlockOrder& order, UploadKind kind) {
  std::optional<Block> block = get_block(app.connection(), order.block_id);
  if (!block) return std::nullopt;
  auto content = read_block_bytes(*block);
  if (!content) return std::nullopt;
  ServerRequest::UploadBlock upload{block->id, std::move(*content), block->reserved_model, kind,
                                    block->last_modified_date};
  return sync_answer(app, ServerRequest{std::move(upload)});
}

void drop_block(App& app, std::uint32_t block_id, std::vector<std::string>& report) {
  sqlite3* connection = app.connection();
  auto lock = app.lock_data_folder_for_writing();
  if (app.signed_out()) {
    report.push_back(signed_out_line("dropped", block_id));
    return;
  }
  std::optional<Block> block = get_block(connection, block_id);
  if (!block) return;
  if (block_in_use(connection, block_id)) {
    report.push_back(fmt::format("[block] refused to drop block {}: it is still in use", block_id));
    return;
  }
  SqlStatement statement = build_blocks_write(*block, BlockRowOp::Delete);
  auto deleted = execute_statement(connection, statement.text, statement.parameters.value_or(std::vector<SqlValue>{}));
  if (!deleted) {
    report.push_back(fmt::format("[block] failed to drop block {}: {}", block_id, deleted.error().message));
    return;
  }
  (void)write_head_block_index(connection);
}

}  // namespace

bool block_in_use(sqlite3* connection, std::uint32_t block_id) {
  if (auto registry = type_id_registry()) {
    for (const auto& [type_id, list_block] : *registry) {
      if (list_block == block_id) return true;
    }
    if (auto settings = registry->find(kTypeIdSettings); settings != registry->end()) {
      if (auto map_block = get_block(connection, settings->second)) {
        if (auto bytes = read_block_bytes(*map_block)) {
          if (auto map = decode_compact<SettingKeyMap>(*bytes)) {
            for (const auto& [key, value_block] : *map) {
              if (value_block == block_id) return true;
            }
          }
        }
      }
    }
  }
  auto rows = execute_statement(connection,
                                "SELECT 1 FROM images WHERE block_id = ?1 UNION ALL "
                                "SELECT 1 FROM videos WHERE block_id = ?1 LIMIT 1;",
                                {SqlValue::id(block_id)});
  // A catalogue that cannot answer is taken to need the block.
  return !rows || !rows->empty();
}

std::optional<std::string> store_pushed_block(App& app, const ServerResponse::BlockData& data) {
  if (data.block_id == kTopBlockId) {
    return fmt::format("[block] refused to store block {} pushed by the server: no block id would be left after it",
                       data.block_id);
  }
  sqlite3* connection = app.connection();
  auto lock = app.lock_data_folder_for_writing();
  if (app.signed_out()) return signed_out_line("stored", data.block_id);
  if (std::optional<Block> existing = get_block(connection, data.block_id)) {
    auto updated = update_block_bytes(connection, *existing, data.content, data.reserved_model, data.last_modified_date);
    if (!updated) return updated.error().message;
  } else {
    auto created = create_block(connection, data.block_id, data.content, data.reserved_model, data.last_modified_date);
    if (!created) return created.error().message;
  }
  (void)write_head_block_index(connection);
  return std::nullopt;
}

std::vector<WsMessage> carry_out_block_orders(App& app, const std::vector<BlockOrder>& orders,
                                              std::vector<std::string>& report) {
  std::vector<WsMessage> answers;
  for (const BlockOrder& order : orders) {
    switch (order.action) {
      case BlockAction::UploadKind1:
      case BlockAction::UploadKind0:
        if (auto answer = upload_answer(
                app, order, order.action == BlockAction::UploadKind1 ? UploadKind::Kind1 : UploadKind::Kind0)) {
          answers.push_back(std::move(*answer));
        }
        break;
      case BlockAction::Ack:
      case BlockAction::AckOther:
        answers.push_back(sync_answer(app, ServerRequest{ServerRequest::BlockAck{AckKind::Kind0, order.block_id}}));
        break;
      case BlockAction::Drop:
        drop_block(app, order.block_id, report);
        break;
    }
  }
  return answers;
}

boost::asio::awaitable<void> handle_block_data(App& app, std::uint16_t request_id, ServerResponse::BlockData data) {
  if (request_id == kIgnoredBlockDataRequestId) co_return;
  App* target = &app;
  std::optional<std::string> failure = co_await run_blocking([target, &data] { return store_pushed_block(*target, data); });
  if (failure) fmt::print(stderr, "{}\n", *failure);
}

boost::asio::awaitable<void> handle_block_requests(App& app, std::vector<BlockOrder> orders, WsClientState& state) {
  App* target = &app;
  std::vector<std::string> report;
  std::vector<WsMessage> answers =
      co_await run_blocking([target, &orders, &report] { return carry_out_block_orders(*target, orders, report); });
  for (const std::string& line : report) fmt::print(stderr, "{}\n", line);
  state.send_bytes(encode_ws_messages(answers));
}

}  // namespace quorvel
