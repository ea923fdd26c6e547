#include "app/manager/wrtc/media_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "db/sync.hpp"
#include "imports/create.hpp"
#include "platform/linux/runtime.hpp"
#include "unit/storage/storage_fixture.hpp"
#include "unit/support/media_tools.hpp"
#include "unit/support/stand_in_program.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::ScopedPath;
using testing::StandInProgram;
using testing::TempDir;
using namespace std::chrono_literals;

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

AnyFileHandle local(const std::string& path) {
  auto slash = path.rfind('/');
  return AnyFileHandle::System{ImportFileHandle{path, path.substr(slash + 1), true}};
}
AnyFileHandle remote(ContentId id) { return AnyFileHandle::RemoteBlock{PeerRemoteRef{77, id}}; }

std::optional<Bytes> no_grab(const std::string&, double) { return std::nullopt; }

struct FakeClock {
  VideoEncoderPreference::Clock::time_point now{std::chrono::hours(100)};
  VideoEncoderPreference::Now source() {
    return [this] { return now; };
  }
};

// Fails for the hardware encoder, answers "ftyp" otherwise.
constexpr const char* kNoHardware =
    "case \" $* \" in *' h264_qsv '*) echo 'qsv unavailable' >&2; exit 1;; esac\nprintf 'ftyp'";

class MediaServiceTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_TRUE(start_storage(opened_));
    app_ = std::make_unique<App>(opened_.catalogue, "fingerprint", std::nullopt);
  }

  ContentId add_show(AnyFileHandle video) {
    ShowBuildOptions options;
    options.mime_type = MimeType::Mkv;
    options.resolution = {640, 480};
    options.metadata = MovieMetadata{Movie{"Film", ReleaseDate::Year{2019}, 60}};
    options.thumbnail_image_handle =
        ImageBuildOptions{MimeType::Png, ImageOrientation::Vertical, AnyFileHandle::Blob{Bytes{1, 2}}};
    options.any_file_handle = std::move(video);
    auto show = create_show(options, db, no_grab);
    EXPECT_TRUE(show) << show.error().message;
    return make_content_id(300, show ? show->id : 999);
  }

  ContentId add_track(const std::string& path) {
    TrackCreateOptions options;
    options.track_title = "Song";
    options.album_title = "Album";
    options.artist_name = "Artist";
    options.duration = Duration{60, 0};
    options.audio_file = local(path);
    auto track = create_track(options, db);
    EXPECT_TRUE(track) << track.error().message;
    return make_content_id(200, track ? track->id : 999);
  }

  ContentId add_image(AnyFileHandle content) {
    auto image = store_image(content, MimeType::Png, ImageOrientation::Vertical, db);
    EXPECT_TRUE(image) << image.error().message;
    return make_content_id(2, image ? image->id : 999);
  }

  PeerResponse::VideoSegment video(PeerRequest::VideoSegment request) {
    return runtime_.block_on(serve_video_segment(*app_, request, preference_, limits_));
  }
  static PeerRequest::VideoSegment video_request(ContentId id) { return {id, 0x5EED, 320, 240, 23, 5, 10}; }

  std::optional<PeerResponse::AudioSegment> audio(PeerRequest::AudioSegment request) {
    return runtime_.block_on(serve_audio_segment(*app_, request, limits_));
  }
  std::optional<PeerResponse::ReadPreviewContent> content(ContentId id) {
    return runtime_.block_on(serve_preview_content(*app_, PeerRequest::ReadPreviewContent{id}));
  }

  static std::string encoder_of(const std::vector<std::string>& call) { return call.at(10); }

  Runtime runtime_{2};
  std::unique_ptr<App> app_;
  TempDir media_;
  FakeClock clock_;
  VideoEncoderPreference preference_{clock_.source()};
  MediaServiceLimits limits_;
};

// ---- video -------------------------------------------------------------------

TEST_F(MediaServiceTest, HardwareFirstThenSoftwareInTheSameRequestAndForAnHour) {
  ContentId show = add_show(local(media_.write("film.mkv", "matroska")));
  StandInProgram ffmpeg("ffmpeg", kNoHardware);
  ScopedPath path(ffmpeg.path());

  auto first = video(video_request(show));
  EXPECT_EQ(first.segment_tag, 0x5EEDu);
  ASSERT_TRUE(first.segment.bytes);
  EXPECT_EQ(text(*first.segment.bytes), "ftyp");
  auto calls = ffmpeg.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(encoder_of(calls[0]), "h264_qsv");
  EXPECT_EQ(encoder_of(calls[1]), "libx264");

  // The fall-back holds for 3599 s from the failure, then the hardware is
  // tried afresh.
  clock_.now += 3599s;
  EXPECT_TRUE(video(video_request(show)).segment.bytes);
  calls = ffmpeg.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(encoder_of(calls[2]), "libx264");

  clock_.now += 1s;
  EXPECT_TRUE(video(video_request(show)).segment.bytes);
  calls = ffmpeg.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(encoder_of(calls[3]), "h264_qsv");
  EXPECT_EQ(encoder_of(calls[4]), "libx264");
}

