#include "part_preparer.h"

#include <algorithm>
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
                           std::uint64_t expected_size)
    : file_(std::move(file)), cipher_(cipher), part_size_(part_size), expected_size_(expected_size) {}

Result<std::unique_ptr<PartPreparer>> PartPreparer::start(platform::File file, const UploadCipher& cipher,
                                                          std::uint64_t part_size,
                                                          std::uint64_t expected_size, std::size_t threads) {
  std::unique_ptr<PartPreparer> preparer(new PartPreparer(std::move(file), cipher, part_size, expected_size));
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
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool PartPreparer::can_claim() const {
  return !claims_closed_ && next_claim_ != 0 && (next_claim_ == 1 || first_read_done_) &&
         (!free_buffers_.empty() || buffers_made_ < kMaxBuffers);
}

void PartPreparer::first_part_read(bool has_bytes) {
  {
    std::lock_guard lock(mutex_);
    if (first_read_done_) return;
    first_read_done_ = true;
    first_has_bytes_ = has_bytes;
  }
  changed_.notify_all();
}

bool PartPreparer::first_part_has_bytes() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return first_read_done_ || ready_.contains(1); });
  return first_read_done_ && first_has_bytes_;
}

void PartPreparer::run_pieces(const HashTask& task) {
  for (const PieceRun& run : task.runs) {
    for (std::size_t i = run.begin; i < run.end; ++i) run.stretch->hash_piece(i);
  }
}

void PartPreparer::run_task(std::unique_lock<std::mutex>& lock) {
  const HashTask task = tasks_.front();
  tasks_.pop_front();
  lock.unlock();
  run_pieces(task);
  lock.lock();
  if (--task.group->unfinished == 0) changed_.notify_all();
}

void PartPreparer::hash(std::uint32_t part_number, Blake3Stretch& part, Blake3Stretch& whole) {
  TaskGroup group;
  std::vector<HashTask> own;
  std::size_t next_part = 0;
  std::size_t next_whole = 0;
  for (std::uint64_t to = kHashPieceBytes; next_part < part.piece_count() || next_whole < whole.piece_count();
       to += kHashPieceBytes) {
    HashTask task{{{&part, next_part, next_part}, {&whole, next_whole, next_whole}}, &group, part_number};
    while (task.runs[0].end < part.piece_count() && part.piece_start(task.runs[0].end) < to)
      ++task.runs[0].end;
    while (task.runs[1].end < whole.piece_count() && whole.piece_start(task.runs[1].end) < to)
      ++task.runs[1].end;
    if (task.runs[0].end > next_part || task.runs[1].end > next_whole) own.push_back(task);
    next_part = task.runs[0].end;
    next_whole = task.runs[1].end;
  }
  std::unique_lock lock(mutex_);
  group.unfinished = own.size();
  // The first task stays with this thread; the others are offered to every thread, after those
  // of earlier parts and before those of later ones.
  const auto later = std::find_if(tasks_.begin(), tasks_.end(),
                                  [&](const HashTask& queued) { return queued.part_number > part_number; });
  tasks_.insert(later, own.begin() + (own.empty() ? 0 : 1), own.end());
  bool first_offered = false;
  if (part_number == 1 && !first_read_done_) {
    // The other threads take these tasks before they take parts of their own.
    first_read_done_ = true;
    first_has_bytes_ = true;
    first_offered = true;
  }
  if (own.size() > 1 || first_offered) changed_.notify_all();
  if (!own.empty()) {
    lock.unlock();
    run_pieces(own.front());
    lock.lock();
    --group.unfinished;
  }
  // Until the last of them is done: take tasks, this part's or another's, or wait for those that
  // other threads run.
  while (group.unfinished > 0) {
    if (!tasks_.empty()) {
      run_task(lock);
    } else {
      changed_.wait(lock, [&] { return group.unfinished == 0 || !tasks_.empty(); });
    }
  }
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

PartPreparer::Outcome PartPreparer::prepare(std::uint32_t part_number, PartBuffer buffer) {
  if (!buffer.bytes) {
    // A whole part, or the whole file when it is smaller.
    CORVANE_TRY(buffer,
                allocate(std::min(part_size_, std::max<std::uint64_t>(expected_size_, 1)) + kAeadTagLen));
  }
  auto read = read_part(part_number, buffer);
  // A first part with bytes lets the others be taken once its hashing is offered (hash()).
  if (part_number == 1 && !(read && *read > 0)) first_part_read(false);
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
  Blake3Stretch part_plaintext(plain_mode, bytes.first(filled), 0, kHashPieceBytes);
  Ready ready;
  ready.whole_plaintext.emplace(plain_mode, bytes.first(filled), plain_offset, kHashPieceBytes);
  hash(part_number, part_plaintext, *ready.whole_plaintext);
  Blake3Hasher part_plaintext_hasher;
  if (!part_plaintext_hasher.update(part_plaintext)) return Error("hashing a part failed");

  auto sealed = cipher_.seal_part_in_place(part_number, bytes);
  if (!sealed) return with_prefix(kCryptoPrefix, std::move(sealed).error());

  Blake3Stretch part_ciphertext(plain_mode, bytes, 0, kHashPieceBytes);
  ready.whole_ciphertext.emplace(plain_mode, bytes, cipher_offset, kHashPieceBytes);
  hash(part_number, part_ciphertext, *ready.whole_ciphertext);
  Blake3Hasher part_ciphertext_hasher;
  if (!part_ciphertext_hasher.update(part_ciphertext)) return Error("hashing a part failed");

  sealed->plaintext_hash_hex = part_plaintext_hasher.finalize_hex();
  sealed->ciphertext_hash_hex = part_ciphertext_hasher.finalize_hex();
  ready.part = PreparedPart{std::move(*sealed), std::move(buffer)};
  return std::optional<Ready>(std::move(ready));
}

void PartPreparer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !tasks_.empty() || can_claim(); });
    if (stopping_) return;
    if (!tasks_.empty()) {
      run_task(lock);
      continue;
    }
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
    if (stopping_) return;
    // The file ends with a part shorter than a whole one (or an empty one); a failure ends the
    // upload. Either way no later part is wanted.
    if (!outcome || !*outcome || (*outcome)->part.encrypted.plaintext_len < part_size_) claims_closed_ = true;
    ready_.emplace(part_number, std::move(outcome));
    changed_.notify_all();
  }
}

Result<std::optional<PreparedPart>> PartPreparer::next() {
  if (finished_) return std::optional<PreparedPart>();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ready_.contains(next_delivery_); });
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
  changed_.notify_all();
}

}  // namespace corvane::uploader
