#pragma once
// Making sure that the device pairings exist as a setting.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"
#include "storage/block.hpp"

namespace quorvel {

// Stores an empty pairing map when none is stored; a stored map is never
// written back, so no pairing update made meanwhile is undone. Nothing is
// written once the account has signed out. Synchronous, for the blocking pool.
std::expected<void, StorageError> refresh_device_pairings_now(App& app);

// The same on the blocking pool; failures are not reported, the caller goes on.
boost::asio::awaitable<void> refresh_device_pairings(App& app);

}  // namespace quorvel
