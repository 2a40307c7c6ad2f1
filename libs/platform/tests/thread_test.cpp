#include <gtest/gtest.h>

#include <thread>

#include "platform/thread.h"

namespace corvane::platform {
namespace {

TEST(ThreadWithStack, RunsTheBodyOnItsOwnThreadWithTheStackAsked) {
  std::thread::id body_thread;
  auto failure = run_thread_with_stack("ctx-thread", 16 * 1024 * 1024, [&] {
    // More than a default 8 MiB thread stack holds: a smaller stack would crash here.
    volatile char buffer[12 * 1024 * 1024];
    buffer[0] = 1;
    buffer[sizeof(buffer) - 1] = 1;
    body_thread = std::this_thread::get_id();
  });
  EXPECT_FALSE(failure);
  EXPECT_NE(body_thread, std::this_thread::get_id());
}

TEST(ThreadWithStack, AnImpossibleStackIsACreationFailure) {
  auto failure = run_thread_with_stack("huge", std::size_t(1) << 62, [] {});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, ThreadStep::create);
  EXPECT_FALSE(failure->error.message().empty());
}

}  // namespace
}  // namespace corvane::platform
