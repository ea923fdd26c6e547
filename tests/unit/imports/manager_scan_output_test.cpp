// What a scan stores, byte for byte: the list blocks, the head file and every
// other block file of the data folder, and the preview list, for a library
// laid out like the scan benchmark's. The digests below were taken from the
// scan as it stood before any of its speed work; a change that alters a
// single stored byte, an id or the order of a list shows up here.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/pdb.hpp"
#include "db/sync.hpp"
#include "imports/manager.hpp"
#include "platform/shared/fingerprint.hpp"
#include "unit/storage/storage_fixture.hpp"
#include "unit/support/ebml_builder.hpp"
#include "unit/support/flac_builder.hpp"
#include "unit/support/mp4_builder.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
namespace flac = testing::flac;
namespace ebml = testing::ebml;
namespace mp4 = testing::mp4;

constexpr int kArtists = 5;
constexpr int kAlbums = 20;
constexpr int kTracksPerAlbum = 10;
constexpr int kFilms = 20;

// A stand-in JPEG: the signature at the start, the end-of-image marker at
// the end, which is all the scan looks at.
std::string fake_jpeg(const std::string& seed) { return "\xFF\xD8\xFF\xE0" + seed + std::string(40, 'j') + "\xFF\xD9"; }

std::string tagged_flac(int album, int track, const std::string& artist, const std::string& title) {
  std::string cover = fake_jpeg(fmt::format("cover of album {}", album));
  std::string comments = flac::vorbis_comments({fmt::format("TITLE=Track {}", track), "ALBUM=" + title,
                                                "ARTIST=" + artist, "DATE=2001",
                                                fmt::format("TRACKNUMBER={}", track)});
  // Every track carries its album's cover, as ripped albums do.
  std::uint64_t samples = 44100ull * (120 + track) + static_cast<std::uint64_t>(album) * 37;
  return "fLaC" + flac::block(0, flac::stream_info(44100, samples), false) +
         flac::block(6, flac::picture(cover), false) + flac::block(4, comments, true) + std::string(1024, 'a');
}

std::string matroska_film(int film) {
  std::string tracks = ebml::element(ebml::kTracks, ebml::video_track(1, {320, 240, {}, {}, {}}) + ebml::audio_track(2));
  return ebml::header() + ebml::segment(ebml::info(2000.0 + film) + tracks + ebml::cluster());
}

std::string mp4_film(int film) {
  using namespace mp4;
  return ftyp() + box("moov", trak("vide", tkhd(320, 240), mdhd(90000, 180000 + static_cast<std::uint64_t>(film)),
                                   avc1(320, 240)));
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The order in which a folder lists its entries depends on the file system,
// and the ids follow the walk; so every media file lies in a folder of its
// own, and the folders are scanned in the order they were made.
struct BenchLikeLibrary {
  testing::TempDir dir;
  std::vector<std::string> folders;

  void add_album(int album, int tracks) {
    std::string artist = fmt::format("Artist {}", album % kArtists);
    std::string title = fmt::format("Album {}", album);
    for (int track = 1; track <= tracks; ++track) {
      fs::path folder = dir.path() / "music" / artist / title / fmt::format("Track {:02}", track);
      write_file(folder / fmt::format("{:02} Track {}.flac", track, track), tagged_flac(album, track, artist, title));
      folders.push_back(folder.string());
    }
  }

  void add_film(int film) {
    std::string name = fmt::format("Film {} (2001)", film);
    fs::path folder = dir.path() / "films" / name;
    const bool matroska = film % 2 == 0;
    write_file(folder / (name + (matroska ? ".mkv" : ".mp4")), matroska ? matroska_film(film) : mp4_film(film));
    write_file(folder / (name + " - thumbnail.jpg"), fake_jpeg(name));
    folders.push_back(folder.string());
  }
};

// The head file with every block's date cleared and every local path made
// relative to the library, the two things that differ from run to run.
std::string normalised_head(const Bytes& bytes, const std::string& root) {
  auto head = decode_head_file(bytes);
  if (!head) return "undecodable head";
  for (Block& block : head->index.blocks) {
    block.last_modified_date = DateTime{};
    if (auto path = content_ref_path(block)) {
      if (path->starts_with(root)) block.inline_content = encode_compact(path->substr(root.size()));
    }
  }
  Bytes encoded = encode_head_file(*head);
  return std::string(encoded.begin(), encoded.end());
}

using Digests = std::map<std::string, std::string>;

std::string printed(const Digests& digests) {
  std::string out;
  for (const auto& [name, digest] : digests) out += fmt::format("      {{\"{}\", \"{}\"}},\n", name, digest);
  return out;
}

class ScanOutputTest : public testing::StorageTest {
 protected:
  // Every file of the data folder by name, and the preview list.
  Digests digests(const MediaLibrary& library, const std::string& root) const {
    Digests out;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      std::string name = entry.path().filename().string();
      std::string bytes = testing::read_whole(entry.path().string());
      if (name == std::to_string(kHeadBlockId)) bytes = normalised_head(Bytes(bytes.begin(), bytes.end()), root);
      out[name] = sha256_hex(bytes);
    }
    std::string previews;
    for (const auto& preview : library.preview_list.copy()) previews += debug_string(preview) + "\n";
    out["previews"] = sha256_hex(previews);
    return out;
  }
};

