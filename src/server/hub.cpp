#include "server/hub.hpp"

#include <utility>

#include "protocol/subprotocol.hpp"
#include "server/address.hpp"
#include "server/limits.hpp"
#include "server/log.hpp"

namespace quorvel::server {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding, strictly: every other form is refused.
std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        values[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;
      values[k] = base64_value(c);
      if (values[k] < 0) return std::nullopt;
    }
    const std::uint32_t group = static_cast<std::uint32_t>(values[0]) << 18 |
                                static_cast<std::uint32_t>(values[1]) << 12 |
                                static_cast<std::uint32_t>(values[2]) << 6 | static_cast<std::uint32_t>(values[3]);
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

// The message count at the head of a client frame, or nothing when the
// frame does not start with a whole varint.
std::optional<std::uint64_t> frame_message_count(ByteView frame) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < frame.size() && i < 10; ++i) {
    value |= static_cast<std::uint64_t>(frame[i] & 0x7f) << (7 * i);
    if ((frame[i] & 0x80) == 0) return value;
  }
  return std::nullopt;
}

ServerResponse flag_status(bool flag) { return ServerResponse{ServerResponse::FlagStatus{flag}}; }

template <class Alternative, class Variant>
std::uint32_t kind_index() {
  static const auto index = static_cast<std::uint32_t>(Variant{Alternative{}}.value.index());
  return index;
}

// A frame of exactly one RelayToDevice request, read as decode_client_frame
// reads it: the addressed device, and the payload where it lies in the frame.
struct RelayInFrame {
  std::uint64_t device_id = 0;
  ByteView payload;
};

std::optional<RelayInFrame> single_relay(ByteView frame) {
  Reader r(frame);
  try {
    if (r.count() != 1) return std::nullopt;
    if (r.variant(std::variant_size_v<decltype(WsMessage::value)>) != kind_index<WsMessage::Request, WsMessage>()) {
      return std::nullopt;
    }
    (void)r.u16();  // the request id: a relay is never answered
    (void)r.read<std::vector<std::uint32_t>>();
    if (r.variant(std::variant_size_v<decltype(ServerRequest::value)>) !=
        kind_index<ServerRequest::RelayToDevice, ServerRequest>()) {
      return std::nullopt;
    }
    RelayInFrame relay;
    relay.device_id = r.u64();
    relay.payload = r.raw(r.count());
    return relay;
  } catch (const DecodeFailure&) {
    // The whole decoder says why, or reads what this does not know.
    return std::nullopt;
  }
}

