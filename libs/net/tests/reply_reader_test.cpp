// The client's reader of replies, fed without a socket: the same bytes get the same verdict
// however the reads split them (whole, byte by byte, at random), for heads the parser refuses,
// for the bounds of a field, the head, a chunk line and the trailers, and for replies it takes.
#include "reply_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::net::detail {
namespace {

class Collected final : public ReplyConsumer {
 public:
  void reply_data(std::string_view data) override { body.append(data); }
  std::string body;
};

// What the reader makes of `bytes` fed a read at a time, each read as long as `next_size` says
// (and the reader's room allows): "failed <why>", "complete <status> <fields> | <body>" or "more"
// when the bytes ran out first.
std::string verdict(std::string_view bytes, const std::function<std::size_t()>& next_size) {
  Collected collected;
  ReplyReader reader(collected, false);
  while (!bytes.empty()) {
    const auto room = reader.prepare();
    const std::size_t n = std::min({bytes.size(), next_size(), room.size()});
    std::memcpy(room.data(), bytes.data(), n);
    reader.commit(n);
    bytes.remove_prefix(n);
    switch (reader.parse()) {
      case ReplyReader::Step::more:
        break;
      case ReplyReader::Step::failed:
        return "failed " + reader.failure();
      case ReplyReader::Step::complete: {
        const ExchangeHead head = reader.head();
        std::string text = "complete " + std::to_string(head.status);
        for (const auto& [name, value] : head.headers) {
          text += " " + name + "=" + (value.size() > 16 ? std::to_string(value.size()) + " bytes" : value);
        }
        return text + " | " + collected.body;
      }
    }
  }
  return "more";
}

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
}

TEST(ReplyReaderTest, TheSameBytesGetTheSameVerdictHoweverTheReadsSplitThem) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      // Heads the parser refuses, none of them ended: the verdict comes with the line at fault.
      {"another protocol", "SSH-2.0-OpenSSH_9.2\r\n", "failed bad version"},
      {"a version it does not speak", "HTTP/1.2 200 OK\r\n", "failed bad version"},
      {"a status that is no number", "HTTP/1.1 2x0 OK\r\nA: b\r\n", "failed bad status"},
      {"a status line too short", "HTTP/1.1 2\r\nA: b\r\n", "failed bad status"},
      {"a control byte in the reason", "HTTP/1.1 200 O\x01K\r\nA: b\r\n", "failed bad reason"},
      {"a space in a field's name", ok + "Bad Name: x\r\nNext: y\r\n", "failed bad field"},
      {"a line without a colon", ok + "A: b\r\nno colon\r\nNext: y\r\n", "failed bad field"},
      {"a control byte in a value", ok + "A: b\001c\r\nB: d\r\n", "failed bad value"},
      {"a carriage return alone", ok + "A: b\rc\r\nB: d\r\n", "failed bad line ending"},
      {"lines ended by a line feed alone", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
       "failed bad line ending"},
      {"two lengths", ok + "Content-Length: 5\r\nContent-Length: 6\r\nX: y\r\n",
       "failed multiple Content-Length"},
      {"a length after chunked", ok + "Transfer-Encoding: chunked\r\nContent-Length: 6\r\nX: y\r\n",
       "failed bad Content-Length"},
      // The bounds, whether what breaks them waits for its end or arrives whole.
      {"a field over the bound", ok + "X-Long: " + std::string(70000, 'a'), "failed field over 64512 bytes"},
      {"a field over the bound, ended", ok + "X-Long: " + std::string(70000, 'a') + "\r\n\r\n",
       "failed field over 64512 bytes"},
      {"a field folded over the bound", ok + "A: b\r\n" + repeated(" c\r\n", 8 * 1024) + "\r\n",
       "failed folded field over 4096 bytes"},
      {"a head over the bound", ok + repeated("X-H: 1\r\n", 110 * 1024), "failed head over 102400 bytes"},
      {"a head over the bound, ended", ok + repeated("X-H: 1\r\n", 110 * 1024) + "\r\n",
       "failed head over 102400 bytes"},
      {"a chunk line over the bound, ended",
       ok + "Transfer-Encoding: chunked\r\n\r\n5;x=" + std::string(5000, 'x') + "\r\nhello\r\n0\r\n\r\n",
       "failed chunk line over 4096 bytes"},
      {"a trailer over the bound, ended", chunked + "0\r\nX-T: " + std::string(70000, 'b') + "\r\n\r\n",
       "failed trailer field over 64512 bytes"},
      {"trailers over the bound, ended", chunked + "0\r\n" + repeated("X-T: 1\r\n", 110 * 1024) + "\r\n",
       "failed trailers over 102400 bytes"},
      // Replies it takes.
      {"a field of the bound",
       ok + "X-Long: " + std::string(64512 - 8, 'a') + "\r\nContent-Length: 2\r\n\r\nok",
       "complete 200 X-Long=64504 bytes Content-Length=2 | ok"},
      {"a folded field", ok + "A: b\r\n  c\r\n\td\r\nContent-Length: 2\r\n\r\nok",
       "complete 200 A=b c d Content-Length=2 | ok"},
      {"no fields", "HTTP/1.1 204 No Content\r\n\r\n", "complete 204 | "},
      {"an interim reply first", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nok",
       "complete 200 Content-Length=2 | ok"},
      {"chunks and a trailer", chunked + "0\r\nX-T: 1\r\n\r\n",
       "complete 200 Transfer-Encoding=chunked X-T=1 | hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(c.bytes, [] { return std::size_t{1} << 20; }), c.verdict);
    EXPECT_EQ(verdict(c.bytes, [] { return std::size_t{1}; }), c.verdict);
    for (unsigned seed : {1u, 2u, 3u}) {
      std::mt19937 random(seed);
      std::uniform_int_distribution<std::size_t> size(1, 64);
      EXPECT_EQ(verdict(c.bytes, [&] { return size(random); }), c.verdict) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace corvane::net::detail
