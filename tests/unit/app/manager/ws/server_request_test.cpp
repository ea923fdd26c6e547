#include "app/manager/ws/server_request.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(SendServerRequest, WithoutAConnectionFailsButUsesTheIdAndStampsTheTime) {
  WsClientState state;
  DateTime before = DateTime::now();
  EXPECT_FALSE(send_server_request(state, ServerRequest{ServerRequest::GetAccountInfo{}}));
  ASSERT_TRUE(state.last_sent().has_value());
  EXPECT_GE(*state.last_sent(), before);
  EXPECT_EQ(state.request_counter.next(), 2);
}

TEST(SendServerRequest, FramesHoldOneRequestWithTheGivenId) {
  // count 1, Request (2), id, no extra ids, then the request's own bytes
  EXPECT_EQ(encode_request_frame(1, ServerRequest{ServerRequest::GetAccountInfo{}}), (Bytes{1, 2, 1, 0, 0}));
  EXPECT_EQ(encode_request_frame(300, ServerRequest{ServerRequest::GetAccountInfo{}}),
            (Bytes{1, 2, 0xAC, 0x02, 0, 0}));
}

}  // namespace
}  // namespace quorvel
