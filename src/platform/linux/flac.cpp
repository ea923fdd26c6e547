#include "platform/linux/flac.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include <FLAC++/decoder.h>

#include "encoding/text_forms.hpp"

namespace quorvel {

namespace {

class BufferDecoder : public FLAC::Decoder::Stream {
 public:
  // Makes the decoder read `bytes` afresh; it must not be initialised.
  void start(ByteView bytes, bool with_pictures) {
    bytes_ = bytes;
    position_ = 0;
    with_pictures_ = with_pictures;
    stream_ = FlacStream{};
    saw_stream_info_ = false;
    saw_error_ = false;
  }

  FlacStream& stream() { return stream_; }
  bool saw_stream_info() const { return saw_stream_info_; }
  bool saw_error() const { return saw_error_; }

 protected:
  ::FLAC__StreamDecoderReadStatus read_callback(FLAC__byte buffer[], size_t* bytes) override {
    if (position_ >= bytes_.size()) {
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    std::size_t n = std::min(*bytes, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    *bytes = n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }

  ::FLAC__StreamDecoderWriteStatus write_callback(const ::FLAC__Frame*, const FLAC__int32* const[]) override {
    // Audio is never decoded; reaching a frame means the metadata is done.
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }

  void metadata_callback(const ::FLAC__StreamMetadata* metadata) override {
    switch (metadata->type) {
      case FLAC__METADATA_TYPE_STREAMINFO: {
        const auto& info = metadata->data.stream_info;
        saw_stream_info_ = true;
        stream_.sample_rate = info.sample_rate;
        if (info.total_samples != 0) stream_.total_samples = info.total_samples;
        break;
      }
      case FLAC__METADATA_TYPE_VORBIS_COMMENT: {
        const auto& comments = metadata->data.vorbis_comment;
        stream_.comments.reserve(stream_.comments.size() + comments.num_comments);
        for (FLAC__uint32 i = 0; i < comments.num_comments; ++i) {
          const auto& entry = comments.comments[i];
          std::string_view text(reinterpret_cast<const char*>(entry.entry), entry.length);
          auto equals = text.find('=');
          // An entry without "=" is not a field; it is passed over.
          if (equals == std::string_view::npos) continue;
          stream_.comments.push_back({utf8_lossy(text.substr(0, equals)), utf8_lossy(text.substr(equals + 1))});
        }
        break;
      }
      case FLAC__METADATA_TYPE_PICTURE: {
        if (!with_pictures_) break;
        const auto& picture = metadata->data.picture;
        FlacPicture out;
        out.picture_type = static_cast<std::uint32_t>(picture.type);
        out.mime_type = picture.mime_type ? picture.mime_type : "";
        out.data.assign(picture.data, picture.data + picture.data_length);
        stream_.pictures.push_back(std::move(out));
        break;
      }
      default:
        break;
    }
  }

  void error_callback(::FLAC__StreamDecoderErrorStatus) override { saw_error_ = true; }

 private:
  ByteView bytes_;
  std::size_t position_ = 0;
  bool with_pictures_ = false;
  FlacStream stream_;
  bool saw_stream_info_ = false;
  bool saw_error_ = false;
};

constexpr std::size_t kSignatureBytes = 4;
constexpr std::size_t kBlockHeaderBytes = 4;
constexpr std::uint8_t kLastBlock = 0x80;
constexpr std::uint8_t kBlockType = 0x7f;

std::size_t block_length(ByteView bytes, std::size_t header) {
  return (static_cast<std::size_t>(bytes[header + 1]) << 16) | (static_cast<std::size_t>(bytes[header + 2]) << 8) |
         bytes[header + 3];
}

// The end of the last metadata block, as the blocks' headers give it, when
// that end lies within `bytes`.
std::optional<std::size_t> metadata_end(ByteView bytes) {
  std::size_t position = kSignatureBytes;
  for (;;) {
    if (bytes.size() - position < kBlockHeaderBytes) return std::nullopt;
    const bool last = (bytes[position] & kLastBlock) != 0;
    const std::size_t length = block_length(bytes, position);
    position += kBlockHeaderBytes;
    if (bytes.size() - position < length) return std::nullopt;
    position += length;
    if (last) return position;
  }
}

// Blocks that the decoder is not asked for and only steps over.
bool passed_over(std::uint8_t type, bool with_pictures) {
  return type == FLAC__METADATA_TYPE_PADDING || (type == FLAC__METADATA_TYPE_PICTURE && !with_pictures);
}

// What the decoder is handed. It turns every byte it is handed into its bit
// buffer, stepping over a block's bytes included, and reads nothing after
// the last block: when the metadata is whole within `bytes`, it gets the
// metadata alone, so it never touches the audio behind it, and without the
// blocks it would step over (a cover is most of a track's metadata, padding
// often the rest), copied into `kept` with the last block marked as such.
// Otherwise it gets all of `bytes`, and finds for itself where they fall
// short.
ByteView decoder_input(ByteView bytes, bool with_pictures, Bytes& kept) {
  const std::optional<std::size_t> end = metadata_end(bytes);
  if (!end) return bytes;
  const ByteView metadata = bytes.first(*end);
  bool any_passed_over = false;
  for (std::size_t at = kSignatureBytes; at < metadata.size(); at += kBlockHeaderBytes + block_length(metadata, at)) {
    any_passed_over = any_passed_over || passed_over(metadata[at] & kBlockType, with_pictures);
  }
  if (!any_passed_over) return metadata;
  kept.assign(metadata.begin(), metadata.begin() + kSignatureBytes);
  std::optional<std::size_t> last_kept;
  for (std::size_t at = kSignatureBytes; at < metadata.size();) {
    const std::size_t next = at + kBlockHeaderBytes + block_length(metadata, at);
    if (!passed_over(metadata[at] & kBlockType, with_pictures)) {
      last_kept = kept.size();
      kept.insert(kept.end(), metadata.begin() + static_cast<std::ptrdiff_t>(at),
                  metadata.begin() + static_cast<std::ptrdiff_t>(next));
    }
    at = next;
  }
  // Stream information is never passed over, so a stream that has it keeps
  // a block; one without is the decoder's to refuse, as it stands.
  if (!last_kept) return metadata;
  kept[*last_kept] |= kLastBlock;
  return kept;
}

}  // namespace

std::optional<FlacStream> probe_flac(ByteView bytes, bool with_pictures) {
  // The native container starts with its signature; anything else (an ID3
  // tag in front, Ogg) is not taken.
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "fLaC", 4) != 0) return std::nullopt;
  // Making a decoder allocates and clears several large tables, and the
  // folder scan probes one file after another: each thread keeps one
  // decoder and initialises it again for every probe (finishing a decode
  // puts every setting back to its default).
  thread_local BufferDecoder decoder;
  Bytes kept;
  decoder.finish();
  decoder.start(decoder_input(bytes, with_pictures, kept), with_pictures);
  decoder.set_md5_checking(false);
  decoder.set_metadata_respond(FLAC__METADATA_TYPE_VORBIS_COMMENT);
  if (with_pictures) decoder.set_metadata_respond(FLAC__METADATA_TYPE_PICTURE);
  if (decoder.init() != FLAC__STREAM_DECODER_INIT_STATUS_OK) return std::nullopt;
  bool processed = decoder.process_until_end_of_metadata();
  auto state = decoder.get_state();
  decoder.finish();
  // After the last metadata block the decoder looks for the first frame;
  // any other state means the metadata was cut short or damaged.
  if (!processed || state != FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC || decoder.saw_error() ||
      !decoder.saw_stream_info()) {
    return std::nullopt;
  }
  return std::move(decoder.stream());
}

}  // namespace quorvel
