#include "app/manager/ws/pairing_refresh.hpp"

#include "platform/linux/runtime.hpp"
#include "storage/settings.hpp"

namespace quorvel {

std::expected<void, StorageError> refresh_device_pairings_now(App& app) {
  auto folder = app.lock_data_folder_for_writing();
  if (app.signed_out()) return std::unexpected(StorageError{StorageErrorKind::SignedOut, "the account has signed out"});
  // Held across the check and the store, so that a pairing added by another
  // task in between is never overwritten with the empty map.
  auto settings = lock_settings();
  sqlite3* connection = app.connection();
  // A map that cannot be read just now is not replaced: storing over it
  // would drop every pairing it holds.
  auto stored = read_setting<DevicePairingMap>(connection, SettingKey::DevicePairings);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return {};
  return store_device_pairings(connection, DevicePairingMap{});
}

boost::asio::awaitable<void> refresh_device_pairings(App& app) {
  App* target = &app;
  (void)co_await run_blocking([target] { return refresh_device_pairings_now(*target); });
}

}  // namespace quorvel