// The Relay frame for a payload, which is copied once, straight into it.
Bytes relay_frame(std::uint64_t sender_id, ByteView payload) {
  Writer head;
  head.variant(kind_index<WsMessage::Relay, WsMessage>());
  head.put(SenderKind::Device, sender_id);
  head.count(payload.size());
  Bytes frame = head.take();
  frame.reserve(frame.size() + payload.size());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace

std::optional<Bytes> token_from_subprotocol(std::string_view value) {
  auto decoded = percent_decode(value);
  if (!decoded || !decoded->starts_with(kSubprotocolPrefix)) return std::nullopt;
  return base64_decode(std::string_view(*decoded).substr(kSubprotocolPrefix.size()));
}

Hub::Hub(Model& model, SteadyClock clock, DatabaseWriter* writer)
    : model_(model), clock_(std::move(clock)), inline_writer_(model), writer_(writer != nullptr ? *writer : inline_writer_) {}

std::optional<Admission> Hub::admit(std::span<const std::string> offered) {
  for (const std::string& value : offered) {
    auto token = token_from_subprotocol(value);
    if (!token || token->empty()) continue;
    auto device = model_.device_for_token(*token);
    if (!device) {
      log_event("database error while checking a token: {}", device.error().message);
      return std::nullopt;
    }
    if (!*device) continue;
    auto account = model_.account((*device)->account_id);
    if (!account || !*account) return std::nullopt;
    return Admission{std::move(**device), std::move(**account), value};
  }
  return std::nullopt;
}

std::expected<SessionId, std::string> Hub::attach(const Admission& admission, std::string remote,
                                                  std::shared_ptr<Connection> connection) {
  const std::uint64_t device_id = admission.device.id;
  std::size_t of_account = 0;
  for (const auto& [device, session] : by_device_) {
    if (device != device_id && sessions_.at(session).account.id == admission.account.id) ++of_account;
  }
  if (of_account >= kMaxConnectionsPerAccount) {
    return std::unexpected(fmt::format("the account has {} connections already", of_account));
  }
  if (auto older = by_device_.find(device_id); older != by_device_.end()) {
    Session& replaced = sessions_.at(older->second);
    log_event("device {} remote {}: replaced by a newer connection from {}", device_id, replaced.remote, remote);
    replaced.connection->close();
    by_device_.erase(older);
  }
  const SessionId id = next_session_++;
  const SteadyTime now = clock_();
  Session session{id, device_id, admission.account, admission.device.descriptor, std::move(remote), std::move(connection),
                  DeviceStatus::Status1, now, now, {}, {}, 0, false, false, false};
  sessions_.emplace(id, std::move(session));
  by_device_[device_id] = id;
  auto budget = budgets_.try_emplace(
      admission.account.id, AccountBudget{TokenBucket(kAccountWriteBurst, per_second(kAccountWritesPerSecond), now),
                                          TokenBucket(kAccountWriteKiBBurst, per_second(kAccountWriteKiBPerSecond), now),
                                          0});
  ++budget.first->second.sessions;
  return id;
}

void Hub::detach(SessionId id) {
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return;
  auto current = by_device_.find(found->second.device_id);
  if (current != by_device_.end() && current->second == id) by_device_.erase(current);
  if (auto budget = budgets_.find(found->second.account.id);
      budget != budgets_.end() && --budget->second.sessions == 0) {
    budgets_.erase(budget);
  }
  sessions_.erase(found);
}

Hub::Session* Hub::current(std::uint64_t device_id) {
  auto found = by_device_.find(device_id);
  return found == by_device_.end() ? nullptr : &sessions_.at(found->second);
}

void Hub::send(Session& session, const WsMessage& message) {
  session.last_sent = clock_();
  session.connection->send(encode_server_frame(message));
}

void Hub::respond(Session& session, std::uint16_t request_id, ServerResponse response) {
  send(session, WsMessage{ResponseEnvelope{request_id, std::move(response)}});
}

std::optional<FrameCost> Hub::on_frame(SessionId id, ByteView frame) {
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return std::nullopt;
  Session& session = found->second;
  session.last_received = clock_();
  if (auto count = frame_message_count(frame); count && *count > kMaxMessagesPerFrame) {
    log_event("device {} remote {}: closing: a frame of {} messages", session.device_id, session.remote, *count);
    return std::nullopt;
  }
  // The frame the relay path carries is relayed from where it lies, never
  // decoded into messages of its own.
  if (const auto relay_request = single_relay(frame)) {
    FrameCost cost{0, 1, {}};
    if (current(session.device_id) == &session) {
      if (auto backed_up = relay(session, relay_request->device_id, relay_request->payload)) {
        cost.backed_up.push_back(std::move(backed_up));
      }
    }
    return cost;
  }
  auto messages = decode_client_frame(frame);
  if (!messages) {
    log_event("device {} remote {}: closing: a frame of {} bytes does not decode", session.device_id, session.remote,
              frame.size());
    return std::nullopt;
  }
  FrameCost cost;
  std::uint64_t writes = 0;
  std::uint64_t written_bytes = 0;
  for (const WsMessage& message : *messages) {
    const auto* request = std::get_if<WsMessage::Request>(&message.value);
    if (request != nullptr && std::holds_alternative<ServerRequest::RelayToDevice>(request->request.value)) {
      ++cost.relays;
    } else {
      ++cost.messages;
    }
    if (request == nullptr) continue;
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, ServerRequest::UploadBlock>) {
            ++writes;
            written_bytes += value.content.size();
          } else if constexpr (std::is_same_v<T, ServerRequest::BlockAck> ||
                               std::is_same_v<T, ServerRequest::GrantAccess> ||
                               std::is_same_v<T, ServerRequest::RevokeAccess>) {
            ++writes;
          }
        },
        request->request.value);
  }
  // The account's devices share one write budget: each within its own
  // limits, together they still cannot take the database.
  if (writes > 0) {
    if (auto budget = budgets_.find(session.account.id); budget != budgets_.end()) {
      const SteadyTime now = clock_();
      cost.account_wait = std::max(budget->second.writes.take(now, writes),
                                   budget->second.write_kibibytes.take(now, (written_bytes + 1023) / 1024));
    }
  }
  // A replaced connection is on its way out: what it still says is not acted on.
  if (current(session.device_id) != &session) return cost;
  session.pending = std::move(*messages);
  session.next = 0;
  advance(session);
  cost.backed_up = std::exchange(backed_up_, {});
  if (session.writing) {
    session.busy = true;
    cost.busy = true;
  }
  return cost;
}

