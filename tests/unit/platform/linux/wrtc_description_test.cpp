#include "platform/linux/wrtc_description.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {
namespace {

TEST(WrtcSessionDescription, JsonFormHasTypeAndSdp) {
  auto parsed = parse_session_description(R"({"sdp":"v=0\r\n","type":"answer"})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->type, "answer");
  EXPECT_EQ(parsed->sdp, "v=0\r\n");
  EXPECT_EQ(write_session_description({"offer", "v=0\r\n"}), R"({"sdp":"v=0\r\n","type":"offer"})");
  for (std::string type : {"offer", "answer", "pranswer", "rollback"}) {
    EXPECT_TRUE(parse_session_description(write_session_description({type, ""})).has_value()) << type;
  }
}

TEST(WrtcSessionDescription, RefusesWhatIsNotADescription) {
  for (std::string_view text : {"{}", "", "[]", "\"offer\"", R"({"type":"offer"})", R"({"sdp":""})",
                                R"({"type":"Offer","sdp":""})", R"({"type":1,"sdp":""})",
                                R"({"type":"answer","sdp":null})", R"({"type":"answer","sdp":"x")"}) {
    EXPECT_FALSE(parse_session_description(text).has_value()) << text;
  }
}

TEST(WrtcSessionDescription, RefusesWhatIsTooLongOrTooDeepBeforeReadingIt) {
  const std::string head = R"({"type":"offer","sdp":")";
  const std::string tail = R"("})";
  const std::string longest = head + std::string(kMaxSessionDescriptionBytes - head.size() - tail.size(), 'x') + tail;
  EXPECT_TRUE(parse_session_description(longest).has_value());
  EXPECT_FALSE(parse_session_description(longest + " ").has_value());

  // Nesting is refused as it is met, whatever follows; a shallow extra
  // member is not.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto inside = [&](int depth) { return R"({"type":"offer","sdp":"","x":)" + nested(depth) + "}"; };
  EXPECT_TRUE(parse_session_description(inside(kMaxSessionDescriptionDepth - 1)).has_value());
  EXPECT_FALSE(parse_session_description(inside(kMaxSessionDescriptionDepth)).has_value());
  EXPECT_FALSE(parse_session_description(std::string(kMaxSessionDescriptionBytes, '[')).has_value());
}

TEST(WrtcSessionDescription, OriginIsTheFirstOriginLineOfTheSdp) {
  struct Case {
    std::string_view json;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {R"({"type":"offer","sdp":"v=0\r\no=- 42 2 IN IP4 127.0.0.1\r\ns=-\r\n"})", "o=- 42 2 IN IP4 127.0.0.1"},
      {R"({"type":"offer","sdp":"o=a 1 1 IN IP4 0.0.0.0"})", "o=a 1 1 IN IP4 0.0.0.0"},
      {R"({"type":"offer","sdp":"v=0\no=first\no=second\n"})", "o=first"},
      // Only at the start of a line.
      {R"({"type":"offer","sdp":"v=0 o=x\r\ns=-\r\n"})", std::nullopt},
      {R"({"type":"offer","sdp":""})", std::nullopt},
      {R"({"type":"offer"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(session_origin(c.json), c.origin) << c.json;
}

TEST(WrtcCandidate, LineGainsItsPrefixOnce) {
  EXPECT_EQ(candidate_line("1 1 udp 2122260223 127.0.0.1 5000 typ host"),
            "candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host");
  EXPECT_EQ(candidate_line("candidate:1 1 udp 1 127.0.0.1 5000 typ host"), "candidate:1 1 udp 1 127.0.0.1 5000 typ host");
  EXPECT_EQ(candidate_line(""), "candidate:");
}

}  // namespace
}  // namespace quorvel