TEST_F(ScanOutputTest, TheStoredBytesOfABenchLikeLibraryStayAsTheyWere) {
  BenchLikeLibrary library;
  for (int album = 0; album < kAlbums; ++album) library.add_album(album, kTracksPerAlbum);
  for (int film = 0; film < kFilms; ++film) library.add_film(film);
  const std::string root = library.dir.path().string();
  ASSERT_TRUE(start_storage(opened_));

  MediaLibrary first;
  auto report = import_directories(library.folders, db, first);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->tracks_created, static_cast<std::size_t>(kAlbums * kTracksPerAlbum));
  EXPECT_EQ(report->shows_created, static_cast<std::size_t>(kFilms));
  EXPECT_TRUE(report->failures.empty());
  const Digests after_first = digests(first, root);
  const Digests expected_first = {
      {"0", "a122001720fab88d26f3b3e55f964f810311189e4e729b7f6d73434288bdefc3"},
      {"10", "eb601ba249a2433cecc79c80cf9e0eced975cd86b08526e8fd53cecc47d37670"},
      {"3", "a68aa93aa1ba521250bb6912f5095e829fb2ff735d6202a204eca48d62b24f1a"},
      {"301", "0a9351226a312b9fb992409311765d6d5b7b17fcfbd690cbc47b776b2d6173c5"},
      {"312", "b233438ebdc9e637f32a7423fec655a78e2c50807284fb315f670ca253055f10"},
      {"323", "59db5c7f0d75832b9e2d82b5962a7cf30883702820f25ceb46fc6307f7407052"},
      {"334", "e16b29c2b170bf90030f55d5e178c5b4b2f6807352aa2393f5e367f17e245a2e"},
      {"345", "241a7a53fc7ce3fb7da1796f40a6b08cfdac1d1b2680df916c30a63b01089134"},
      {"356", "98e4cff456b6abbcd9ca113f0906b747d740cdd7884fd84f5e6600863c7d2a83"},
      {"367", "8709ed1515feefcbf1ccd444b6ade647359fd5ed37128de1bd03cdd8eca1c1df"},
      {"378", "b7d7618f291dd36455958b1f45685a6580e99e58864336af025d8827c69685b6"},
      {"389", "f12568e55165e9dd516bd9d2dd8e8f497fda5d98c0e3f6ab562a370f6370bdcf"},
      {"4", "6cdc9f19d330966c1f91c11e16eec7723b35730335d5d0c9cf34d43f02a8c3da"},
      {"400", "ff115a63ce86e29126965740ce540b336950de38ad5f6cc4de8d1a5e718c3419"},
      {"411", "b9538a00ed106fca61332a7186d2e7c68d65fc2e0781a8060546b4cd456be3e0"},
      {"422", "4b99cea198b68c91af382af631019f38fd004245bd42b175fbdd61919823605a"},
      {"433", "c41b90d0b4e52983ce248a5e0b68774463af9b59e7bc01324904033897dbad85"},
      {"444", "ee5986eaa444e49408717668578623f887a9595bff5974b9656fba493baf7f79"},
      {"455", "a71b24baf689a4ebcd5fa8dfebb7505febadf150260c178e2af53d5598a415a6"},
      {"466", "1b546d30294c2a2558493b4701d4244d15e01838b05d3ec953d5d777e42277cf"},
      {"477", "9db368ed4d19e5f8eaf83bfe2ae00b563bf794367f5a40906002f5e51bc6f7ca"},
      {"488", "78ce9e471e0c8ee91916ee31c1da21c729d3dfda04012ddbf08a3a2a049f3d8c"},
      {"499", "37f316dfc95b4efa333bc164771f1bcda01935b01529a68e5df9529df1f7641f"},
      {"5", "6efd60cb435666061a6f7cce622dc2d9f629429d55ff835d354a63b45b170078"},
      {"510", "639cd314fcabe2919c6e3371dffbf425f51213016ab6704a937dce6c598e7258"},
      {"6", "43e778333530dd3d1b455619d44dcd0cd1a4c337c3b32590ae2263016ff64c99"},
      {"7", "8e934f96827f21700a358136dd28c37cef7fc9df35bf4bc8b811aafc25f11e0d"},
      {"previews", "0106cf82f331a83ca257df9c83ed7295eebec7e9522c9f2751c248de1b6aea6e"},
  };
  EXPECT_EQ(after_first, expected_first) << "after the first scan:\n" << printed(after_first);

  // A later run: the lists come back from the data folder, and the next scan
  // adds tracks to albums and artists that are already there, a new album of
  // a known artist and a new film.
  close();
  reset_type_id_registry_for_testing();
  open_fresh();
  ASSERT_TRUE(start_storage(opened_));
  library.folders.clear();
  library.add_album(3, kTracksPerAlbum + 2);
  library.add_album(kAlbums, 3);
  library.add_film(kFilms);
  MediaLibrary second;
  report = import_directories(library.folders, db, second);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->tracks_created, 2u + 3u);
  EXPECT_EQ(report->shows_created, 1u);
  EXPECT_EQ(report->files_known, static_cast<std::size_t>(kTracksPerAlbum));
  const Digests after_second = digests(second, root);
  const Digests expected_second = {
      {"0", "9da398acf78efcc0b999e579507e0920d13494932cc0932f7fab90323acbe794"},
      {"10", "fbb86f784f24a48fe4e094d4de63a9503c3277d3feb9b789a2252461ae991740"},
      {"3", "f04417d2641dd84144979da624e0c44a2c1fd7e574fb0f992f123d7ec007e6d7"},
      {"301", "0a9351226a312b9fb992409311765d6d5b7b17fcfbd690cbc47b776b2d6173c5"},
      {"312", "b233438ebdc9e637f32a7423fec655a78e2c50807284fb315f670ca253055f10"},
      {"323", "59db5c7f0d75832b9e2d82b5962a7cf30883702820f25ceb46fc6307f7407052"},
      {"334", "e16b29c2b170bf90030f55d5e178c5b4b2f6807352aa2393f5e367f17e245a2e"},
      {"345", "241a7a53fc7ce3fb7da1796f40a6b08cfdac1d1b2680df916c30a63b01089134"},
      {"356", "98e4cff456b6abbcd9ca113f0906b747d740cdd7884fd84f5e6600863c7d2a83"},
      {"367", "8709ed1515feefcbf1ccd444b6ade647359fd5ed37128de1bd03cdd8eca1c1df"},
      {"378", "b7d7618f291dd36455958b1f45685a6580e99e58864336af025d8827c69685b6"},
      {"389", "f12568e55165e9dd516bd9d2dd8e8f497fda5d98c0e3f6ab562a370f6370bdcf"},
      {"4", "5ef5f9223a8227524ec5dcf0af36bd85dbf2df4f6faaab5269561b5c3a83959d"},
      {"400", "ff115a63ce86e29126965740ce540b336950de38ad5f6cc4de8d1a5e718c3419"},
      {"411", "b9538a00ed106fca61332a7186d2e7c68d65fc2e0781a8060546b4cd456be3e0"},
      {"422", "4b99cea198b68c91af382af631019f38fd004245bd42b175fbdd61919823605a"},
      {"433", "c41b90d0b4e52983ce248a5e0b68774463af9b59e7bc01324904033897dbad85"},
      {"444", "ee5986eaa444e49408717668578623f887a9595bff5974b9656fba493baf7f79"},
      {"455", "a71b24baf689a4ebcd5fa8dfebb7505febadf150260c178e2af53d5598a415a6"},
      {"466", "1b546d30294c2a2558493b4701d4244d15e01838b05d3ec953d5d777e42277cf"},
      {"477", "9db368ed4d19e5f8eaf83bfe2ae00b563bf794367f5a40906002f5e51bc6f7ca"},
      {"488", "78ce9e471e0c8ee91916ee31c1da21c729d3dfda04012ddbf08a3a2a049f3d8c"},
      {"499", "37f316dfc95b4efa333bc164771f1bcda01935b01529a68e5df9529df1f7641f"},
      {"5", "6efd60cb435666061a6f7cce622dc2d9f629429d55ff835d354a63b45b170078"},
      {"510", "639cd314fcabe2919c6e3371dffbf425f51213016ab6704a937dce6c598e7258"},
      {"563", "083936fd871b83849564308eb1da0c43ac5d172452b40653935bc818f41df31d"},
      {"6", "80d192f40da1e9648713fce25d0037170de0eb01af9105d09694680dfe89b89f"},
      {"7", "ff11f12e12824baa8f5f63be907591e9edfd140f4c42aa4cc6b5276a209af829"},
      {"previews", "6f958836b602d185318ff5c36e4646ef9ff4c436853043041adcfa5e4a7a59f4"},
  };
  EXPECT_EQ(after_second, expected_second) << "after the second scan:\n" << printed(after_second);
}

}  // namespace
}  // namespace quorvel