TEST_F(MediaServiceTest, ASoftwareFailureIsNotRetried) {
  ContentId show = add_show(local(media_.write("film.mkv", "matroska")));
  StandInProgram ffmpeg("ffmpeg", "exit 1");
  ScopedPath path(ffmpeg.path());
  auto first = video(video_request(show));
  EXPECT_EQ(first, (PeerResponse::VideoSegment{0x5EED, SegmentResult{}}));
  ASSERT_EQ(ffmpeg.calls().size(), 2u);
  // Software is now the choice, and its failure is answered at once.
  EXPECT_EQ(video(video_request(show)), (PeerResponse::VideoSegment{0x5EED, SegmentResult{}}));
  auto calls = ffmpeg.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(encoder_of(calls[2]), "libx264");
}

TEST_F(MediaServiceTest, BadVideoRequestsGetTheFailureFormWithoutFfmpeg) {
  std::string file = media_.write("film.mkv", "matroska");
  ContentId show = add_show(local(file));
  ContentId deleted = add_show(local(media_.write("gone.mkv", "matroska")));
  std::filesystem::remove(media_.file("gone.mkv"));
  ContentId elsewhere = add_show(remote(make_content_id(300, 4)));
  ContentId track = add_track(media_.write("song.flac", "flac"));
  StandInProgram ffmpeg("ffmpeg", "printf 'ftyp'");
  ScopedPath path(ffmpeg.path());

  auto sized = [&](std::uint16_t width, std::uint16_t height, std::uint32_t seconds) {
    PeerRequest::VideoSegment request = video_request(show);
    request.width = width;
    request.height = height;
    request.duration_seconds = seconds;
    return request;
  };
  struct Case {
    const char* label;
    PeerRequest::VideoSegment request;
  } cases[] = {
      {"a track's id", video_request(track)},
      {"no such show", video_request(make_content_id(300, 4242))},
      {"high bits above the type id", video_request(show | (std::uint64_t{1} << 48))},
      {"video held by another device", video_request(elsewhere)},
      {"file deleted since the scan", video_request(deleted)},
      {"zero width", sized(0, 240, 10)},
      {"zero height", sized(320, 0, 10)},
      {"too wide", sized(4097, 240, 10)},
      {"too high", sized(320, 4097, 10)},
      {"too long", sized(320, 240, 601)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(video(c.request), (PeerResponse::VideoSegment{0x5EED, SegmentResult{}})) << c.label;
  }
  EXPECT_TRUE(ffmpeg.calls().empty());
  EXPECT_FALSE(preference_.choice()) << "no encoder is chosen for a request that never transcodes";

  // The bounds themselves are served.
  EXPECT_TRUE(video(sized(4096, 4096, 600)).segment.bytes);
}

TEST_F(MediaServiceTest, ATranscodeWaitsWhileBothPlacesAreTaken) {
  ContentId show = add_show(local(media_.write("film.mkv", "matroska")));
  StandInProgram ffmpeg("ffmpeg", "printf 'ftyp'");
  ScopedPath path(ffmpeg.path());
  auto held = runtime_.block_on([this]() -> boost::asio::awaitable<std::vector<TaskLimit::Place>> {
    std::vector<TaskLimit::Place> places;
    for (std::size_t i = 0; i < kConcurrentTranscodes; ++i) places.push_back(co_await limits_.transcodes.enter());
    co_return places;
  }());
  std::promise<PeerResponse::VideoSegment> done;
  boost::asio::co_spawn(runtime_.executor(), serve_video_segment(*app_, video_request(show), preference_, limits_),
                        [&done](std::exception_ptr, PeerResponse::VideoSegment answer) { done.set_value(answer); });
  auto answer = done.get_future();
  for (int i = 0; i < 3000 && limits_.transcodes.waiting_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(limits_.transcodes.waiting_count(), 1u);
  EXPECT_TRUE(ffmpeg.calls().empty());
  held.pop_back();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(answer.get().segment.bytes);
  EXPECT_EQ(ffmpeg.calls().size(), 1u);
}

// ---- audio -------------------------------------------------------------------

TEST_F(MediaServiceTest, AudioSegmentsAndTheInputThatGetsNoAnswer) {
  std::string song = media_.write("song.flac", "flac");
  ContentId track = add_track(song);
  ContentId show = add_show(local(media_.write("film.mkv", "matroska")));
  StandInProgram ffmpeg("ffmpeg", "printf 'fLaC'");
  ScopedPath path(ffmpeg.path());

  // Bits 48 to 63 are not looked at; the answer repeats the id as asked.
  const ContentId high_bits = track | (std::uint64_t{0xBEEF} << 48);
  auto served = audio({high_bits, 12.5, 30.0});
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, (PeerResponse::AudioSegment{high_bits, 12.5, 30.0, testing::bytes_of("fLaC")}));
  auto calls = ffmpeg.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], audio_cut_arguments(song, "flac", {12, 500'000'000}, {42, 500'000'000}));
  // A stream copy is never longer than its file: no cap on the length.
  EXPECT_TRUE(audio({track, 0.0, 600.0}));
  EXPECT_TRUE(audio({track, 0.0, 86400.0}));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* label;
    PeerRequest::AudioSegment request;
  } cases[] = {
      {"a show's id", {show, 0.0, 10.0}},
      {"no such track", {make_content_id(200, 4242), 0.0, 10.0}},
      {"negative start", {track, -1.0, 10.0}},
      {"start not a number", {track, nan, 10.0}},
      {"infinite start", {track, inf, 10.0}},
      {"length not a number", {track, 0.0, nan}},
      {"negative length", {track, 20.0, -5.0}},
      {"start beyond any duration", {track, 1e20, 1.0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(audio(c.request)) << c.label;
  EXPECT_EQ(ffmpeg.calls().size(), 3u) << "bad input never reaches ffmpeg";
}

TEST_F(MediaServiceTest, AFailedCutGetsNoAnswer) {
  ContentId track = add_track(media_.write("song.flac", "flac"));
  StandInProgram ffmpeg("ffmpeg", "exit 1");
  ScopedPath path(ffmpeg.path());
  EXPECT_FALSE(audio({track, 0.0, 10.0}));
  EXPECT_EQ(ffmpeg.calls().size(), 1u);
}

TEST_F(MediaServiceTest, ASegmentTooLargeToSendGetsTheFailureForm) {
  ContentId show = add_show(local(media_.write("film.mkv", "matroska")));
  ContentId track = add_track(media_.write("song.flac", "flac"));
  StandInProgram ffmpeg("ffmpeg", fmt::format("head -c {} /dev/zero", kMaxPeerMessageBytes));
  ScopedPath path(ffmpeg.path());
  EXPECT_EQ(video(video_request(show)), (PeerResponse::VideoSegment{0x5EED, SegmentResult{}}));
  EXPECT_FALSE(audio({track, 0.0, 10.0}));
}

// ---- image content -----------------------------------------------------------

TEST_F(MediaServiceTest, PreviewContentInlineReferencedAndRemote) {
  const Bytes own{0x89, 'P', 'N', 'G', 1, 2, 3};
  ContentId inline_image = add_image(AnyFileHandle::Blob{own});
  ContentId referenced = add_image(local(media_.write("poster.png", "poster bytes")));
  ContentId gone = add_image(local(media_.write("gone.png", "x")));
  std::filesystem::remove(media_.file("gone.png"));
  ContentId elsewhere = add_image(remote(make_content_id(2, 9)));
  ContentId show = add_show(local(media_.write("film.mkv", "matroska")));

  EXPECT_EQ(content(inline_image), PeerResponse::ReadPreviewContent{own});
  EXPECT_EQ(content(referenced), PeerResponse::ReadPreviewContent{testing::bytes_of("poster bytes")});
  EXPECT_EQ(content(inline_image | (std::uint64_t{7} << 48)), PeerResponse::ReadPreviewContent{own});
  EXPECT_FALSE(content(elsewhere)) << "content of another device";
  EXPECT_FALSE(content(gone)) << "file deleted";
  EXPECT_FALSE(content(show)) << "a show is no image";
  EXPECT_FALSE(content(make_content_id(2, 4242))) << "no such image";
}

// ---- the real ffmpeg ----------------------------------------------------------

TEST_F(MediaServiceTest, RealFfmpegServesBothSegments) {
  QUORVEL_REQUIRE_TOOL("ffmpeg");
  std::string flac = media_.file("tone.flac");
  std::string mkv = media_.file("clip.mkv");
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "2", flac}));
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
                                   "sine=sample_rate=48000", "-t", "2", "-c:v", "libx264", "-preset", "ultrafast",
                                   "-pix_fmt", "yuv420p", "-c:a", "aac", mkv}));
  ContentId track = add_track(flac);
  ContentId show = add_show(local(mkv));

  auto cut = audio({track, 0.5, 1.0});
  ASSERT_TRUE(cut);
  EXPECT_EQ(text(cut->bytes).substr(0, 4), "fLaC");
  PeerRequest::VideoSegment request{show, 1, 128, 96, 23, 0, 1};
  auto segment = video(request);
  ASSERT_TRUE(segment.segment.bytes);
  ASSERT_GE(segment.segment.bytes->size(), 8u);
  EXPECT_EQ(text(*segment.segment.bytes).substr(4, 4), "ftyp");
}

