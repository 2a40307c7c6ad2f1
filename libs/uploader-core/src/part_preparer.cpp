#include "part_preparer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <system_error>

#include "platform/file_read_at.h"
#include "uploader/upload_errors.h"

namespace corvane::uploader {

namespace {

Result<PartBuffer> allocate(std::uint64_t size) {
  PartBuffer buffer;
  if (size <= std::numeric_limits<std::size_t>::max()) {
    buffer.bytes.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size)]);
  }
  if (!buffer.bytes) return Error("cannot allocate a part buffer of " + std::to_string(size) + " bytes");
  buffer.capacity = static_cast<std::size_t>(size);
  return buffer;
}

}  // namespace

std::size_t PartPreparer::default_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, kMaxThreads);
}

PartPreparer::PartPreparer(platform::File file, const UploadCipher& cipher, std::uint64_t part_size,
                           std::uint64_t expected_size, UploadThreadObserver observer)
    : file_(std::move(file)),
      cipher_(cipher),
      part_size_(part_size),
      expected_size_(expected_size),
      observer_(std::move(observer)) {}

Result<std::unique_ptr<PartPreparer>> PartPreparer::start(platform::File file, const UploadCipher& cipher,
                                                          std::uint64_t part_size,
                                                          std::uint64_t expected_size,
                                                          UploadThreadObserver observer,
                                                          std::size_t threads) {
  std::unique_ptr<PartPreparer> preparer(
      new PartPreparer(std::move(file), cipher, part_size, expected_size, std::move(observer)));
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    try {
      preparer->threads_.emplace_back([p = preparer.get()] { p->run(); });
    } catch (const std::system_error& e) {
      if (preparer->threads_.empty())
        return Error(std::string("cannot start the part preparation thread: ") + e.what());
      break;  // fewer threads, the same parts
    }
  }
  return preparer;
}

PartPreparer::~PartPreparer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  claimable_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool PartPreparer::can_claim() const {
  return !claims_closed_ && next_claim_ != 0 && (!free_buffers_.empty() || buffers_made_ < kMaxBuffers);
}

void PartPreparer::first_part_read(bool has_bytes) {
  {
    std::lock_guard lock(mutex_);
    if (first_read_done_) return;
    first_read_done_ = true;
    first_has_bytes_ = has_bytes;
  }
  handed_.notify_one();
}

bool PartPreparer::first_part_has_bytes() {
  std::unique_lock lock(mutex_);
  handed_.wait(lock, [&] { return first_read_done_ || ready_.contains(1); });
  return first_read_done_ && first_has_bytes_;
}

Result<std::size_t> PartPreparer::read_part(std::uint32_t part_number, PartBuffer& buffer) {
  std::uint64_t offset = 0;
  // A part that would start beyond any file's end is empty.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(part_number - 1), part_size_, &offset)) return 0;
  // A part is a whole part size unless the file ends first.
  std::size_t filled = 0;
  while (filled < part_size_) {
    if (filled == buffer.capacity - kAeadTagLen) {
      // The buffer was sized for a file that has grown since: see whether more follows.
      std::vector<char> probe(
          static_cast<std::size_t>(std::min<std::uint64_t>(part_size_ - filled, 64 * 1024)));
      auto read = platform::read_at(file_, offset + filled, probe);
      if (!read) return with_prefix(kIoPrefix, std::move(read).error());
      if (*read == 0) break;
      CORVANE_TRY(PartBuffer whole, allocate(part_size_ + kAeadTagLen));
      std::copy(buffer.bytes.get(), buffer.bytes.get() + filled, whole.bytes.get());
      std::copy(probe.begin(), probe.begin() + static_cast<std::ptrdiff_t>(*read),
                whole.bytes.get() + filled);
      filled += *read;
      buffer = std::move(whole);
      continue;
    }
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(part_size_, buffer.capacity - kAeadTagLen) - filled);
    auto read = platform::read_at(
        file_, offset + filled, std::span<char>(reinterpret_cast<char*>(buffer.bytes.get()) + filled, room));
    if (!read) return with_prefix(kIoPrefix, std::move(read).error());
    if (*read == 0) break;
    filled += *read;
  }
  return filled;
}