void Hub::advance(Session& session) {
  session.advancing = true;
  while (!session.writing && session.next < session.pending.size()) {
    // A sign-out or a replacement may have ended this session meanwhile.
    if (current(session.device_id) != &session) {
      session.next = session.pending.size();
      break;
    }
    WsMessage& message = session.pending[session.next++];
    if (std::holds_alternative<WsMessage::Ping>(message.value)) {
      send(session, WsMessage{WsMessage::Pong{}});
    } else if (auto* request = std::get_if<WsMessage::Request>(&message.value)) {
      handle_request(session, *request);
    }
    // Pong needs nothing; a Response or Relay from a device has no meaning here.
  }
  session.advancing = false;
  if (session.writing) return;
  session.pending.clear();
  session.next = 0;
  if (session.busy) {
    session.busy = false;
    session.connection->resume();
  }
}

void Hub::write(Session& session, DatabaseWriter::Work work, std::function<void(Session&, bool)> then, std::size_t bytes) {
  session.writing = true;
  const SessionId id = session.id;
  writer_.submit(
      std::move(work),
      [this, id, then = std::move(then)](bool committed) {
        auto found = sessions_.find(id);
        if (found == sessions_.end()) return;  // the connection has ended
        Session& waiting = found->second;
        waiting.writing = false;
        then(waiting, committed);
        // Without a thread the writer is done before submit returns, and
        // the loop that gave it the work goes on by itself.
        if (!waiting.advancing) {
          advance(waiting);
          // Relays handled after a write do not hold the sender back.
          backed_up_.clear();
        }
      },
      bytes);
}