// ---- the limit on concurrent runs ---------------------------------------------

TEST(TaskLimit, LaterTasksWaitTheirTurnInOrder) {
  Runtime runtime(1);
  TaskLimit limit(2);
  std::vector<int> entered;
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto yield = [executor]() { return boost::asio::post(executor, boost::asio::use_awaitable); };
    TaskLimit::Place first = co_await limit.enter();
    TaskLimit::Place second = co_await limit.enter();
    for (int n : {3, 4}) {
      boost::asio::co_spawn(
          executor,
          [&limit, &entered, n]() -> boost::asio::awaitable<void> {
            TaskLimit::Place place = co_await limit.enter();
            entered.push_back(n);
          },
          boost::asio::detached);
    }
    for (int i = 0; i < 5; ++i) co_await yield();
    EXPECT_TRUE(entered.empty());
    EXPECT_EQ(limit.waiting_count(), 2u);
    first.release();
    for (int i = 0; i < 5; ++i) co_await yield();
    // The third task came in and left again, which let the fourth in.
    EXPECT_EQ(entered, (std::vector<int>{3, 4}));
    EXPECT_EQ(limit.free_places(), 1u);
    second.release();
    EXPECT_EQ(limit.free_places(), 2u);
  }());
}

TEST(TaskLimit, RequestsOfDevicesWaitWithinBoundsForALimitedTime) {
  Runtime runtime(1);
  TaskLimit limit(1);
  const WaitBounds bounds{2, 3, 200ms};
  std::vector<std::string> outcomes;
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto yield = [executor]() { return boost::asio::post(executor, boost::asio::use_awaitable); };
    TaskLimit::Place held = co_await limit.enter();
    bool wanted = true;
    auto ask = [&](std::uint64_t device, std::string label, std::function<bool()> still_wanted) {
      boost::asio::co_spawn(
          executor,
          [&limit, &outcomes, bounds, device, label, still_wanted]() -> boost::asio::awaitable<void> {
            std::optional<TaskLimit::Place> place = co_await limit.try_enter(PlaceAsker{device, still_wanted}, bounds);
            outcomes.push_back(label + (place ? " entered" : " refused"));
          },
          boost::asio::detached);
    };
    ask(1, "a1", {});
    ask(1, "a2", [&wanted] { return wanted; });
    ask(1, "a3", {});  // a third from device 1: beyond its two
    ask(2, "b1", {});
    ask(3, "c1", {});  // a fourth in all: beyond the three
    for (int i = 0; i < 5; ++i) co_await yield();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"a3 refused", "c1 refused"}));
    // The place passes to a1; a2 is no longer wanted when its turn comes and
    // passes it on to b1 at once.
    wanted = false;
    held.release();
    for (int i = 0; i < 10; ++i) co_await yield();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"a3 refused", "c1 refused", "a1 entered", "a2 refused",
                                                  "b1 entered"}));
    // One that waits longer than the bound gives up.
    TaskLimit::Place again = co_await limit.enter();
    ask(4, "d1", {});
    boost::asio::steady_timer timer(executor, 400ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    EXPECT_EQ(outcomes.back(), "d1 refused");
    EXPECT_EQ(limit.waiting_count(), 0u);
  }());
}