namespace {

// What the slices of one part go through besides the cipher: the part's own digests, fed slice by
// slice, and the pieces of its whole-file stretches, each hashed as soon as the slices it lies in
// are as it needs them (plaintext before they are encrypted, ciphertext after).
struct SliceHashing {
  std::span<const std::uint8_t> bytes;  // the part's plaintext and then ciphertext, tag included
  const std::atomic<bool>& stopping;
  Blake3Hasher part_plaintext;
  Blake3Hasher part_ciphertext;
  Blake3Stretch& whole_plaintext;
  Blake3Stretch& whole_ciphertext;
  std::size_t plaintext_pieces = 0;   // hashed so far
  std::size_t ciphertext_pieces = 0;  // likewise

  // The slice is still plaintext: every whole-file piece that starts in it is hashed now (its
  // bytes past the slice are still plaintext too).
  static bool before(void* context, std::size_t offset, std::size_t size) {
    auto& self = *static_cast<SliceHashing*>(context);
    self.part_plaintext.update(self.bytes.subspan(offset, size));
    while (self.plaintext_pieces < self.whole_plaintext.piece_count() &&
           self.whole_plaintext.piece_start(self.plaintext_pieces) < offset + size) {
      self.whole_plaintext.hash_piece(self.plaintext_pieces++);
    }
    return !self.stopping.load(std::memory_order_relaxed);
  }
  // The slice is ciphertext: every whole-file piece that ends in it is hashed now.
  static bool after(void* context, std::size_t offset, std::size_t size) {
    auto& self = *static_cast<SliceHashing*>(context);
    self.part_ciphertext.update(self.bytes.subspan(offset, size));
    self.hash_ciphertext_pieces(offset + size);
    return true;
  }
  void hash_ciphertext_pieces(std::uint64_t final_up_to) {
    while (ciphertext_pieces < whole_ciphertext.piece_count() &&
           whole_ciphertext.piece_end(ciphertext_pieces) <= final_up_to) {
      whole_ciphertext.hash_piece(ciphertext_pieces++);
    }
  }
};

}  // namespace

PartPreparer::Outcome PartPreparer::prepare(std::uint32_t part_number, PartBuffer buffer) {
  if (!buffer.bytes) {
    // A whole part, or the whole file when it is smaller.
    CORVANE_TRY(buffer,
                allocate(std::min(part_size_, std::max<std::uint64_t>(expected_size_, 1)) + kAeadTagLen));
  }
  auto read = read_part(part_number, buffer);
  if (part_number == 1) first_part_read(read && *read > 0);
  CORVANE_TRY(const std::size_t filled, std::move(read));
  if (filled == 0) {
    recycle(std::move(buffer));
    return std::optional<Ready>();
  }
  // Where this part stands in the whole plaintext and ciphertext: every part before it is whole.
  const std::uint64_t index = part_number - 1;
  std::uint64_t plain_offset = 0;
  std::uint64_t cipher_offset = 0;
  if (__builtin_mul_overflow(index, part_size_, &plain_offset) ||
      __builtin_mul_overflow(index, part_size_ + kAeadTagLen, &cipher_offset)) {
    return with_prefix(kIoPrefix, "the file is too large for its parts to be numbered");
  }

  const Blake3Hasher plain_mode;
  const std::span<std::uint8_t> bytes(buffer.bytes.get(), filled + kAeadTagLen);
  Ready ready;
  ready.whole_plaintext.emplace(plain_mode, bytes.first(filled), plain_offset, kHashPieceBytes);
  // Planned before the bytes are ciphertext: its ends are taken once the tag is written.
  ready.whole_ciphertext.emplace(plain_mode, bytes, cipher_offset, kHashPieceBytes,
                                 Blake3Stretch::Ends::later);
  SliceHashing hashing{bytes, stopping_, {}, {}, *ready.whole_plaintext, *ready.whole_ciphertext};
  auto sealed = cipher_.seal_part_in_place(
      part_number, bytes, UploadCipher::SliceVisitors{&hashing, &SliceHashing::before, &SliceHashing::after});
  if (!sealed) return with_prefix(kCryptoPrefix, std::move(sealed).error());
  // The tag, and the pieces that reach into it.
  hashing.part_ciphertext.update(bytes.subspan(filled));
  hashing.hash_ciphertext_pieces(bytes.size());
  ready.whole_ciphertext->take_ends();

  sealed->plaintext_hash_hex = hashing.part_plaintext.finalize_hex();
  sealed->ciphertext_hash_hex = hashing.part_ciphertext.finalize_hex();
  ready.part = PreparedPart{std::move(*sealed), std::move(buffer)};
  return std::optional<Ready>(std::move(ready));
}

