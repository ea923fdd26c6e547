#include "protocol/subprotocol.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// A plain encoder to hold the library's output against.
std::string reference_base64(ByteView bytes) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = bytes[i] << 16;
    if (i + 1 < bytes.size()) group |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) group |= bytes[i + 2];
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return text;
}

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(as_bytes("")), "");
  EXPECT_EQ(base64_encode(as_bytes("f")), "Zg==");
  EXPECT_EQ(base64_encode(as_bytes("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(as_bytes("foo")), "Zm9v");
  EXPECT_EQ(base64_encode(as_bytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff, 0xbf}), "+/+/");
}

TEST(Base64, LongInputIsEncodedWhole) {
  // Long enough to be encoded in several pieces, and not a multiple of three.
  Bytes bytes(2 * 1024 * 1024 + 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  EXPECT_EQ(base64_encode(bytes), reference_base64(bytes));
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("+/= %\xC3\xA9\x01"), "%2B%2F%3D%20%25%C3%A9%01");
}

TEST(SignallingSubprotocol, CarriesTheTokenInBase64) {
  // 0xfb 0xff encodes as "+/8=", with all three characters that need escaping.
  EXPECT_EQ(signalling_subprotocol(Bytes{0xfb, 0xff}), "base64.bearer.authorization.%2B%2F8%3D");
  EXPECT_EQ(signalling_subprotocol(as_bytes("token")), "base64.bearer.authorization.dG9rZW4%3D");
  EXPECT_EQ(signalling_subprotocol(Bytes{}), "base64.bearer.authorization.");
}

TEST(SignallingUrl, HostAndPath) {
  EXPECT_EQ(signalling_url("localhost:8443"), "wss://localhost:8443/websocket");
  EXPECT_EQ(signalling_url("api.example.org"), "wss://api.example.org/websocket");
}

}  // namespace
}  // namespace quorvel
