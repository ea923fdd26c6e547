#include "shows/video_probe.hpp"

#include <charconv>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "encoding/compact.hpp"
#include "encoding/text_forms.hpp"
#include "platform/linux/mp4.hpp"
#include "platform/linux/process.hpp"

namespace quorvel {

double mp4_duration_seconds(std::uint64_t duration, std::uint32_t time_scale) {
  // With duration = q * time_scale + r, the microseconds are
  // q * 1,000,000 + r * 1,000,000 / time_scale, whose second part stays below
  // 1,000,000: q is the whole seconds, the second part the rest, and nothing
  // overflows 64 bits (r < 2^32).
  std::uint64_t whole = duration / time_scale;
  std::uint64_t rest = duration % time_scale * 1'000'000u / time_scale;
  return static_cast<double>(whole) + static_cast<double>(rest * 1000u) / 1'000'000'000.0;
}

ProbeResult probe_mp4_dimensions(const std::string& path) {
  auto tracks = read_mp4_tracks(path);
  if (!tracks) return std::unexpected(ProbeFailed{});
  for (const auto& track : *tracks) {
    if (!track.is_video()) continue;
    if (track.media_time_scale == 0) return std::unexpected(ProbeFailed{});
    Mp4Size size = track.avc1_size.value_or(track.header_size);
    return VideoProbe{size.width, size.height, mp4_duration_seconds(track.media_duration, track.media_time_scale)};
  }
  return std::unexpected(ProbeFailed{});
}

namespace {

// Builds FfProbeOutput from parse events, refusing anything but the one
// expected shape.
class FfprobeSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar(Value::Null); }
  bool boolean(bool) override { return scalar(Value::Other); }
  bool number_integer(number_integer_t value) override {
    if (value < 0) return scalar(Value::Other);
    return number(static_cast<std::uint64_t>(value));
  }
  bool number_unsigned(number_unsigned_t value) override { return number(value); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::Other); }
  bool string(string_t& value) override {
    if (expecting() == Expect::TextOrNull) {
      if (auto* stream = current_stream()) stream->duration = value;
      return true;
    }
    return scalar(Value::Other);
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    switch (expecting()) {
      case Expect::Root: frames_.push_back({Role::Root, {}}); return true;
      case Expect::Stream:
        output_.streams.emplace_back();
        frames_.push_back({Role::Stream, {}});
        return true;
      case Expect::Anything: frames_.push_back({Role::SkippedObject, {}}); return true;
      default: return false;
    }
  }
  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(name).second) return false;
    if (frame.role == Role::Root) {
      next_ = name == "streams" ? Expect::Streams : Expect::Anything;
      if (name == "streams") saw_streams_ = true;
    } else if (frame.role == Role::Stream) {
      if (name == "width") {
        next_ = Expect::Width;
      } else if (name == "height") {
        next_ = Expect::Height;
      } else if (name == "duration") {
        next_ = Expect::TextOrNull;
      } else {
        next_ = Expect::Anything;
      }
    } else {
      next_ = Expect::Anything;
    }
    return true;
  }
  bool end_object() override {
    bool was_root = frames_.back().role == Role::Root;
    frames_.pop_back();
    if (was_root) done_ = saw_streams_;
    return !was_root || saw_streams_;
  }
  bool start_array(std::size_t) override {
    switch (expecting()) {
      case Expect::Streams: frames_.push_back({Role::Streams, {}}); return true;
      case Expect::Anything: frames_.push_back({Role::SkippedArray, {}}); return true;
      default: return false;
    }
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<FfProbeOutput> take() {
    if (!done_) return std::nullopt;
    return std::move(output_);
  }

 private:
  enum class Role { Root, Streams, Stream, SkippedObject, SkippedArray };
  enum class Expect { Root, Streams, Stream, Width, Height, TextOrNull, Anything, Nothing };
  enum class Value { Null, Other };
  struct Frame {
    Role role;
    std::set<std::string> keys;
  };

  // What the value now arriving must be.
  Expect expecting() const {
    if (frames_.empty()) return done_ ? Expect::Nothing : Expect::Root;
    switch (frames_.back().role) {
      case Role::Streams: return Expect::Stream;
      case Role::SkippedArray: return Expect::Anything;
      default: return next_;
    }
  }

  FfprobeOutputStream* current_stream() {
    return frames_.back().role == Role::Stream ? &output_.streams.back() : nullptr;
  }

  bool scalar(Value value) {
    switch (expecting()) {
      case Expect::Anything: return true;
      case Expect::Width:
      case Expect::Height:
      case Expect::TextOrNull: return value == Value::Null;
      default: return false;
    }
  }

  bool number(std::uint64_t value) {
    Expect expect = expecting();
    if (expect == Expect::Anything) return true;
    if ((expect != Expect::Width && expect != Expect::Height) || value > std::numeric_limits<std::uint32_t>::max()) {
      return false;
    }
    auto& stream = output_.streams.back();
    (expect == Expect::Width ? stream.width : stream.height) = static_cast<std::uint32_t>(value);
    return true;
  }

  std::vector<Frame> frames_;
  Expect next_ = Expect::Anything;
  bool saw_streams_ = false;
  bool done_ = false;
  FfProbeOutput output_;
};

// A decimal floating-point number: optional sign, digits with an optional
// fraction, an optional exponent. Words such as "inf" or "N/A" do not read.
std::optional<double> read_decimal(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (error != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return text.front() == '-' ? -value : value;
}

}  // namespace

std::optional<FfProbeOutput> read_ffprobe_output(std::string_view json) {
  FfprobeSax sax;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json, &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return sax.take();
}

ProbeResult video_probe_from_ffprobe_output(const FfProbeOutput& output) {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> duration;
  for (const auto& stream : output.streams) {
    if (!width) width = stream.width;
    if (!height) height = stream.height;
    if (!duration && stream.duration) duration = read_decimal(*stream.duration);
  }
  if (!width || !height || !duration) return std::unexpected(ProbeFailed{});
  return VideoProbe{*width, *height, *duration};
}

std::vector<std::string> ffprobe_arguments(const std::string& path) {
  return {"-v",   "error", "-show_entries", "stream=width,height,duration:format=duration",
          "-of", "json",  ffprobe_input_path(path)};
}

ProbeResult probe_with_ffprobe(const std::string& path) {
  if (!is_valid_utf8(path)) return std::unexpected(ProbeFailed{});
  auto run = run_process("ffprobe", ffprobe_arguments(path));
  if (!run || !run->succeeded()) return std::unexpected(ProbeFailed{});
  auto output = read_ffprobe_output(utf8_lossy(as_text(run->standard_output)));
  if (!output) return std::unexpected(ProbeFailed{});
  return video_probe_from_ffprobe_output(*output);
}

}  // namespace quorvel