void PartPreparer::run() {
  UploadThreadAccount account;
  account.stage = UploadThreadAccount::Stage::preparing;
  run_parts(account);
  if (observer_) observer_(account);
}

void PartPreparer::run_parts(UploadThreadAccount& account) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!stopping_ && !can_claim()) {
      // Only a buffer is missing unless the parts have run out.
      const bool for_buffer = !claims_closed_ && next_claim_ != 0;
      const auto waiting = Clock::now();
      claimable_.wait(lock, [&] { return stopping_ || can_claim(); });
      if (for_buffer && !stopping_) account.waited_for_buffer += Clock::now() - waiting;
    }
    if (stopping_) return;
    const std::uint32_t part_number = next_claim_;
    next_claim_ = part_number == std::numeric_limits<std::uint32_t>::max() ? 0 : part_number + 1;
    PartBuffer buffer;  // none yet: the part allocates one
    if (!free_buffers_.empty()) {
      buffer = std::move(free_buffers_.back());
      free_buffers_.pop_back();
    } else {
      ++buffers_made_;
    }
    lock.unlock();
    Outcome outcome = [&]() -> Outcome {
      try {
        return prepare(part_number, std::move(buffer));
      } catch (const std::exception& e) {
        return Error(std::string("preparing a part failed: ") + e.what());
      }
    }();
    lock.lock();
    account.span = Clock::now() - started;
    if (stopping_) return;
    // The file ends with a part shorter than a whole one (or an empty one); a failure ends the
    // upload. Either way no later part is wanted.
    if (!outcome || !*outcome || (*outcome)->part.encrypted.plaintext_len < part_size_) claims_closed_ = true;
    ready_.emplace(part_number, std::move(outcome));
    // Only the part the sender waits for wakes it, and not while the lock is held: woken under
    // it, the sender would at once sleep again on the lock, and on a busy machine every wake-up
    // costs its wait for a processor.
    if (part_number == next_delivery_) {
      lock.unlock();
      handed_.notify_one();
      lock.lock();
    }
  }
}

Result<std::optional<PreparedPart>> PartPreparer::next() {
  if (finished_) return std::optional<PreparedPart>();
  std::unique_lock lock(mutex_);
  handed_.wait(lock, [&] { return ready_.contains(next_delivery_); });
  auto node = ready_.extract(next_delivery_);
  const bool last_number = next_delivery_ == std::numeric_limits<std::uint32_t>::max();
  ++next_delivery_;
  lock.unlock();

  Outcome outcome = std::move(node.mapped());
  finished_ = true;
  if (!outcome) return std::move(outcome).error();
  if (!*outcome) return std::optional<PreparedPart>();
  Ready& ready = **outcome;
  // The whole-file digests take this part's stretches: they follow the previous part's at once.
  if (!whole_plaintext_.update(*ready.whole_plaintext) || !whole_ciphertext_.update(*ready.whole_ciphertext))
    return Error("hashing the file failed: a part's digest stretch is out of order");
  finished_ = last_number || ready.part.encrypted.plaintext_len < part_size_;
  return std::optional<PreparedPart>(std::move(ready.part));
}

void PartPreparer::recycle(PartBuffer buffer) {
  {
    std::lock_guard lock(mutex_);
    free_buffers_.push_back(std::move(buffer));
  }
  // One buffer lets one thread take a part.
  claimable_.notify_one();
}

}  // namespace corvane::uploader
