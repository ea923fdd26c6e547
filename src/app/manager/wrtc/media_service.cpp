#include "app/manager/wrtc/media_service.hpp"

#include "audio/track.hpp"
#include "imports/create.hpp"
#include "platform/linux/fileio.hpp"
#include "platform/linux/runtime.hpp"
#include "shows/show.hpp"
#include "storage/block.hpp"
#include "storage/image.hpp"

namespace quorvel {

namespace {

// Peers name content by the type id in bits 32 to 47; the bits above are
// not looked at.
std::uint16_t content_type_id16(ContentId id) { return static_cast<std::uint16_t>(id >> 32); }

bool fits_in_answer(std::size_t content_bytes) {
  return content_bytes <= kMaxPeerMessageBytes - kAnswerFramingBytes;
}

// ffmpeg stops as soon as its output could no longer be sent.
constexpr ProcessLimits kSegmentOutputLimits{kMaxPeerMessageBytes - kAnswerFramingBytes, kMaxChildDiagnosticBytes};

bool video_request_in_bounds(const PeerRequest::VideoSegment& request) {
  return request.width > 0 && request.height > 0 && request.width <= kMaxSegmentDimension &&
         request.height <= kMaxSegmentDimension && request.duration_seconds <= kMaxVideoSegmentSeconds;
}

std::optional<Video> video_of_show(sqlite3* catalogue, ContentId content_id) {
  std::optional<Show> show = show_by_id(catalogue, content_id);
  if (!show) return std::nullopt;
  return video_by_id(show->video_id, catalogue);
}

std::optional<Bytes> preview_content_now(sqlite3* catalogue, ContentId content_id) {
  if (content_type_id16(content_id) != Image::type_id) return std::nullopt;
  std::optional<Image> image = image_by_id(catalogue, content_id_row_id(content_id));
  if (!image) return std::nullopt;
  std::optional<Block> block = image_block(image->block_id, catalogue);
  if (!block) return std::nullopt;
  if (block->is_local_reference()) {
    std::optional<std::string> path = content_ref_path(*block);
    if (!path) return std::nullopt;
    auto file = open_file_with_size(*path);
    if (!file) return std::nullopt;
    const std::uint64_t size = file->size();
    // The whole buffer is reserved before reading, so the length is checked
    // first.
    if (size > kMaxPeerMessageBytes - kAnswerFramingBytes) return std::nullopt;
    auto bytes = read_file_at_offset(*path, 0, size);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
  auto bytes = read_block_bytes(*block);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

MediaServiceLimits& media_service_limits() {
  static MediaServiceLimits limits;
  return limits;
}

boost::asio::awaitable<PeerResponse::VideoSegment> serve_video_segment(App& app, PeerRequest::VideoSegment request,
                                                                       VideoEncoderPreference& preference,
                                                                       MediaServiceLimits& limits,
                                                                       PlaceAsker asker) {
  PeerResponse::VideoSegment failure{request.segment_tag, SegmentResult{}};
  if (content_id_type_id(request.content_id) != Show::type_id) co_return failure;
  if (!video_request_in_bounds(request)) co_return failure;

  sqlite3* catalogue = app.connection();
  const ContentId content_id = request.content_id;
  std::optional<Video> video = co_await run_blocking([catalogue, content_id] {
    return video_of_show(catalogue, content_id);
  });
  if (!video) co_return failure;

  std::optional<TaskLimit::Place> place = co_await limits.transcodes.try_enter(asker, kPeerWaitBounds);
  if (!place) co_return failure;
  VideoEncoderPreference* chosen_by = &preference;
  const Video found = *video;
  std::optional<Bytes> segment = co_await run_blocking([catalogue, chosen_by, found, request] {
    return make_video_segment(found, catalogue, request.start_seconds, request.duration_seconds, request.width,
                              request.height, request.quality, *chosen_by, kSegmentOutputLimits);
  });
  place.reset();
  if (!segment || !fits_in_answer(segment->size())) co_return failure;
  co_return PeerResponse::VideoSegment{request.segment_tag, SegmentResult{std::move(*segment)}};
}

boost::asio::awaitable<std::optional<PeerResponse::AudioSegment>> serve_audio_segment(
    App& app, PeerRequest::AudioSegment request, MediaServiceLimits& limits, PlaceAsker asker) {
  if (content_type_id16(request.content_id) != Track::type_id) co_return std::nullopt;
  // A stream copy is never longer than its file: the answer's size bounds it.
  if (!(request.duration_seconds >= 0.0)) co_return std::nullopt;
  std::optional<AudioTimeOffset> start = audio_time_offset_from_seconds(request.start_seconds);
  std::optional<AudioTimeOffset> end =
      audio_time_offset_from_seconds(request.start_seconds + request.duration_seconds);
  if (!start || !end) co_return std::nullopt;

  sqlite3* catalogue = app.connection();
  const std::uint32_t row_id = content_id_row_id(request.content_id);
  std::optional<Track> track = co_await run_blocking([catalogue, row_id] { return track_by_id(catalogue, row_id); });
  if (!track) co_return std::nullopt;

  std::optional<TaskLimit::Place> place = co_await limits.audio_cuts.try_enter(asker, kPeerWaitBounds);
  if (!place) co_return std::nullopt;
  const std::uint32_t audio_id = track->audio_id;
  const AudioTimeOffset from = *start;
  const AudioTimeOffset to = *end;
  SegmentOutput bytes = co_await run_blocking([catalogue, audio_id, from, to] {
    return cut_audio_segment(audio_id, catalogue, from, to, kSegmentOutputLimits);
  });
  place.reset();
  if (!bytes || !fits_in_answer(bytes->size())) co_return std::nullopt;
  co_return PeerResponse::AudioSegment{request.content_id, request.start_seconds, request.duration_seconds,
                                       std::move(*bytes)};
}

boost::asio::awaitable<std::optional<PeerResponse::ReadPreviewContent>> serve_preview_content(
    App& app, PeerRequest::ReadPreviewContent request) {
  sqlite3* catalogue = app.connection();
  const ContentId content_id = request.content_id;
  std::optional<Bytes> bytes =
      co_await run_blocking([catalogue, content_id] { return preview_content_now(catalogue, content_id); });
  if (!bytes) co_return std::nullopt;
  co_return PeerResponse::ReadPreviewContent{std::move(*bytes)};
}

}  // namespace quorvel
