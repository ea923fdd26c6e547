#include "imports/media_import.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "encoding/text_forms.hpp"
#include "platform/linux/fileio.hpp"
#include "platform/linux/matroska.hpp"
#include "platform/linux/os_handles.hpp"
#include "storage/mime_detect.hpp"

namespace quorvel {

// ---- music tracks --------------------------------------------------------

std::optional<std::uint16_t> parse_optional_u16(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view digits = text->starts_with('+') ? text->substr(1) : *text;
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

namespace {

// The growing reads: `extend(end, new_end)` makes the first `new_end` bytes
// of the file available and gives them, or fails.
template <class Extend>
std::optional<FlacStream> run_read_plan(std::uint64_t length, Extend extend) {
  std::uint64_t end = 0;
  length = std::min(length, kMaxAudioHeaderBytes);
  for (std::size_t step = 0; step <= kAudioReadSteps.size() && end < length; ++step) {
    std::uint64_t size = step < kAudioReadSteps.size() ? kAudioReadSteps[step] : length;
    std::uint64_t new_end = std::min(length, end + size);
    std::optional<ByteView> bytes = extend(end, new_end);
    if (!bytes) return std::nullopt;
    end = new_end;
    if (auto stream = probe_flac(*bytes)) return stream;
  }
  return std::nullopt;
}

// The end of the first growing read of a file of `length` bytes.
std::uint64_t first_read_end(std::uint64_t length) {
  return std::min({length, kMaxAudioHeaderBytes, kAudioReadSteps[0]});
}

}  // namespace

std::optional<FlacStream> probe_audio_with_read_plan(std::uint64_t length, const RangeReader& read) {
  Bytes buffer;
  return run_read_plan(length, [&](std::uint64_t start, std::uint64_t end) -> std::optional<ByteView> {
    auto piece = read(start, end);
    if (!piece || piece->size() != end - start) return std::nullopt;
    buffer.insert(buffer.end(), piece->begin(), piece->end());
    return ByteView(buffer);
  });
}

namespace {

enum class TrackTag { Title, Album, Artist, Date, TrackNumber, DiscNumber };

std::optional<TrackTag> standard_tag(std::string_view field) {
  std::string name;
  for (char c : field) name.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  if (name == "title") return TrackTag::Title;
  if (name == "album") return TrackTag::Album;
  if (name == "artist") return TrackTag::Artist;
  if (name == "date" || name == "year") return TrackTag::Date;
  if (name == "tracknumber") return TrackTag::TrackNumber;
  if (name == "disc" || name == "discnumber" || name == "disk" || name == "disknumber") return TrackTag::DiscNumber;
  return std::nullopt;
}

}  // namespace

std::optional<TrackValues> track_values_from_flac(const FlacStream& stream) {
  std::array<std::optional<std::string_view>, 6> tags{};
  for (const auto& comment : stream.comments) {
    auto tag = standard_tag(comment.name);
    if (!tag) continue;
    auto& slot = tags[static_cast<std::size_t>(*tag)];
    if (!slot) slot = comment.value;
  }
  auto tag = [&](TrackTag t) { return tags[static_cast<std::size_t>(t)]; };
  if (!tag(TrackTag::Title) || !tag(TrackTag::Album) || !tag(TrackTag::Artist) || !tag(TrackTag::Date)) {
    return std::nullopt;
  }
  // A stream that leaves its length open has no duration to give.
  if (!stream.total_samples || stream.sample_rate == 0) return std::nullopt;

  TrackValues values;
  values.track_title = std::string(*tag(TrackTag::Title));
  values.album_title = std::string(*tag(TrackTag::Album));
  values.artist_name = std::string(*tag(TrackTag::Artist));
  values.release_year = parse_optional_u16(tag(TrackTag::Date));
  values.track_number = parse_optional_u16(tag(TrackTag::TrackNumber));
  values.disc_number = parse_optional_u16(tag(TrackTag::DiscNumber));
  // Frames times a time base of 1 / sample rate.
  std::uint64_t frames = *stream.total_samples;
  values.duration.seconds = frames / stream.sample_rate;
  values.duration.nanoseconds =
      static_cast<std::uint32_t>(frames % stream.sample_rate * 1'000'000'000ull / stream.sample_rate);
  return values;
}

std::optional<TrackValues> read_track_file(const std::string& os_file, std::string_view file_name) {
  auto type = detect_mime_type(os_file, file_name);
  if (!type || !is_audio(*type)) return std::nullopt;
  std::uint64_t length = 0;
  {
    auto file = open_file_with_size(os_file);
    if (!file) return std::nullopt;
    length = file->size();
  }
  auto stream = probe_audio_with_read_plan(length, [&](std::uint64_t start, std::uint64_t end) -> std::optional<Bytes> {
    auto bytes = read_file_at_offset(os_file, start, end);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  });
  if (!stream) return std::nullopt;
  return track_values_from_flac(*stream);
}

// ---- shows ---------------------------------------------------------------

void print_import_warning(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string matroska_skip_warning(MatroskaSkip reason, std::string_view os_file) {
  std::string_view text;
  switch (reason) {
    case MatroskaSkip::CouldNotOpen: text = "file could not be opened."; break;
    case MatroskaSkip::FailedToParse: text = "file looks like a valid mkv file, but failed to be parsed."; break;
    case MatroskaSkip::NoDuration: text = "couldn't find duration of video."; break;
    case MatroskaSkip::NoVideoTrack: text = "no valid video track with dimensions found in the mkv file."; break;
  }
  return fmt::format("[warning] Skipping '{}': {}\n", quoted_form(os_file), text);
}

std::string release_date_warning(std::string_view file_name, std::string_view release_date_text) {
  return fmt::format("[warning] Skipping '{}': Failed to parse release date from '{}'.\n", quoted_form(file_name),
                     release_date_text);
}

namespace {

std::expected<VideoProbe, MatroskaSkip> probe_open_matroska_video(const OpenFile& file, const std::string& os_file,
                                                                  const Prober& ffprobe) {
  auto fall_back = [&](MatroskaSkip reason) -> std::expected<VideoProbe, MatroskaSkip> {
    auto probed = ffprobe(os_file);
    if (!probed) return std::unexpected(reason);
    return *probed;
  };
  auto info = read_matroska(file);
  if (!info) return fall_back(MatroskaSkip::FailedToParse);
  if (!info->duration) return fall_back(MatroskaSkip::NoDuration);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> size;
  for (const auto& track : info->tracks) {
    if (!track.video) continue;
    if (auto shown = matroska_display_size(*track.video)) size = shown;
  }
  if (!size) return fall_back(MatroskaSkip::NoVideoTrack);
  double seconds = *info->duration * static_cast<double>(info->timestamp_scale) / 1'000'000'000.0;
  return VideoProbe{static_cast<std::uint32_t>(size->first), static_cast<std::uint32_t>(size->second), seconds};
}

}  // namespace

std::expected<VideoProbe, MatroskaSkip> probe_matroska_video(const std::string& os_file, const Prober& ffprobe) {
  auto file = open_file_with_size(os_file);
  if (!file) return std::unexpected(MatroskaSkip::CouldNotOpen);
  return probe_open_matroska_video(*file, os_file, ffprobe);
}

namespace {

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<PosterFile> find_show_poster_file(const std::string& video_os_file, std::string_view title,
                                                std::string_view release_date_text) {
  auto slash = video_os_file.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string folder = slash == 0 ? "/" : video_os_file.substr(0, slash);
  UniqueDir dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = prefix + std::string(name);
    if (!is_regular_file(path) || !is_valid_utf8(name)) continue;
    auto parsed = parse_media_file_name(name);
    if (!parsed || parsed->title != title || parsed->release_date_text != release_date_text) continue;
    if (std::find(parsed->tags.begin(), parsed->tags.end(), "thumbnail") == parsed->tags.end()) continue;
    auto type = detect_mime_type(path, name);
    if (!type || !is_image(*type)) return std::nullopt;
    return PosterFile{path, std::string(name), *type};
  }
  return std::nullopt;
}

namespace {

// The rest of read_show_file once the name has parsed and the file is known
// to be a video of that type; `opened` is the file when the caller holds it
// open already.
std::optional<ShowValues> read_video_show(const std::string& os_file, std::string_view file_name, MimeType type,
                                          ParsedMediaName name, const OpenFile* opened, const WarningSink& warn,
                                          const Prober& ffprobe) {
  VideoProbe probe;
  if (type == MimeType::Mkv) {
    auto probed = opened ? probe_open_matroska_video(*opened, os_file, ffprobe) : probe_matroska_video(os_file, ffprobe);
    if (!probed) {
      warn(matroska_skip_warning(probed.error(), os_file));
      return std::nullopt;
    }
    probe = *probed;
  } else {
    auto probed = probe_mp4_dimensions(os_file);
    if (!probed) return std::nullopt;
    probe = *probed;
  }

  auto poster = find_show_poster_file(os_file, name.title, name.release_date_text);
  auto release_date = parse_release_date(name.release_date_text);
  if (!release_date) {
    warn(release_date_warning(file_name, name.release_date_text));
    return std::nullopt;
  }
  return ShowValues{type, probe, std::move(name), *release_date, std::move(poster)};
}

}  // namespace

std::optional<ShowValues> read_show_file(const std::string& os_file, std::string_view file_name,
                                         const WarningSink& warn, const Prober& ffprobe) {
  auto name = parse_media_file_name(file_name);
  if (!name) return std::nullopt;
  auto type = detect_mime_type(os_file, file_name);
  if (!type || !is_video(*type)) return std::nullopt;
  return read_video_show(os_file, file_name, *type, std::move(*name), nullptr, warn, ffprobe);
}

// ---- import results --------------------------------------------------------

namespace {

TrackCreateOptions track_options(const ImportFileHandle& handle, TrackValues values) {
  TrackCreateOptions options;
  options.track_title = std::move(values.track_title);
  options.album_title = std::move(values.album_title);
  options.artist_name = std::move(values.artist_name);
  options.duration = values.duration;
  options.audio_file = AnyFileHandle::System{handle};
  options.track_number = values.track_number;
  options.disc_number = values.disc_number;
  options.release_year = values.release_year;
  return options;
}

}  // namespace

std::optional<TrackCreateOptions> track_options_from_file(const ImportFileHandle& handle) {
  auto values = read_track_file(handle.os_file, handle.path);
  if (!values) return std::nullopt;
  return track_options(handle, std::move(*values));
}

namespace {

ImageBuildOptions poster_image(PosterFile poster) {
  return ImageBuildOptions{poster.mime_type, ImageOrientation::Vertical,
                           AnyFileHandle::System{ImportFileHandle{std::move(poster.os_file),
                                                                  std::move(poster.file_name), true}}};
}

}  // namespace

std::optional<ImageBuildOptions> find_show_poster(const std::string& video_os_file, std::string_view title,
                                                  std::string_view release_date_text) {
  auto poster = find_show_poster_file(video_os_file, title, release_date_text);
  if (!poster) return std::nullopt;
  return poster_image(std::move(*poster));
}

namespace {

ShowBuildOptions show_options(const ImportFileHandle& handle, ShowValues values) {
  ShowBuildOptions options;
  options.mime_type = values.mime_type;
  options.resolution = Resolution{values.probe.width, values.probe.height};
  options.metadata = MovieMetadata{Movie{std::move(values.name.title), values.release_date, values.probe.duration}};
  if (values.poster) options.thumbnail_image_handle = poster_image(std::move(*values.poster));
  options.any_file_handle = AnyFileHandle::System{handle};
  return options;
}

}  // namespace

std::optional<ShowBuildOptions> show_options_from_file(const ImportFileHandle& handle, const WarningSink& warn,
                                                       const Prober& ffprobe) {
  auto values = read_show_file(handle.os_file, handle.path, warn, ffprobe);
  if (!values) return std::nullopt;
  return show_options(handle, std::move(*values));
}

void import_media_file(ImportFileHandle handle, ImportResults& results, const WarningSink& warn,
                       const Prober& ffprobe) {
  if (auto track = track_options_from_file(handle)) results.push_back(make_import_options(std::move(*track)));
  if (auto show = show_options_from_file(handle, warn, ffprobe)) results.push_back(make_import_options(std::move(*show)));
}

// ---- one walked file, read once ---------------------------------------------

namespace {

// A buffer larger than this (a file with very long metadata) is not kept
// for the next file.
constexpr std::size_t kKeptBufferBytes = 2u << 20;

}  // namespace

std::optional<ScannedFile> ScannedFile::read(const ImportFileHandle& handle, Bytes& buffer) {
  auto file = open_file_with_size(handle.os_file);
  if (!file) return std::nullopt;
  if (buffer.size() > kKeptBufferBytes) Bytes().swap(buffer);
  const auto first = static_cast<std::size_t>(first_read_end(file->size()));
  // Grown, and so cleared, only when a file needs more than any before it.
  if (buffer.size() < first) buffer.resize(first);
  if (!read_exactly_at(*file, 0, buffer.data(), first)) return std::nullopt;
  return ScannedFile(handle, std::move(*file), buffer, first);
}

std::optional<MimeType> ScannedFile::mime_type() const {
  const std::uint64_t length = file_.size();
  if (length < kMimeWindowSize) return std::nullopt;
  ByteView head = bytes_read().first(kMimeWindowSize);
  std::array<std::uint8_t, kMimeWindowSize> tail_bytes;
  ByteView tail;
  if (length <= read_) {
    tail = bytes_read().subspan(static_cast<std::size_t>(length - kMimeWindowSize));
  } else {
    if (!read_exactly_at(file_, length - kMimeWindowSize, tail_bytes.data(), tail_bytes.size())) return std::nullopt;
    tail = ByteView(tail_bytes);
  }
  return mime_type_from_windows(head, tail, handle_->path);
}

std::optional<FlacStream> ScannedFile::probe_audio() {
  auto stream = run_read_plan(file_.size(), [&](std::uint64_t start, std::uint64_t end) -> std::optional<ByteView> {
    // The first step was read with the file.
    if (end > read_) {
      if (start != read_) return std::nullopt;
      const auto new_end = static_cast<std::size_t>(end);
      if (buffer_->size() < new_end) buffer_->resize(new_end);
      if (!read_exactly_at(file_, start, buffer_->data() + start, new_end - read_)) return std::nullopt;
      read_ = new_end;
    }
    return bytes_read().first(static_cast<std::size_t>(end));
  });
  audio_accepted_ = stream.has_value();
  return stream;
}

void ScannedFile::import_into(ImportResults& results, std::optional<MimeType> type, const WarningSink& warn,
                              const Prober& ffprobe) {
  if (!type) return;
  if (is_audio(*type)) {
    auto stream = probe_audio();
    if (!stream) return;
    auto values = track_values_from_flac(*stream);
    if (values) results.push_back(make_import_options(track_options(*handle_, std::move(*values))));
  } else if (is_video(*type)) {
    auto name = parse_media_file_name(handle_->path);
    if (!name) return;
    auto values = read_video_show(handle_->os_file, handle_->path, *type, std::move(*name), &file_, warn, ffprobe);
    if (values) results.push_back(make_import_options(show_options(*handle_, std::move(*values))));
  }
}

std::optional<Bytes> ScannedFile::album_cover() const {
  if (!audio_accepted_) return std::nullopt;
  auto with_pictures = probe_flac(bytes_read(), true);
  if (!with_pictures || with_pictures->pictures.empty()) return std::nullopt;
  return std::move(with_pictures->pictures.front().data);
}

}  // namespace quorvel
