#include "part_preparer.h"

#include <algorithm>
#include <limits>
#include <new>
#include <system_error>

#include "uploader/upload_errors.h"

namespace corvane::uploader {

PartPreparer::PartPreparer(platform::File file, const UploadCipher& cipher, std::uint64_t part_size,
                           std::uint64_t expected_size)
    : file_(std::move(file)), cipher_(cipher), part_size_(part_size), expected_size_(expected_size) {}

Result<std::unique_ptr<PartPreparer>> PartPreparer::start(platform::File file, const UploadCipher& cipher,
                                                          std::uint64_t part_size,
                                                          std::uint64_t expected_size) {
  std::unique_ptr<PartPreparer> preparer(new PartPreparer(std::move(file), cipher, part_size, expected_size));
  try {
    preparer->thread_ = std::thread([p = preparer.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start the part preparation thread: ") + e.what());
  }
  return preparer;
}

PartPreparer::~PartPreparer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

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

Result<PartBuffer> PartPreparer::take_buffer() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || !free_buffers_.empty() || buffers_made_ < kMaxBuffers; });
  if (stopping_) return Error("stopped");
  if (!free_buffers_.empty()) {
    PartBuffer buffer = std::move(free_buffers_.back());
    free_buffers_.pop_back();
    return buffer;
  }
  ++buffers_made_;
  lock.unlock();
  // A whole part, or the whole file when it is smaller.
  return allocate(std::min(part_size_, std::max<std::uint64_t>(expected_size_, 1)) + kAeadTagLen);
}

Result<std::optional<PreparedPart>> PartPreparer::prepare(std::uint32_t part_number) {
  CORVANE_TRY(PartBuffer buffer, take_buffer());
  // A part is a whole part size unless the file ends first.
  std::size_t filled = 0;
  while (filled < part_size_) {
    if (filled == buffer.capacity - kAeadTagLen) {
      // The buffer was sized for a file that has grown since: see whether more follows.
      std::vector<char> probe(
          static_cast<std::size_t>(std::min<std::uint64_t>(part_size_ - filled, 64 * 1024)));
      auto read = file_.read(probe);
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
    auto read = file_.read(std::span<char>(reinterpret_cast<char*>(buffer.bytes.get()) + filled, room));
    if (!read) return with_prefix(kIoPrefix, std::move(read).error());
    if (*read == 0) break;
    filled += *read;
  }
  if (filled == 0) {
    recycle(std::move(buffer));
    return std::optional<PreparedPart>();
  }
  auto encrypted = cipher_.encrypt_part_in_place(
      part_number, std::span<std::uint8_t>(buffer.bytes.get(), filled + kAeadTagLen), &whole_plaintext_,
      &whole_ciphertext_);
  if (!encrypted) return with_prefix(kCryptoPrefix, std::move(encrypted).error());
  return std::optional<PreparedPart>(PreparedPart{std::move(*encrypted), std::move(buffer)});
}

void PartPreparer::run() {
  std::uint32_t part_number = 1;
  while (true) {
    std::optional<Result<std::optional<PreparedPart>>> result;
    try {
      result.emplace(prepare(part_number));
    } catch (const std::exception& e) {
      result.emplace(Error(std::string("preparing a part failed: ") + e.what()));
    }
    // The last part, or a failure, ends the preparation.
    const bool last = !*result || !**result || part_number == std::numeric_limits<std::uint32_t>::max();
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !ready_; });
      if (stopping_) return;
      ready_ = std::move(result);
      ended_ = last;
    }
    changed_.notify_all();
    if (last) return;
    ++part_number;
  }
}

Result<std::optional<PreparedPart>> PartPreparer::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ready_.has_value(); });
  Result<std::optional<PreparedPart>> result = std::move(*ready_);
  ready_.reset();
  const bool ended = ended_;
  lock.unlock();
  changed_.notify_all();
  // After its last result the thread has nothing left to do; joining it makes the whole-file
  // digests safe to read.
  if (ended) thread_.join();
  return result;
}

void PartPreparer::recycle(PartBuffer buffer) {
  {
    std::lock_guard lock(mutex_);
    free_buffers_.push_back(std::move(buffer));
  }
  changed_.notify_all();
}

}  // namespace corvane::uploader
