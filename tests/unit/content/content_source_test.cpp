#include "content/content_source.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel {
namespace {

TEST(ContentIdForm, TypeInTheHighHalfRowInTheLow) {
  struct Case {
    std::uint32_t type_id;
    std::uint32_t row_id;
    ContentId id;
  };
  const std::vector<Case> cases = {
      {300, 7, 0x0000012C00000007ull},
      {200, 5, 0x000000C800000005ull},
      {2, 3, 0x0000000200000003ull},
      {300, 0, 0x0000012C00000000ull},
      {300, 4294967295u, 0x0000012CFFFFFFFFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(make_content_id(c.type_id, c.row_id), c.id);
    EXPECT_EQ(content_id_type_id(c.id), c.type_id);
    EXPECT_EQ(content_id_row_id(c.id), c.row_id);
  }
}

TEST(PeerRemoteRefForm, TwoVarintsDeviceFirst) {
  PeerRemoteRef ref{1, make_content_id(300, 7)};
  EXPECT_EQ(encode_compact(ref), (Bytes{0x01, 0x87, 0x80, 0x80, 0x80, 0xC0, 0x25}));
  EXPECT_EQ(decode_compact<PeerRemoteRef>(encode_compact(ref)), ref);
}

TEST(AnyFileHandleDebug, NamesTheVariant) {
  EXPECT_EQ(debug_string(AnyFileHandle(AnyFileHandle::System{ImportFileHandle{"/m/a.flac", "a.flac", true}})),
            "System(ImportFileHandle { os_file: \"/m/a.flac\", path: \"a.flac\", "
            "flag_should_reference_file_in_place: true })");
  EXPECT_EQ(debug_string(AnyFileHandle(AnyFileHandle::Blob{{1, 2}})), "Blob(<2 bytes>)");
  EXPECT_EQ(debug_string(AnyFileHandle(AnyFileHandle::RemoteBlock{{4, 5}})),
            "RemoteBlock(PeerRemoteRef { peer_device_id: 4, peer_content_id: 5 })");
}

}  // namespace
}  // namespace quorvel
