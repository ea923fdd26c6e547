#pragma once
// What one media file found by the folder scan describes: the values of a
// music track read from its audio stream and tags, or of a show read from
// its name, its container and a poster beside it. The records that the
// catalogue creates are built from these values.
//
// Only the video path prints: at most one "[warning] Skipping '...'" line
// per file, on standard output.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/content_source.hpp"
#include "encoding/compact.hpp"
#include "encoding/date_time.hpp"
#include "imports/import_options.hpp"
#include "imports/media_name.hpp"
#include "platform/linux/fileio.hpp"
#include "platform/linux/flac.hpp"
#include "shows/video_probe.hpp"
#include "storage/mime_type.hpp"

namespace quorvel {

// ---- music tracks --------------------------------------------------------

// A whole unsigned 16-bit decimal number, optionally after one "+", and
// nothing else; none otherwise.
std::optional<std::uint16_t> parse_optional_u16(std::optional<std::string_view> text);

// The sizes of the growing reads of an audio file; the last step reads the
// rest of the file, up to kMaxAudioHeaderBytes in all.
inline constexpr std::array<std::uint64_t, 3> kAudioReadSteps{250'000, 350'000, 1'000'000};
// No real stream has this much metadata before its audio; a damaged file of
// many gigabytes must not be read into memory whole.
inline constexpr std::uint64_t kMaxAudioHeaderBytes = 128ull << 20;

// Reads [start, end) of the file, or fails.
using RangeReader = std::function<std::optional<Bytes>(std::uint64_t start, std::uint64_t end)>;

// Reads the file from its start in the growing steps until the FLAC probe
// accepts the bytes read so far: at most four reads, the last to the file's
// end (or kMaxAudioHeaderBytes). None when a read fails or no prefix is
// accepted.
std::optional<FlacStream> probe_audio_with_read_plan(std::uint64_t length, const RangeReader& read);

struct TrackValues {
  std::string track_title;
  std::string album_title;
  std::string artist_name;
  Duration duration;
  std::optional<std::uint16_t> track_number;
  std::optional<std::uint16_t> disc_number;
  std::optional<std::uint16_t> release_year;

  friend bool operator==(const TrackValues&, const TrackValues&) = default;
};

// The track's values from its tags (first of each kind wins; names in any
// case): none when title, album, artist or date is missing, or when the
// stream does not state its length.
std::optional<TrackValues> track_values_from_flac(const FlacStream& stream);

// The track values of an audio file; none, silently, for anything that is
// not a readable FLAC file with the required tags.
std::optional<TrackValues> read_track_file(const std::string& os_file, std::string_view file_name);

// ---- shows ---------------------------------------------------------------

using WarningSink = std::function<void(std::string_view line)>;

// Writes the line to standard output.
void print_import_warning(std::string_view line);

enum class MatroskaSkip : std::uint8_t {
  CouldNotOpen = 0,
  FailedToParse = 1,
  NoDuration = 2,
  NoVideoTrack = 3,
};

// The warning line for a Matroska file that is skipped; `os_file` appears in
// its quoted form.
std::string matroska_skip_warning(MatroskaSkip reason, std::string_view os_file);

// The warning line for a release date that does not parse; `file_name`
// appears in its quoted form, the text unchanged.
std::string release_date_warning(std::string_view file_name, std::string_view release_date_text);

using Prober = std::function<ProbeResult(const std::string& path)>;

// Size and duration of a Matroska file from its segment: the last video
// track with a size, the segment duration times the timestamp scale.
// `ffprobe` (probe_with_ffprobe unless a test substitutes it) supplies all
// three values when the demuxer rejects the file, finds no duration or no
// video track with a size.
std::expected<VideoProbe, MatroskaSkip> probe_matroska_video(const std::string& os_file,
                                                             const Prober& ffprobe = probe_with_ffprobe);

struct PosterFile {
  std::string os_file;
  std::string file_name;
  MimeType mime_type = MimeType::Jpeg;

