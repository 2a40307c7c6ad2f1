/*
 * Exercises the pending-request table at its limit, with a duplicate id and after a failed lock
 * holder, then spot-checks the failure texts. The table tests hand a channel to the registration
 * and use a weak pointer to see whether a refused channel was really dropped. They go through the
 * same mutex type as the registration, so the lock result passed in is a real one.
 */
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "shared_helpers/failure_texts.h"
#include "shared_helpers/pending_broker_requests.h"

namespace corvane::client {
namespace {

// A reply channel whose waiter learns that it was closed when the sender side is dropped.
struct ReplyChannel {
  // Each channel owns its own integer. Once the last channel holding it is gone, a weak pointer to
  // it expires, which stands for the waiter seeing a closed channel.
  std::shared_ptr<int> sender = std::make_shared<int>(0);
};

using Table = PoisonableMutex<PendingBrokerRequests<ReplyChannel>>;

TEST(PendingBrokerRequests, LimitAndDuplicatesAreRefusedAndTheirChannelsClosed) {
  Table table;
  // Registers r0 to r63, which brings the table to exactly 64 entries.
  for (std::size_t i = 0; i < kMaxPendingBrokerRequests; ++i) {
    ASSERT_TRUE(register_pending_broker_request<ReplyChannel>(table.lock(), "r" + std::to_string(i), {}));
  }
  ReplyChannel over_limit;
  std::weak_ptr<int> over_limit_waiter = over_limit.sender;
  // The id r64 is new, so only the size check can refuse it.
  EXPECT_FALSE(register_pending_broker_request<ReplyChannel>(table.lock(), "r64", std::move(over_limit)));
  EXPECT_TRUE(over_limit_waiter.expired());

  (*table.lock())->erase("r0");
  // With r0 erased the table holds 63 entries and passes the size check, so the refusal below can
  // come only from r1 being pending.
  ReplyChannel duplicate;
  std::weak_ptr<int> duplicate_waiter = duplicate.sender;
  EXPECT_FALSE(register_pending_broker_request<ReplyChannel>(table.lock(), "r1", std::move(duplicate)));
  EXPECT_TRUE(duplicate_waiter.expired());
  // The refused duplicate took no slot, so r0 fits again and the size returns to 64.
  EXPECT_TRUE(register_pending_broker_request<ReplyChannel>(table.lock(), "r0", {}));
  EXPECT_EQ(table.lock_recovering()->size(), kMaxPendingBrokerRequests);
}

TEST(PendingBrokerRequests, PoisonedTableRefuses) {
  Table table;
  try {
    // The guard is destroyed while the exception unwinds, which is what marks the lock as failed.
    auto guard = table.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(register_pending_broker_request<ReplyChannel>(table.lock(), "r", {}));
  // A plain lock would now report the failure, so the recovering one is used to see that nothing
  // was inserted.
  EXPECT_TRUE(table.lock_recovering()->empty());
}

TEST(FailureTexts, FixedTexts) {
  EXPECT_EQ(tunnel_exited_during_startup_text(std::nullopt),
            "Ziti tunnel exited unexpectedly during startup");
  EXPECT_EQ(tunnel_exited_during_startup_text("exit code 3"), "exit code 3");
  EXPECT_EQ(tunnel_failed_to_start_text(std::nullopt), "Ziti tunnel failed to start");
  EXPECT_EQ(active_connection_lock_text(kPoisonedLockText),
            "Active connection lock poisoned: poisoned lock: another task failed inside");
  EXPECT_EQ(admin_stderr_task_text("Helper install", "cancelled"), "Helper install stderr task: cancelled");
  EXPECT_EQ(cv_buddy_download_dir_create_text("Access is denied. (os error 5)"),
            "无法创建 VA-vozez 下载目录：Access is denied. (os error 5)");
}

}  // namespace
}  // namespace corvane::client