void Hub::handle_request(Session& session, RequestEnvelope& envelope) {
  const std::uint16_t request_id = envelope.request_id;
  const auto database_error = [](Session& on, const ModelError& error) {
    log_event("device {} remote {}: database error: {}", on.device_id, on.remote, error.message);
  };
  const auto not_committed = [](Session& on) {
    log_event("device {} remote {}: database error: the change was not committed", on.device_id, on.remote);
  };
  const std::int64_t account_id = session.account.id;
  const std::uint64_t device_id = session.device_id;
  std::visit(
      [&](auto& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, ServerRequest::GetAccountInfo>) {
          auto grants = model_.grants_of(session.account.id);
          if (!grants) return database_error(session, grants.error());
          AccountInfo info;
          info.email = session.account.email;
          for (GrantRow& grant : *grants) info.access_grants.push_back(AccessGrant{grant.id, std::move(grant.email)});
          respond(session, request_id, ServerResponse{std::move(info)});
        } else if constexpr (std::is_same_v<T, ServerRequest::ListDevices>) {
          send_devices(session, request_id);
        } else if constexpr (std::is_same_v<T, ServerRequest::SetDeviceStatus>) {
          const bool became_available =
              request.status == DeviceStatus::Available && session.status != DeviceStatus::Available;
          session.status = request.status;
          if (became_available) {
            log_event("device {} remote {}: available", session.device_id, session.remote);
            announce_available(session);
          }
        } else if constexpr (std::is_same_v<T, ServerRequest::RelayToDevice>) {
          if (auto backed_up = relay(session, request.device_id, request.payload)) {
            backed_up_.push_back(std::move(backed_up));
          }
        } else if constexpr (std::is_same_v<T, ServerRequest::GrantAccess>) {
          // A grant names an address as sign-in takes it, in its canonical form.
          std::optional<EmailAddress> email;
          if (request.email) {
            auto checked = canonical_address(*request.email);
            if (!checked) {
              log_event("device {} remote {}: grant refused: not an address this server takes ({})",
                        session.device_id, session.remote, checked.error());
              return respond(session, request_id, flag_status(false));
            }
            email = std::move(*checked);
          }
          auto change = std::make_shared<ModelResult<GrantChange>>(GrantChange::AlreadyThere);
          write(
              session, [change, account_id, email](Model& model) { *change = model.add_grant(account_id, email); },
              [=, this](Session& on, bool committed) {
                if (!committed) return not_committed(on);
                if (!*change) return database_error(on, change->error());
                if (**change == GrantChange::TooMany) {
                  log_event("device {} remote {}: grant refused: the account has {} grants", on.device_id, on.remote,
                            kMaxGrantsPerAccount);
                } else if (**change == GrantChange::Added) {
                  log_event("device {} remote {}: access granted to {}", on.device_id, on.remote,
                            email ? to_string(*email) : std::string("<no-email>"));
                }
                respond(on, request_id, flag_status(**change == GrantChange::Added));
              });
        } else if constexpr (std::is_same_v<T, ServerRequest::RevokeAccess>) {
          auto removed = std::make_shared<ModelResult<bool>>(false);
          const std::uint64_t grant_id = request.grant_id;
          write(
              session, [removed, account_id, grant_id](Model& model) { *removed = model.revoke_grant(account_id, grant_id); },
              [=, this](Session& on, bool committed) {
                if (!committed) return not_committed(on);
                if (!*removed) return database_error(on, removed->error());
                if (**removed) log_event("device {} remote {}: grant {} revoked", on.device_id, on.remote, grant_id);
                respond(on, request_id, flag_status(**removed));
              });
        } else if constexpr (std::is_same_v<T, ServerRequest::UploadBlock>) {
          const std::uint32_t block_id = request.block_id;
          const std::size_t size = request.content.size();
          auto stored = std::make_shared<ModelResult<BlockStore>>(BlockStore::Stored);
          auto upload = std::make_shared<ServerRequest::UploadBlock>(std::move(request));
          write(
              session,
              [stored, upload, account_id, device_id](Model& model) {
                *stored = model.store_block(account_id, device_id, *upload);
                // The content is not needed beyond the commit.
                Bytes().swap(upload->content);
              },
              [=](Session& on, bool committed) {
                if (!committed) return not_committed(on);
                if (!*stored) return database_error(on, stored->error());
                if (**stored == BlockStore::OverLimit) {
                  log_event(
                      "device {} remote {}: block {} of {} bytes not stored: the account's blocks are at their limit",
                      on.device_id, on.remote, block_id, size);
                } else {
                  log_event("device {} remote {}: block {} stored ({} bytes)", on.device_id, on.remote, block_id, size);
                }
              },
              size);
        } else if constexpr (std::is_same_v<T, ServerRequest::BlockAck>) {
          auto acked = std::make_shared<ModelResult<void>>();
          const ServerRequest::BlockAck ack = request;
          write(
              session, [acked, ack, account_id, device_id](Model& model) { *acked = model.ack_block(account_id, device_id, ack); },
              [=](Session& on, bool committed) {
                if (!committed) return not_committed(on);
                if (!*acked) return database_error(on, acked->error());
                log_event("device {} remote {}: block {} acknowledged", on.device_id, on.remote, ack.block_id);
              });
        } else {
          // Kinds the program never sends over the socket: nothing to do.
          log_event("device {} remote {}: ignored a {} request", session.device_id, session.remote,
                    ServerRequest::kind_names[envelope.request.value.index()]);
        }
      },
      envelope.request.value);
}

void Hub::send_devices(Session& session, std::uint16_t request_id) {
  auto devices = model_.devices_of(session.account.id);
  if (!devices) {
    log_event("device {} remote {}: database error: {}", session.device_id, session.remote, devices.error().message);
    return;
  }
  ServerResponse::Devices list;
  for (DeviceRow& device : *devices) {
    // The asking device is left out: it would only offer a connection to itself.
    if (device.id == session.device_id || device.signed_out) continue;
    DeviceStatus status = DeviceStatus::Status0;
    if (const Session* live = current(device.id)) status = live->status;
    list.devices.push_back(DeviceRecord{device.id, "", "", std::move(device.descriptor), status});
  }
  respond(session, request_id, ServerResponse{std::move(list)});
}

void Hub::announce_available(const Session& newcomer) {
  // The devices already there offer to the newcomer, and the newcomer waits
  // for their offers: were both sides told, both would offer at once and
  // each would drop its own offer to answer the other's.
  for (auto& [device, id] : by_device_) {
    Session& other = sessions_.at(id);
    if (&other == &newcomer || other.account.id != newcomer.account.id) continue;
    if (other.status == DeviceStatus::Available) send_devices(other, 0);
  }
}