  friend bool operator==(const PosterFile&, const PosterFile&) = default;
};

// The first file in the video's folder, in listing order, named like the
// video with the tag "thumbnail"; it is the poster when it is an image, and
// otherwise there is none.
std::optional<PosterFile> find_show_poster_file(const std::string& video_os_file, std::string_view title,
                                                std::string_view release_date_text);

struct ShowValues {
  MimeType mime_type = MimeType::Mkv;
  VideoProbe probe;
  ParsedMediaName name;
  ReleaseDate release_date;
  std::optional<PosterFile> poster;
};

// The show values of a video file. None for a name without a release-date
// group or a file that is not a video (both silently), for an MP4 file whose
// boxes cannot be read (silently) and for the warned cases.
std::optional<ShowValues> read_show_file(const std::string& os_file, std::string_view file_name,
                                         const WarningSink& warn = print_import_warning,
                                         const Prober& ffprobe = probe_with_ffprobe);

// ---- import results --------------------------------------------------------

// The track to create for a music file, its audio referenced where it lies;
// none, silently, for anything that read_track_file refuses.
std::optional<TrackCreateOptions> track_options_from_file(const ImportFileHandle& handle);

// The poster beside a video, as the image to create for it.
std::optional<ImageBuildOptions> find_show_poster(const std::string& video_os_file, std::string_view title,
                                                  std::string_view release_date_text);

// The show to create for a video file, the video referenced where it lies;
// none for anything that read_show_file refuses (warning as it does).
std::optional<ShowBuildOptions> show_options_from_file(const ImportFileHandle& handle,
                                                       const WarningSink& warn = print_import_warning,
                                                       const Prober& ffprobe = probe_with_ffprobe);

using ImportResults = std::vector<std::unique_ptr<ImportOptions>>;

// Appends what the file describes to `results`: the track record of a music
// file, then the show record of a video (a file is never both). Problems of
// the file append nothing; at most one warning line is printed per file.
void import_media_file(ImportFileHandle handle, ImportResults& results,
                       const WarningSink& warn = print_import_warning, const Prober& ffprobe = probe_with_ffprobe);

// ---- one walked file, read once ---------------------------------------------

// A file of the folder scan opened once for its whole import: the first of
// the growing reads is made at once, the type is detected from its bytes,
// and the audio probe and the album cover continue from them on the same
// descriptor. The bytes go into a buffer that the scan hands from file to
// file, so that no read buffer is allocated and cleared per file.
class ScannedFile {
 public:
  // None when the file cannot be opened or its first bytes cannot be read.
  static std::optional<ScannedFile> read(const ImportFileHandle& handle, Bytes& buffer);

  // What detect_mime_type gives for the file.
  std::optional<MimeType> mime_type() const;

  // What import_media_file appends for the file; `type` is mime_type().
  void import_into(ImportResults& results, std::optional<MimeType> type, const WarningSink& warn = print_import_warning,
                   const Prober& ffprobe = probe_with_ffprobe);

  // What album_cover_from_file gives for the file, from the bytes the audio
  // probe has read; none before import_into has probed it.
  std::optional<Bytes> album_cover() const;

  // The open file as the operating system identifies it.
  const OpenFile& file() const { return file_; }

 private:
  ScannedFile(const ImportFileHandle& handle, OpenFile file, Bytes& buffer, std::size_t read)
      : handle_(&handle), file_(std::move(file)), buffer_(&buffer), read_(read) {}

  std::optional<FlacStream> probe_audio();
  ByteView bytes_read() const { return ByteView(buffer_->data(), read_); }

  const ImportFileHandle* handle_;
  OpenFile file_;
  Bytes* buffer_;
  // How many bytes of the file, from its start, the buffer holds.
  std::size_t read_;
  bool audio_accepted_ = false;
};

}  // namespace quorvel
