#include "app/manager/wrtc/preview_import.hpp"

#include <unordered_set>

#include "db/pdb.hpp"
#include "imports/create.hpp"
#include "app/manager/wrtc/task_limit.hpp"
#include "platform/linux/runtime.hpp"
#include "storage/block.hpp"
#include "storage/device_pairing.hpp"
#include "storage/settings.hpp"

namespace quorvel {

namespace {

AnyFileHandle remote(std::uint64_t peer_id, ContentId content_id) {
  return AnyFileHandle::RemoteBlock{PeerRemoteRef{peer_id, content_id}};
}

std::optional<ImageBuildOptions> remote_image(const std::optional<PreviewImage>& image, std::uint64_t peer_id) {
  if (!image) return std::nullopt;
  return ImageBuildOptions{image->mime_type, image->orientation, remote(peer_id, image->id)};
}

// The content ids that this device already references from `peer_id`. A
// reference that does not read as one is left out.
std::unordered_set<ContentId> known_remote_items(sqlite3* catalogue, std::uint64_t peer_id) {
  std::unordered_set<ContentId> known;
  for (const Block& block : select_blocks(catalogue, BlockFilter::RemoteReferences)) {
    if (!block.inline_content) continue;
    auto reference = decode_compact<PeerRemoteRef>(*block.inline_content);
    if (reference && reference->peer_device_id == peer_id) known.insert(reference->peer_content_id);
  }
  return known;
}

// Everything of an import up to the head file; false when nothing may be
// written any more (the account signed out), so that no date is asked for.
bool import_now(App& app, std::uint64_t peer_id, const std::vector<MediaPreview>& previews) {
  auto folder = app.lock_data_folder_for_writing();
  if (app.signed_out()) return false;
  sqlite3* catalogue = app.connection();
  {
    // The look-up and the addition as one step, against a concurrent
    // request of the same device.
    auto settings = lock_settings();
    auto pairing = get_device_pairing(catalogue, peer_id);
    if (pairing && !*pairing) (void)add_device_pairing(catalogue, DevicePairing{peer_id, std::nullopt});
  }

  import_previews_into_catalogue(catalogue, peer_id, previews);
  return true;
}

void record_sync_date(App& app, std::uint64_t peer_id, std::optional<DateTime> date) {
  auto folder = app.lock_data_folder_for_writing();
  if (app.signed_out()) return;
  // The pairing made at the start of the import can only be missing if the
  // map could not be read then; nothing is recorded in that case.
  (void)store_pairing_sync_date(app.connection(), peer_id, date, WhenUnpaired::Skip);
}

TaskLimit& import_turn() {
  static TaskLimit turn(1);
  return turn;
}

}  // namespace

void import_previews_into_catalogue(sqlite3* catalogue, std::uint64_t peer_id, const std::vector<MediaPreview>& previews) {
  // The new items' blocks, the lists that refer to them and the head that
  // names them are stored as one step: a kill leaves the catalogue as it was
  // before the import or as it is after it.
  BlockWriteScope writes;
  std::unordered_set<ContentId> known = known_remote_items(catalogue, peer_id);
  // Outside input: an id offered twice in one list is taken once.
  std::unordered_set<ContentId> taken;
  for (const MediaPreview& preview : previews) {
    const ContentId id = preview.content_id();
    if (known.contains(id) || !taken.insert(id).second) continue;
    auto options = remote_item_options(preview, peer_id);
    // A failed item is left out; the next one is still created.
    if (auto* show = std::get_if<ShowBuildOptions>(&options)) {
      (void)create_show(std::move(*show), catalogue);
    } else {
      (void)create_track(std::move(std::get<TrackCreateOptions>(options)), catalogue);
    }
  }

  (void)persist_all_music_tracks(catalogue);
  (void)persist_all_music_albums(catalogue);
  (void)persist_all_music_artists(catalogue);
  (void)persist_all_shows(catalogue);
  (void)persist_all_images(catalogue);
  (void)persist_all_videos(catalogue);
  (void)commit_block_writes(catalogue);
}

std::variant<ShowBuildOptions, TrackCreateOptions> remote_item_options(const MediaPreview& preview,
                                                                       std::uint64_t peer_id) {
  if (const auto* show = std::get_if<ShowPreview>(&preview.value)) {
    ShowBuildOptions options;
    options.mime_type = show->mime_type;
    options.resolution = show->resolution;
    options.metadata = show->metadata;
    options.thumbnail_image_handle = remote_image(show->poster, peer_id);
    options.any_file_handle = remote(peer_id, show->content_id);
    return options;
  }
  const auto& track = std::get<TrackPreview>(preview.value);
  TrackCreateOptions options;
  options.track_title = track.track_title;
  options.album_title = track.album_title;
  options.artist_name = track.artist_name;
  options.duration = track.duration;
  options.audio_file = remote(peer_id, track.content_id);
  options.artwork_file = remote_image(track.artwork, peer_id);
  options.track_number = track.track_number;
  options.disc_number = track.disc_number;
  options.release_year = track.release_year;
  options.album_disc_to_track_count_map = track.album_disc_to_track_count_map;
  return options;
}

boost::asio::awaitable<void> import_peer_previews(App& app, std::uint64_t peer_id, std::vector<MediaPreview> previews,
                                                  PeerRequestEnvironment environment) {
  App* target = &app;
  const std::vector<MediaPreview>* offered = &previews;
  {
    TaskLimit::Place turn = co_await import_turn().enter();
    const bool imported =
        co_await run_blocking([target, peer_id, offered] { return import_now(*target, peer_id, *offered); });
    if (!imported) co_return;
  }

  PeerRequest request{PeerRequest::SetListPreviewsAvailableLastSyncDate{DateTime::now()}};
  const PeerRequestClock::duration timeout = kPeerRequestTimeout;
  const unsigned further_attempts = kPeerRequestFurtherAttempts;
  std::optional<PeerResponse> answer = co_await request_peer_with_timeout(app, peer_id, std::move(request), timeout,
                                                                          further_attempts, std::move(environment));
  if (!answer) co_return;
  const auto* recorded = std::get_if<PeerResponse::SetListPreviewsAvailableLastSyncDate>(&answer->value);
  if (!recorded) co_return;
  const std::optional<DateTime> date = recorded->last_sync_date;
  co_await run_blocking([target, peer_id, date] { record_sync_date(*target, peer_id, date); });
}

boost::asio::awaitable<void> import_peer_previews(App& app, std::uint64_t peer_id,
                                                  std::vector<MediaPreview> previews) {
  return import_peer_previews(app, peer_id, std::move(previews), system_peer_request_environment());
}

}  // namespace quorvel
