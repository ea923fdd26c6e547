#pragma once
// The media that other devices play from this one, piece by piece: video
// segments transcoded on the fly, audio segments cut by stream copy, and the
// whole files of images (posters, album covers).
//
// ffmpeg runs on the blocking pool, never on a runtime worker, and only a few
// runs at once: a peer asking for many segments must not stall the keepalive,
// the heartbeat or the other peers. Later requests wait for their turn.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"
#include "app/manager/wrtc/peer_limits.hpp"
#include "app/manager/wrtc/peer_message.hpp"
#include "app/manager/wrtc/task_limit.hpp"
#include "storage/media_segment.hpp"

namespace quorvel {

// The longest encoded message that can reach another device: a split message
// has at most 65,535 parts of 1200 bytes.
inline constexpr std::size_t kMaxPeerMessageBytes = std::size_t{65535} * 1200;
// What the message around the content of an answer takes at most: kinds,
// request id, tag or content id, times and length prefixes.
inline constexpr std::size_t kAnswerFramingBytes = 64;

struct MediaServiceLimits {
  TaskLimit transcodes{kConcurrentTranscodes};
  TaskLimit audio_cuts{kConcurrentAudioCuts};
};

// The process's limits.
MediaServiceLimits& media_service_limits();

// The segment, or the failure form (the request's tag and no bytes) for any
// request that cannot be served: a wrong type id, a missing show, video or
// block, content that is not a local file or whose file is gone, a size or
// length beyond the bounds, a transcoding that failed or whose output grew
// too large to send (ffmpeg is stopped then), or a request that found too
// many waiting before it, waited too long or is no longer wanted.
boost::asio::awaitable<PeerResponse::VideoSegment> serve_video_segment(
    App& app, PeerRequest::VideoSegment request, VideoEncoderPreference& preference = video_encoder_preference(),
    MediaServiceLimits& limits = media_service_limits(), PlaceAsker asker = {});

// The segment with the request's fields as received, or none (this answer
// has no failure form): a type id other than a track's in bits 32 to 47, a
// missing track, a start or end that is negative, not a number or too
// large, a negative length, a cut that failed or an answer too large to send,
// or a request that could not wait for its turn (as for video).
boost::asio::awaitable<std::optional<PeerResponse::AudioSegment>> serve_audio_segment(
    App& app, PeerRequest::AudioSegment request, MediaServiceLimits& limits = media_service_limits(),
    PlaceAsker asker = {});

// The whole file of an image: the block's own bytes, or the file that it
// references in place. None for anything else, content held by another
// device included.
boost::asio::awaitable<std::optional<PeerResponse::ReadPreviewContent>> serve_preview_content(
    App& app, PeerRequest::ReadPreviewContent request);

}  // namespace quorvel
