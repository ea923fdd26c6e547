#include "app/manager/wrtc/response_handler.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "app/manager/wrtc/preview_import.hpp"
#include "db/media_statements.hpp"
#include "db/pdb.hpp"
#include "db/sync.hpp"
#include "imports/create.hpp"
#include "platform/linux/runtime.hpp"
#include "storage/device_pairing.hpp"
#include "unit/storage/storage_fixture.hpp"
#include "unit/support/peer_device.hpp"

namespace quorvel {
namespace {

using testing::at;

using testing::kPeer;
constexpr std::uint64_t kThirdDevice = 0xC0FFEE;

ShowPreview show_preview(std::uint32_t row, bool with_poster = true) {
  ShowPreview show;
  show.content_id = make_content_id(300, row);
  show.mime_type = MimeType::Mp4;
  show.resolution = {1280, 720};
  show.metadata = MovieMetadata{Movie{"Film " + std::to_string(row), ReleaseDate::Year{2020}, 90}};
  if (with_poster) show.poster = PreviewImage{make_content_id(2, 100 + row), MimeType::Jpeg, ImageOrientation::Rotate90CW};
  return show;
}

TrackPreview track_preview(std::uint32_t row, bool with_artwork = true) {
  TrackPreview track;
  track.content_id = make_content_id(200, row);
  if (with_artwork) track.artwork = PreviewImage{make_content_id(2, 200 + row), MimeType::Png, ImageOrientation::Vertical};
  track.track_title = "Song " + std::to_string(row);
  track.album_title = "Album";
  track.artist_name = "Artist";
  track.duration = Duration{180, 0};
  track.track_number = static_cast<std::uint16_t>(row);
  track.disc_number = 1;
  track.release_year = 2001;
  track.album_disc_to_track_count_map = std::map<std::uint16_t, std::uint16_t>{{1, 10}};
  return track;
}

// Time that moves only when the request sleeps.
PeerRequestEnvironment instant_environment() {
  auto now = std::make_shared<PeerRequestClock::time_point>();
  return PeerRequestEnvironment{[now] { return *now; },
                                [now](PeerRequestClock::duration d) -> boost::asio::awaitable<void> {
                                  *now += d;
                                  co_return;
                                },
                                [] { return 0.5; }};
}

class ResponseHandlerTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_TRUE(start_storage(opened_));
    app_ = std::make_unique<App>(opened_.catalogue, "fingerprint", std::nullopt);
    // The other device answers the date request at once, echoing the date,
    // as the dispatch of an incoming Response would hand it on.
    app_->set_peer_message_sender([this](std::uint64_t peer, const PeerMessage& message) {
      std::lock_guard lock(sent_mutex_);
      sent_.push_back({peer, message});
      const auto* request = std::get_if<PeerMessage::Request>(&message.value);
      if (!answering_ || request == nullptr) return false;
      const auto* set = std::get_if<PeerRequest::SetListPreviewsAvailableLastSyncDate>(&request->request.value);
      if (set == nullptr) return false;
      if (app_->take_pending_peer_request(peer, request->request_id)) {
        app_->store_awaited_response(
            request->request_id,
            PeerResponse{PeerResponse::SetListPreviewsAvailableLastSyncDate{set->last_sync_date}});
      }
      return false;
    });
  }

  void respond(PeerResponse response, std::uint16_t id = 1) {
    runtime_.block_on(handle_peer_response(*app_, registry_, kPeer, id, std::move(response)));
  }
  void offer(std::vector<MediaPreview> previews) {
    respond(PeerResponse{PeerResponse::ListPreviewsAvailable{at("2020-01-01T00:00:00Z"), std::move(previews)}});
  }

  std::size_t count(std::string_view table) {
    return execute_fixed_statement(db, fmt::format("SELECT count(*) FROM {};", table)).at(0).at(0).as_id().value();
  }
  // The content ids that this device references from `peer`.
  std::multiset<ContentId> references_to(std::uint64_t peer) {
    std::multiset<ContentId> ids;
    for (const Block& block : select_blocks(db, BlockFilter::RemoteReferences)) {
      auto reference = decode_compact<PeerRemoteRef>(block.inline_content.value());
      if (reference && reference->peer_device_id == peer) ids.insert(reference->peer_content_id);
    }
    return ids;
  }
  std::vector<PeerRequest> date_requests() {
    std::lock_guard lock(sent_mutex_);
    std::vector<PeerRequest> requests;
    for (const auto& [peer, message] : sent_) {
      EXPECT_EQ(peer, kPeer);
      if (const auto* request = std::get_if<PeerMessage::Request>(&message.value)) requests.push_back(request->request);
    }
    return requests;
  }
  std::optional<DevicePairing> pairing() { return get_device_pairing(db, kPeer).value(); }

  Runtime runtime_{2};
  WrtcManager registry_;
  std::unique_ptr<App> app_;
  std::mutex sent_mutex_;
  std::vector<std::pair<std::uint64_t, PeerMessage>> sent_;
  bool answering_ = true;
};

