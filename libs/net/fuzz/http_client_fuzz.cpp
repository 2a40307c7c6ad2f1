// The HTTP client's reading of replies on its own sockets (ReplyReader: the head, body data,
// interim replies, the end, replies one after another on a connection) on any bytes a peer may
// send, fed as reads bring them. The first byte says how:
//   bit 0: streaming: what follows the first three bytes is a prefix and a segment (split where
//          bytes 1 and 2 say); the prefix is fed once and the segment again and again, up to
//          kStreamedBytes in all, as a peer that never stops sends it. The reader must keep to
//          its bounds whatever it is fed: a buffer that grows with the stream ends the run at
//          the allocation limit this target sets (kMallocLimit, unless the command line names
//          one).
//   bit 1: the reply answers HEAD (it has no body, whatever its head says).
//   bits 2-7: the size of each read, 1 to 64 KiB.
// Otherwise the bytes are fed once, then the end of the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "reply_reader.h"

namespace {

using corvane::net::detail::ReplyReader;

constexpr std::size_t kStreamedBytes = 16u * 1024 * 1024;
// Far above what the reader may hold (a head, trailers and a read), far below what it would take
// to hold the stream.
constexpr const char* kMallocLimit = "-malloc_limit_mb=8";

class CountingConsumer final : public corvane::net::detail::ReplyConsumer {
 public:
  void reply_data(std::string_view data) override { bytes_ += data.size(); }

 private:
  std::size_t bytes_ = 0;
};

// Feeds `bytes` to the reader a read at a time; false once the reader is done with the
// connection (a failure, or a reply after which the connection is not kept).
bool feed(ReplyReader& reader, std::string_view bytes, std::size_t read_size) {
  while (!bytes.empty()) {
    const auto room = reader.prepare();
    const std::size_t n = std::min({bytes.size(), read_size, room.size()});
    std::memcpy(room.data(), bytes.data(), n);
    reader.commit(n);
    bytes.remove_prefix(n);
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
    return 0;
  }
  const std::size_t split = std::min<std::size_t>(bytes.size(), (std::size_t(data[1]) << 8) | data[2]);
  const std::string_view prefix = bytes.substr(0, split);
  const std::string_view segment = bytes.substr(split);
  if (!feed(reader, prefix, read_size) || segment.empty()) return 0;
  // Pieces of about a read, so that a short segment costs as few calls as a long one.
  std::string repeated;
  while (repeated.size() < 64 * 1024) repeated.append(segment);
  for (std::size_t fed = prefix.size(); fed < kStreamedBytes; fed += repeated.size()) {
    if (!feed(reader, repeated, read_size)) return 0;
  }
  return 0;
}
