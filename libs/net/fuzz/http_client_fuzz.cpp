// The HTTP client's reading of replies on its own sockets (ReplyReader: the head, body data,
// interim replies, the end, replies one after another on a connection) on any bytes a peer may
// send, fed as reads bring them. The first byte says how:
//   bit 0: streaming: what follows the first three bytes is a prefix and a segment (split where
//          bytes 1 and 2 say). The prefix is fed once, with its runs of 8 or more equal bytes
//          stretched into runs of 4^n bytes (testkit/fuzz_stream.h: 8 bytes stand for 64 KiB), so
//          that one field or one trailer can outgrow what a parser holds of it; then the segment
//          again and again, as a peer that never stops sends it; kStreamedBytes in all. The reader
//          must keep to its bounds whatever it is fed: a buffer that grows with the stream ends
//          the run at the allocation limit this target sets (kMallocLimit, unless the command line
//          names one).
//   bit 1: the reply answers HEAD (it has no body, whatever its head says).
//   bits 2-7: the size of each read, 1 to 64 KiB.
// Otherwise the bytes are fed once, then the end of the stream; and the first reply's verdict
// (its head and body, its failure, or more to come) must be the same whether the bytes come in
// reads of that size or as few as the reader takes them in: the run aborts when it is not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "reply_reader.h"
#include "testkit/fuzz_stream.h"

namespace {

using corvane::net::detail::ReplyReader;

constexpr std::size_t kStreamedBytes = 16u * 1024 * 1024;
constexpr std::size_t kPieceBytes = 64 * 1024;
// Far above what the reader may hold (a head, trailers and a read), far below what it would take
// to hold the stream.
constexpr const char* kMallocLimit = "-malloc_limit_mb=8";

class CountingConsumer final : public corvane::net::detail::ReplyConsumer {
 public:
  void reply_data(std::string_view data) override { bytes += data.size(); }
  std::size_t bytes = 0;
};

// Moves the next read of `bytes`, at most `read_size` (and the reader's room), into the reader.
void take_read(ReplyReader& reader, std::string_view& bytes, std::size_t read_size) {
  const auto room = reader.prepare();
  const std::size_t n = std::min({bytes.size(), read_size, room.size()});
  std::memcpy(room.data(), bytes.data(), n);
  reader.commit(n);
  bytes.remove_prefix(n);
}

// Feeds `bytes` to the reader a read at a time; false once the reader is done with the
// connection (a failure, or a reply after which the connection is not kept).
bool feed(ReplyReader& reader, std::string_view bytes, std::size_t read_size) {
  while (!bytes.empty()) {
    take_read(reader, bytes, read_size);
    for (;;) {
      const ReplyReader::Step step = reader.parse();
      if (step == ReplyReader::Step::failed) return false;
      if (step == ReplyReader::Step::more) break;
      (void)reader.head();
      if (!reader.leaves_connection_reusable() && reader.buffered() == 0) return false;
      // The next reply on the connection, from what is left.
      reader.start();
      if (reader.buffered() == 0) break;
    }
  }
  return true;
}

// What the reader makes of the first reply in `bytes`, fed in reads of `read_size`.
std::string first_verdict(std::string_view bytes, std::size_t read_size, bool head_request) {
  CountingConsumer consumer;
  ReplyReader reader(consumer, head_request);
  while (!bytes.empty()) {
    take_read(reader, bytes, read_size);
    switch (reader.parse()) {
      case ReplyReader::Step::more:
        break;
      case ReplyReader::Step::failed:
        return "failed " + reader.failure();
      case ReplyReader::Step::complete: {
        const auto head = reader.head();
        std::string text = "complete " + std::to_string(head.status);
        for (const auto& [name, value] : head.headers) text += " " + name + "=" + value;
        return text + " body " + std::to_string(consumer.bytes);
      }
    }
  }
  const bool ended = reader.ends_with_stream();
  return std::string(ended ? "ended" : "more") + " body " + std::to_string(consumer.bytes);
}

// Feeds the stream's pieces (a text repeated for as many bytes as the piece says), at most
// `most` bytes in all; false once the reader is done with the connection.
bool feed_pieces(ReplyReader& reader, const std::vector<corvane::testkit::StreamPiece>& pieces,
                 std::size_t most, std::size_t read_size) {
  std::size_t fed = 0;
  std::string repeated;
  for (const auto& piece : pieces) {
    if (piece.text.empty()) continue;
    repeated.clear();
    while (repeated.size() < kPieceBytes) repeated.append(piece.text);
    for (std::uint64_t left = piece.bytes; left > 0 && fed < most;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>({left, repeated.size(), most - fed}));
      if (!feed(reader, std::string_view(repeated).substr(0, n), read_size)) return false;
      left -= n;
      fed += n;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view((*argv)[i]).starts_with("-malloc_limit_mb=")) return 0;
  }
  // libFuzzer reads its options after this returns; those of the command line come later and win.
  static std::vector<char*> with_limit;
  with_limit.assign(*argv, *argv + *argc);
  with_limit.insert(with_limit.begin() + 1, const_cast<char*>(kMallocLimit));
  with_limit.push_back(nullptr);
  *argc += 1;
  *argv = with_limit.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool streaming = (data[0] & 1) != 0;
  const bool head_request = (data[0] & 2) != 0;
  const std::size_t read_size = 1 + (static_cast<std::size_t>(data[0] >> 2) * 1024);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 3, size - 3);

  CountingConsumer consumer;
  ReplyReader reader(consumer, head_request);
  if (!streaming) {
    if (feed(reader, bytes, read_size)) (void)reader.ends_with_stream();
    const std::string split = first_verdict(bytes, read_size, head_request);
    const std::string whole = first_verdict(bytes, bytes.size(), head_request);
    if (split != whole) {
      std::fprintf(stderr, "reads of %zu bytes: %s\nreads as large as the reader takes: %s\n", read_size,
                   split.c_str(), whole.c_str());
      std::abort();
    }
    return 0;
  }
  const std::size_t split = std::min<std::size_t>(bytes.size(), (std::size_t(data[1]) << 8) | data[2]);
  const auto prefix = corvane::testkit::stretch_runs({}, bytes.substr(0, split));
  const std::string_view segment = bytes.substr(split);
  if (!feed_pieces(reader, prefix, kStreamedBytes, read_size) || segment.empty()) return 0;
  // Pieces of about a read, so that a short segment costs as few calls as a long one.
  std::string repeated;
  while (repeated.size() < kPieceBytes) repeated.append(segment);
  std::uint64_t fed = 0;
  for (const auto& piece : prefix) fed += piece.bytes;
  for (; fed < kStreamedBytes; fed += repeated.size()) {
    if (!feed(reader, repeated, read_size)) return 0;
  }
  return 0;
}
