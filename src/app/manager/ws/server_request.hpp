#pragma once
// Sending one request to the server over the signalling connection, and the
// question for the device list whose answer only refreshes the list.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"
#include "app/manager/ws/ws_client_state.hpp"
#include "protocol/ws_message.hpp"

namespace quorvel {

// The frame of one Request under `request_id`.
Bytes encode_request_frame(std::uint16_t request_id, ServerRequest request);

// Gives `request` the next request id, stamps the time of sending and pushes
// it on the open connection. False when no connection is open: the request is
// dropped, though its id is used up and the time stamped all the same. Never
// waits for the network or an answer.
bool send_server_request(WsClientState& state, ServerRequest request);
bool send_server_request(ServerRequest request);

// Asking the server for the account's device list only to know it: a program
// that has just come back is told nothing (the devices already there are
// told of it and offer), so it holds no list until it asks. The answer to
// such a question refreshes the list and starts no connection, so that this
// side never offers while the others do.

// How long a decision that needs the list waits for it.
inline constexpr std::chrono::seconds kDeviceListWaitLimit{5};

// Whether `request_id` answers the question outstanding; the question is
// settled by it. Never true for 0, the id of the lists the server sends of
// its own accord.
bool take_device_list_answer(std::uint16_t request_id);

// Waits until the App holds a device list received at `since` or later,
// asking the server for one unless a question is on its way already; gives
// up after `limit`, or at once when no connection is open.
boost::asio::awaitable<void> await_device_list_since(App& app, DateTime since,
                                                     std::chrono::steady_clock::duration limit = kDeviceListWaitLimit);

}  // namespace quorvel
