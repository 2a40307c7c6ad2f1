#include "state_saver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::uploader {
namespace {

// Longer than any save here takes on a loaded machine; a held save that waits this long was
// never released.
constexpr auto kHoldLimit = std::chrono::seconds(30);

UploadedPart uploaded(std::uint32_t number) {
  return UploadedPart{number, "etag-" + std::to_string(number), 1000 + number};
}

ManifestPart entry(std::uint32_t number) {
  ManifestPart part;
  part.part_number = number;
  part.plaintext_len = 984 + number;
  part.ciphertext_len = 1000 + number;
  part.etag = "etag-" + std::to_string(number);
  return part;
}

// The saves a saver makes: the part numbers each record listed and the thread it ran on. The
// first save can be held until the test releases it, and can fail.
class SaveLog {
 public:
  explicit SaveLog(bool hold_first, std::optional<std::string> first_fails = std::nullopt)
      : held_(hold_first), first_fails_(std::move(first_fails)) {}

  StateSaver::SaveFunction function() {
    return [this](UploadSessionState& state) -> Status {
      std::vector<std::uint32_t> numbers;
      for (const auto& part : state.uploaded_parts) numbers.push_back(part.part_number);
      std::vector<std::uint32_t> entry_numbers;
      for (const auto& part : state.manifest_parts) entry_numbers.push_back(part.part_number);
      std::unique_lock lock(mutex_);
      const bool first = saves_.empty();
      saves_.push_back(numbers);
      entries_agree_ = entries_agree_ && entry_numbers == numbers;
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
      if (first && held_) {
        if (!changed_.wait_for(lock, kHoldLimit, [&] { return !held_; })) held_too_long_ = true;
      }
      if (first && first_fails_) return Error(*first_fails_);
      return {};
    };
  }
  // Waits until the first save has begun.
  bool wait_for_first_save() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHoldLimit, [&] { return !saves_.empty(); });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  std::vector<std::vector<std::uint32_t>> saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  bool entries_agree() const {
    std::lock_guard lock(mutex_);
    return entries_agree_;
  }
  bool held_too_long() const {
    std::lock_guard lock(mutex_);
    return held_too_long_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_;
  std::optional<std::string> first_fails_;
  std::vector<std::vector<std::uint32_t>> saves_;
  std::vector<std::thread::id> threads_;
  bool entries_agree_ = true;
  bool held_too_long_ = false;
};

std::vector<std::uint32_t> numbers_up_to(std::uint32_t last) {
  std::vector<std::uint32_t> numbers;
  for (std::uint32_t n = 1; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

TEST(StateSaverTest, PartsRecordedDuringASaveGoIntoTheNextSaveTogetherOnTheSaversOneThread) {
  SaveLog log(/*hold_first=*/true);
  StateSaver saver(UploadSessionState{}, log.function());
  saver.record(uploaded(1), entry(1));
  ASSERT_TRUE(log.wait_for_first_save());
  // The first save is held (a slow disk): recording never waits for it.
  for (std::uint32_t n = 2; n <= 10; ++n) saver.record(uploaded(n), entry(n));
  log.release();
  ASSERT_TRUE(saver.finish());

  EXPECT_FALSE(log.held_too_long()) << "recording waited for the save under way";
  EXPECT_EQ(log.saves(), (std::vector<std::vector<std::uint32_t>>{{1}, numbers_up_to(10)}));
  EXPECT_TRUE(log.entries_agree());
  const auto threads = log.threads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], threads[1]) << "a thread per save";
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(StateSaverTest, EverySaveListsThePartsBeforeItInOrderAndTheLastListsThemAll) {
  SaveLog log(/*hold_first=*/false);
  {
    StateSaver saver(UploadSessionState{}, log.function());
    for (std::uint32_t n = 1; n <= 300; ++n) saver.record(uploaded(n), entry(n));
    // No finish(): an upload that ends early leaves the saver to its destructor.
  }
  const auto saves = log.saves();
  ASSERT_FALSE(saves.empty());
  for (const auto& save : saves) {
    ASSERT_FALSE(save.empty());
    EXPECT_EQ(save, numbers_up_to(save.back()));
  }
  for (std::size_t i = 1; i < saves.size(); ++i) EXPECT_GT(saves[i].size(), saves[i - 1].size());
  EXPECT_EQ(saves.back().size(), 300u);
}

TEST(StateSaverTest, AFailedSaveIsTheSaversOutcomeAndNoLaterSaveIsTried) {
  SaveLog log(/*hold_first=*/true, "io error: no space left on device (os error 28)");
  StateSaver saver(UploadSessionState{}, log.function());
  saver.record(uploaded(1), entry(1));
  ASSERT_TRUE(log.wait_for_first_save());
  EXPECT_TRUE(saver.status());  // not failed yet: the save is under way
  saver.record(uploaded(2), entry(2));
  log.release();
  const Status finished = saver.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "io error: no space left on device (os error 28)");
  EXPECT_EQ(saver.status().error().message(), finished.error().message());
  EXPECT_EQ(log.saves().size(), 1u);
}

}  // namespace
}  // namespace corvane::uploader
