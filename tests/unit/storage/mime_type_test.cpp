#include "storage/mime_type.hpp"

#include <gtest/gtest.h>

#include "encoding/compact.hpp"

namespace quorvel {
namespace {

enum class Class { Image, Audio, Video };

TEST(MimeTypeTable, CodesIndicesClassesAndNames) {
  struct Row {
    MimeType type;
    std::uint16_t code;
    std::uint32_t index;
    Class kind;
    const char* name;
  };
  const std::vector<Row> table = {
      {MimeType::Jpeg, 0, 0, Class::Image, "Jpeg"},     {MimeType::Png, 1, 1, Class::Image, "Png"},
      {MimeType::WebP, 2, 2, Class::Image, "WebP"},     {MimeType::Tiff, 3, 3, Class::Image, "Tiff"},
      {MimeType::Dng, 4, 4, Class::Image, "Dng"},       {MimeType::Heic, 5, 5, Class::Image, "Heic"},
      {MimeType::Pbm, 6, 6, Class::Image, "Pbm"},       {MimeType::Pgm, 7, 7, Class::Image, "Pgm"},
      {MimeType::Ppm, 8, 8, Class::Image, "Ppm"},       {MimeType::Ico, 9, 9, Class::Image, "Ico"},
      {MimeType::Svg, 10, 10, Class::Image, "Svg"},     {MimeType::Gif, 11, 11, Class::Image, "Gif"},
      {MimeType::Flac, 1000, 12, Class::Audio, "Flac"}, {MimeType::Mkv, 2000, 13, Class::Video, "Mkv"},
      {MimeType::Mp4, 2001, 14, Class::Video, "Mp4"},   {MimeType::Webm, 2002, 15, Class::Video, "Webm"},
  };
  ASSERT_EQ(table.size(), kMimeTypeVariantCount);
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<std::uint16_t>(row.type), row.code);
    EXPECT_EQ(mime_type_index(row.type), row.index);
    EXPECT_EQ(mime_type_from_index(row.index), row.type);
    EXPECT_EQ(mime_type_from_code(row.code), row.type);
    EXPECT_EQ(is_image(row.type), row.kind == Class::Image);
    EXPECT_EQ(is_audio(row.type), row.kind == Class::Audio);
    EXPECT_EQ(is_video(row.type), row.kind == Class::Video);
    EXPECT_EQ(debug_string(row.type), row.name);
    // Encoded records carry the index, never the code.
    EXPECT_EQ(encode_compact(row.type), Bytes{static_cast<std::uint8_t>(row.index)});
    EXPECT_EQ(decode_compact<MimeType>(Bytes{static_cast<std::uint8_t>(row.index)}), row.type);
  }
}

TEST(MimeTypeTable, UnknownIndicesAndCodesAreRefused) {
  EXPECT_EQ(decode_compact<MimeType>(Bytes{0x10}).error(), DecodeError::InvalidValue);
  EXPECT_EQ(mime_type_from_index(16), std::nullopt);
  for (std::int64_t code : {12, 999, 1001, 1999, 2003, -1, 65536}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(mime_type_from_code(code), std::nullopt);
  }
}

}  // namespace
}  // namespace quorvel
