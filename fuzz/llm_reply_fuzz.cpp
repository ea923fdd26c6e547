// The model server's reply stream: the body cut into pieces anywhere, split
// into lines and read object by object as a chat reads it.
//
// The input's first bytes choose the piece lengths, the rest is the body.
// The lines handed over, and so the reply, the listener's calls and where
// the reading stops, are the same however the body was cut.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/manager/wrtc/llm_chat.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace quorvel;

// What the listener saw, in order.
class RecordingListener final : public LlmReplyListener {
 public:
  void on_llm_reply_started(const LlmChat&, std::string_view reply) override {
    QUORVEL_FUZZ_CHECK(!started && !finished && !reply.empty());
    started = true;
    pieces.emplace_back(reply);
    last_reply = reply;
  }
  void on_llm_reply_piece(const LlmChat&, std::string_view reply, std::string piece) override {
    QUORVEL_FUZZ_CHECK(started && !finished && !piece.empty());
    QUORVEL_FUZZ_CHECK(reply == last_reply + piece);
    pieces.push_back(std::move(piece));
    last_reply = reply;
  }
  void on_llm_reply_finished(const LlmChat&, std::string_view reply) override {
    QUORVEL_FUZZ_CHECK(!finished);
    QUORVEL_FUZZ_CHECK(reply == last_reply);
    finished = true;
  }

  bool started = false;
  bool finished = false;
  std::vector<std::string> pieces;
  std::string last_reply;
};

struct Reading {
  std::vector<std::string> lines;
  bool stopped = false;
  std::vector<std::string> pieces;
  ChatMessage reply;
};

// Reads `body` cut at the given lengths (cycled; 0 lengths are skipped).
Reading read(std::string_view body, const std::vector<std::size_t>& cuts) {
  RecordingListener listener;
  LlmChat chat{{}, listener};
  LlmReplyReader reader(chat);
  Reading reading;
  LlmObjectHandler on_object = [&](std::string_view line) {
    QUORVEL_FUZZ_CHECK(!reading.stopped);
    QUORVEL_FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    reading.lines.emplace_back(line);
    return reader.add(line);
  };
  LlmLineSplitter splitter(on_object);
  std::size_t at = 0;
  std::size_t next_cut = 0;
  while (at < body.size()) {
    std::size_t length = cuts.empty() ? body.size() : cuts[next_cut++ % cuts.size()];
    if (length == 0) length = 1;
    std::string_view piece = body.substr(at, length);
    at += piece.size();
    if (!splitter.add(piece)) {
      reading.stopped = true;
      break;
    }
  }
  // As the client does: the last unfinished line counts unless the reading
  // was stopped.
  if (!reading.stopped) splitter.finish();
  reading.reply = reader.finish();
  QUORVEL_FUZZ_CHECK(listener.finished);
  QUORVEL_FUZZ_CHECK(reading.reply.content == listener.last_reply);
  QUORVEL_FUZZ_CHECK(chat.history.size() == 1 && chat.history.back() == reading.reply);
  std::string joined;
  for (const std::string& piece : listener.pieces) joined += piece;
  QUORVEL_FUZZ_CHECK(joined == reading.reply.content);
  reading.pieces = std::move(listener.pieces);
  return reading;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = quorvel::fuzz::input_text(data, size);
  if (input.empty()) return 0;
  const std::size_t cut_count = static_cast<std::uint8_t>(input[0]) % 8;
  if (input.size() < 1 + cut_count) return 0;
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < cut_count; ++i) cuts.push_back(static_cast<std::uint8_t>(input[1 + i]) % 64);
  const std::string_view body = input.substr(1 + cut_count);

  const Reading whole = read(body, {});
  const Reading cut = read(body, cuts);
  const Reading bytewise = read(body, {1});
  for (const Reading* other : {&cut, &bytewise}) {
    QUORVEL_FUZZ_CHECK(other->lines == whole.lines);
    QUORVEL_FUZZ_CHECK(other->stopped == whole.stopped);
    QUORVEL_FUZZ_CHECK(other->pieces == whole.pieces);
    QUORVEL_FUZZ_CHECK(other->reply == whole.reply);
  }

  // The lines are the body's own, blank ones left out, up to where the
  // reading stopped.
  std::vector<std::string> expected;
  std::size_t at = 0;
  while (at <= body.size()) {
    std::size_t end = body.find('\n', at);
    if (end == std::string_view::npos) {
      if (at < body.size() && !blank(body.substr(at))) expected.emplace_back(body.substr(at));
      break;
    }
    if (!blank(body.substr(at, end - at))) expected.emplace_back(body.substr(at, end - at));
    at = end + 1;
  }
  if (whole.stopped) {
    QUORVEL_FUZZ_CHECK(whole.lines.size() <= expected.size());
    expected.resize(whole.lines.size());
  }
  QUORVEL_FUZZ_CHECK(whole.lines == expected);
  return 0;
}
