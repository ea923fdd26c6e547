#include "app/manager/wrtc/request_handler.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "db/pdb.hpp"
#include "db/sync.hpp"
#include "platform/linux/runtime.hpp"
#include "storage/device_pairing.hpp"
#include "unit/storage/storage_fixture.hpp"
#include "unit/support/peer_device.hpp"

namespace quorvel {

inline void PrintTo(const PeerResponse& v, std::ostream* out) { *out << debug_string(v); }

namespace {

using testing::at;

using testing::kPeer;

class RequestHandlerTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_TRUE(start_storage(opened_));
    app_ = std::make_unique<App>(opened_.catalogue, "fingerprint", std::nullopt);
  }

  std::optional<PeerResponse> handle(PeerRequest request, std::uint64_t peer = kPeer) {
    return runtime_.block_on(handle_peer_request(*app_, registry_, peer, 9, std::move(request), false));
  }

  static PeerRequest list() { return PeerRequest{PeerRequest::ListPreviewsAvailable{}}; }
  static PeerRequest set(std::optional<DateTime> date) {
    return PeerRequest{PeerRequest::SetListPreviewsAvailableLastSyncDate{date}};
  }
  static PeerResponse listed(std::optional<DateTime> date, std::vector<MediaPreview> previews = {}) {
    return PeerResponse{PeerResponse::ListPreviewsAvailable{date, std::move(previews)}};
  }
  static PeerResponse was_set(std::optional<DateTime> date) {
    return PeerResponse{PeerResponse::SetListPreviewsAvailableLastSyncDate{date}};
  }

  Runtime runtime_{2};
  WrtcManager registry_;
  std::unique_ptr<App> app_;
};

TEST_F(RequestHandlerTest, ListingGivesThePairingsDateAndCreatesNoPairing) {
  EXPECT_EQ(handle(list()), listed(std::nullopt));
  auto pairings = list_device_pairings(db);
  ASSERT_TRUE(pairings);
  EXPECT_TRUE(pairings->empty());

  TrackPreview track;
  track.content_id = make_content_id(200, 3);
  track.track_title = "Song";
  ShowPreview show;
  show.content_id = make_content_id(300, 1);
  app_->media_library.preview_list.append(track);
  app_->media_library.preview_list.append(show);
  EXPECT_EQ(handle(list()), listed(std::nullopt, {track, show}));
}

TEST_F(RequestHandlerTest, SetDatesAreListedReplacedAndCleared) {
  const DateTime first = at("2026-03-04T05:06:07Z");
  const DateTime second = at("2026-05-06T07:08:09Z");
  EXPECT_EQ(handle(set(first)), was_set(first));
  EXPECT_EQ(handle(list()), listed(first));
  EXPECT_EQ(handle(list(), kPeer + 1), listed(std::nullopt)) << "another device has no pairing";
  EXPECT_EQ(handle(set(second)), was_set(second));
  EXPECT_EQ(handle(list()), listed(second));
  EXPECT_EQ(handle(set(std::nullopt)), was_set(std::nullopt));
  EXPECT_EQ(handle(list()), listed(std::nullopt));

  auto pairings = list_device_pairings(db);
  ASSERT_TRUE(pairings);
  EXPECT_EQ(*pairings, (DevicePairingMap{{kPeer, DevicePairing{kPeer, std::nullopt}}}));
  // The head file lists the pairing's blocks.
  auto head = read_head_block_index();
  ASSERT_TRUE(head && *head);
}

TEST_F(RequestHandlerTest, ConcurrentSetsOfOneDeviceLeaveOnePairing) {
  std::vector<DateTime> dates;
  for (int i = 0; i < 8; ++i) dates.push_back(at(fmt::format("2026-01-0{}T00:00:00Z", i + 1)));
  std::vector<std::thread> senders;
  for (const DateTime& date : dates) {
    senders.emplace_back([this, date] { EXPECT_EQ(handle(set(date)), was_set(date)); });
  }
  for (auto& sender : senders) sender.join();
  auto pairings = list_device_pairings(db);
  ASSERT_TRUE(pairings);
  ASSERT_EQ(pairings->size(), 1u);
  auto stored = pairings->at(kPeer).last_sync_date;
  ASSERT_TRUE(stored);
  EXPECT_NE(std::find(dates.begin(), dates.end(), *stored), dates.end());
}

TEST_F(RequestHandlerTest, ResizeAndTheFailureFormsOfTheMediaKinds) {
  EXPECT_EQ(handle(PeerRequest{PeerRequest::TerminalResize{5, 80, 24}}),
            PeerResponse{PeerResponse::TerminalInput{std::nullopt}});
  // Kinds with a failure form answer with it; the others are not answered.
  auto video = handle(PeerRequest{PeerRequest::VideoSegment{make_content_id(200, 1), 42, 320, 240, 23, 0, 5}});
  EXPECT_EQ(video, (PeerResponse{PeerResponse::VideoSegment{42, SegmentResult{}}}));
  EXPECT_EQ(handle(PeerRequest{PeerRequest::AudioSegment{make_content_id(300, 1), 0.0, 5.0}}), std::nullopt);
  EXPECT_EQ(handle(PeerRequest{PeerRequest::ReadPreviewContent{make_content_id(300, 1)}}), std::nullopt);
}

}  // namespace
}  // namespace quorvel