std::optional<bool> Hub::relay_allowed_to(Session& sender, std::int64_t target_account_id) {
  if (sender.account.id == target_account_id) return true;
  const std::uint64_t generation = model_.grants_generation();
  if (auto kept = sender.relay_grants.find(target_account_id);
      kept != sender.relay_grants.end() && kept->second.generation == generation) {
    return kept->second.allowed;
  }
  auto allowed = relay_allowed(model_, sender.account, target_account_id);
  if (!allowed) {
    log_event("device {} remote {}: database error: {}", sender.device_id, sender.remote, allowed.error().message);
    return std::nullopt;
  }
  // A device that sends to ever new accounts keeps only the latest few answers.
  if (sender.relay_grants.size() >= kMaxKeptRelayGrants) sender.relay_grants.clear();
  sender.relay_grants[target_account_id] = Session::RelayGrant{generation, *allowed};
  return *allowed;
}

std::shared_ptr<Connection> Hub::relay(Session& sender, std::uint64_t device_id, ByteView payload) {
  Session* target = current(device_id);
  if (target == nullptr) {
    log_event("device {} remote {}: relay to device {} dropped: not connected", sender.device_id, sender.remote,
              device_id);
    return nullptr;
  }
  const auto allowed = relay_allowed_to(sender, target->account.id);
  if (!allowed) return nullptr;
  if (!*allowed) {
    log_event("device {} remote {}: relay to device {} dropped: its account has not granted access",
              sender.device_id, sender.remote, device_id);
    return nullptr;
  }
  // The sender's id comes from its authenticated connection, never from the
  // request: devices rely on it to tell who speaks.
  target->last_sent = clock_();
  target->connection->send_relayed(relay_frame(sender.device_id, payload));
  return target->connection->backed_up() ? target->connection : nullptr;
}

void Hub::tick() {
  const SteadyTime now = clock_();
  std::vector<Session*> silent;
  for (auto& [id, session] : sessions_) {
    if (now - session.last_received > kIdleTimeLimit) {
      silent.push_back(&session);
    } else if (now - session.last_sent > kServerPingAfter) {
      send(session, WsMessage{WsMessage::Ping{}});
    }
  }
  for (Session* session : silent) {
    log_event("device {} remote {}: closing: nothing received for {} s", session->device_id, session->remote,
              kIdleTimeLimit.count());
    // Stop counting it at once; its end arrives through detach.
    session->last_received = now;
    session->connection->close();
  }
}

bool Hub::sign_out(std::uint64_t device_id) {
  Session* session = current(device_id);
  if (session == nullptr) return false;
  log_event("device {} remote {}: signed out by the admin", device_id, session->remote);
  respond(*session, 0, ServerResponse{ServerResponse::AccountTokenUpdate{TokenUpdate{TokenUpdate::SignOut{}}}});
  session->connection->close();
  by_device_.erase(device_id);
  return true;
}

bool Hub::request_block(std::uint64_t device_id, std::uint32_t block_id, BlockAction action) {
  Session* session = current(device_id);
  if (session == nullptr) return false;
  log_event("device {} remote {}: asked for block {} (action {})", device_id, session->remote, block_id,
            static_cast<int>(action));
  respond(*session, 0, ServerResponse{ServerResponse::BlockRequests{{BlockOrder{block_id, action}}}});
  return true;
}

std::expected<void, std::string> Hub::push_block(std::uint64_t device_id, std::uint32_t block_id) {
  Session* session = current(device_id);
  if (session == nullptr) return std::unexpected(fmt::format("device {} is not connected", device_id));
  auto block = model_.block(session->account.id, block_id);
  if (!block) return std::unexpected("database error: " + block.error().message);
  if (!*block) return std::unexpected(fmt::format("no block {} is stored for the account of device {}", block_id, device_id));
  log_event("device {} remote {}: block {} pushed ({} bytes)", device_id, session->remote, block_id,
            (*block)->content.size());
  respond(*session, 0,
          ServerResponse{ServerResponse::BlockData{block_id, (*block)->reserved_model, (*block)->last_modified_date,
                                                   std::move((*block)->content)}});
  return {};
}

std::map<std::uint64_t, LiveStatus> Hub::statuses() const {
  std::map<std::uint64_t, LiveStatus> out;
  for (const auto& [device, id] : by_device_) {
    out[device] = sessions_.at(id).status == DeviceStatus::Available ? LiveStatus::Available : LiveStatus::Connected;
  }
  return out;
}

}  // namespace quorvel::server