TEST_F(ResponseHandlerTest, AnImportCreatesRemoteItemsAndRecordsTheEchoedDate) {
  const DateTime before = DateTime::now();
  offer({show_preview(1), track_preview(7), track_preview(8, false), show_preview(1), show_preview(2, false)});

  // One show (the one offered twice, once; the one without poster is
  // refused), two tracks of one album.
  EXPECT_EQ(count("shows"), 1u);
  EXPECT_EQ(count("music_tracks"), 2u);
  EXPECT_EQ(count("music_albums"), 1u);
  EXPECT_EQ(references_to(kPeer),
            (std::multiset<ContentId>{make_content_id(300, 1), make_content_id(2, 101), make_content_id(200, 7),
                                      make_content_id(2, 207), make_content_id(200, 8)}));
  auto show = select_shows(db, ShowQuery::All{}).at(0);
  EXPECT_EQ(show.show_title, "Film 1");
  EXPECT_EQ(image_by_id(db, show.poster_img_id)->orientation, ImageOrientation::Rotate90CW);

  auto requests = date_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = std::get<PeerRequest::SetListPreviewsAvailableLastSyncDate>(requests[0].value);
  ASSERT_TRUE(sent.last_sync_date);
  EXPECT_GE(*sent.last_sync_date, before);
  EXPECT_EQ(pairing(), (DevicePairing{kPeer, sent.last_sync_date}));
  EXPECT_EQ(app_->pending_peer_request_count(), 0u);
}

TEST_F(ResponseHandlerTest, TheSameListAgainCreatesNothingButStillWritesAndAsks) {
  std::vector<MediaPreview> previews{show_preview(1), track_preview(7)};
  offer(previews);
  const std::size_t blocks = select_blocks(db, BlockFilter::All).size();
  ASSERT_EQ(count("shows") + count("music_tracks"), 2u);

  std::filesystem::remove(file_path(0));
  offer(previews);
  EXPECT_EQ(select_blocks(db, BlockFilter::All).size(), blocks);
  EXPECT_EQ(count("shows") + count("music_tracks"), 2u);
  EXPECT_TRUE(file_exists(0)) << "the head file is written again";
  EXPECT_EQ(date_requests().size(), 2u);
}

TEST_F(ResponseHandlerTest, ReferencesFromAThirdDeviceDoNotCount) {
  ShowBuildOptions options = std::get<ShowBuildOptions>(remote_item_options(show_preview(1), kThirdDevice));
  ASSERT_TRUE(create_show(options, db));
  offer({show_preview(1)});
  EXPECT_EQ(count("shows"), 2u);
  EXPECT_EQ(references_to(kPeer).count(make_content_id(300, 1)), 1u);
}

TEST_F(ResponseHandlerTest, WithoutAnAnswerThePairingKeepsNoDate) {
  answering_ = false;
  runtime_.block_on(import_peer_previews(*app_, kPeer, {track_preview(7)}, instant_environment()));
  EXPECT_EQ(count("music_tracks"), 1u);
  EXPECT_EQ(pairing(), (DevicePairing{kPeer, std::nullopt}));
  EXPECT_EQ(date_requests().size(), 1u);
  EXPECT_EQ(app_->pending_peer_request_count(), 0u);
}

TEST_F(ResponseHandlerTest, RemoteOptionsCarryThePreviewsFields) {
  auto track = std::get<TrackCreateOptions>(remote_item_options(track_preview(7), kPeer));
  EXPECT_EQ(track.audio_file, (AnyFileHandle{AnyFileHandle::RemoteBlock{PeerRemoteRef{kPeer, make_content_id(200, 7)}}}));
  ASSERT_TRUE(track.artwork_file);
  EXPECT_EQ(track.artwork_file->any_file_handle,
            (AnyFileHandle{AnyFileHandle::RemoteBlock{PeerRemoteRef{kPeer, make_content_id(2, 207)}}}));
  EXPECT_EQ(track.track_number, 7);
  EXPECT_EQ(track.album_disc_to_track_count_map, (std::map<std::uint16_t, std::uint16_t>{{1, 10}}));
  EXPECT_FALSE(std::get<TrackCreateOptions>(remote_item_options(track_preview(7, false), kPeer)).artwork_file);
  EXPECT_FALSE(
      std::get<ShowBuildOptions>(remote_item_options(show_preview(1, false), kPeer)).thumbnail_image_handle);
}

TEST_F(ResponseHandlerTest, AnswersAreStoredOnlyForAWaitingRequest) {
  const PeerResponse connected{PeerResponse::TerminalConnected{5}};
  respond(connected, 3);
  EXPECT_FALSE(app_->awaits_peer_response(3)) << "a waiter that gave up is not brought back";

  app_->await_peer_response(4);
  respond(connected, 4);
  EXPECT_EQ(app_->take_awaited_response(4), connected);

  // Kinds this program never asks for are dropped even under a waiting id.
  app_->await_peer_response(6);
  respond(PeerResponse{PeerResponse::VideoSegment{1, SegmentResult{}}}, 6);
  respond(PeerResponse{PeerResponse::LLMSendMessage{}}, 6);
  EXPECT_EQ(app_->take_awaited_response(6), std::nullopt);
  app_->forget_awaited_response(6);
}

TEST_F(ResponseHandlerTest, AFailedHandshakeEndsTheConnection) {
  PlatformWrtcConnection platform;
  platform.peer_binding = std::make_shared<PeerBinding>(kPeer);
  registry_.register_connection(kPeer, std::make_shared<WrtcConnection>(std::move(platform),
                                                                        WrtcConnectionState::Initiating));
  respond(PeerResponse{PeerResponse::WrtcHandshakeFailed{}});
  EXPECT_EQ(registry_.find_connection(kPeer), nullptr);
}

}  // namespace
}  // namespace quorvel