// Requests that come together on several threads while places are free
// all get one in turn: none is refused for losing a race to the last free
// place, since it may wait within its bounds.
TEST(TaskLimit, RequestsArrivingTogetherOnSeveralThreadsAllGetAPlace) {
  constexpr int kTasks = 4;
  Runtime runtime(kTasks);
  const WaitBounds bounds{8, 32, 10s};
  int refused = 0;
  for (int round = 0; round < 300 && refused == 0; ++round) {
    TaskLimit limit(2);
    std::atomic<int> arrived{0};
    std::atomic<int> done{0};
    std::atomic<int> refusals{0};
    std::promise<void> all_done;
    for (int n = 0; n < kTasks; ++n) {
      boost::asio::co_spawn(
          runtime.executor(),
          [&]() -> boost::asio::awaitable<void> {
            // Start together, as the requests of one batch do.
            ++arrived;
            const auto until = std::chrono::steady_clock::now() + 100ms;
            while (arrived.load() < kTasks && std::chrono::steady_clock::now() < until) {
            }
            std::optional<TaskLimit::Place> place = co_await limit.try_enter(PlaceAsker{1, {}}, bounds);
            if (!place) ++refusals;
            auto executor = co_await boost::asio::this_coro::executor;
            co_await boost::asio::post(executor, boost::asio::use_awaitable);
            place.reset();
            if (++done == kTasks) all_done.set_value();
          },
          boost::asio::detached);
    }
    all_done.get_future().wait();
    refused = refusals.load();
  }
  EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace quorvel
