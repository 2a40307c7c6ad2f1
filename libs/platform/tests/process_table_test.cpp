/*
 * Checks the system's process table against processes the test controls: its own and helper
 * children that sleep for 30 seconds, long enough to be inspected while alive. A child started
 * with spawn_process is looked up by pid in a full snapshot, queried singly, or opened as a
 * ProcessHandle, and the answers must agree with what the child object reports.
 */
#include "platform/process_table.h"

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "child_process_support.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// Returns a copy, so the entry stays usable after the snapshot is gone, or nullopt when no entry
// has the pid.
std::optional<ProcessEntry> find_pid(const std::vector<ProcessEntry>& entries, std::uint32_t pid) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
  if (it == entries.end()) return std::nullopt;
  return *it;
}

TEST(ProcessTableTest, SnapshotListsWindowsImageNamesWithParentAndPath) {
  const std::filesystem::path image = testing::tunnel_named_test_child_path();
  ProcessOptions options;
  options.program = image;
  options.args = {"sleep=30000"};
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok()) << child.error().message();

  auto entries = snapshot_processes();
  ASSERT_TRUE(entries.ok());
  auto entry = find_pid(*entries, static_cast<std::uint32_t>(child->pid()));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->image_name, "ziti-edge-tunnel.exe");
  EXPECT_TRUE(same_image_name(entry->image_name, "ZITI-EDGE-TUNNEL.EXE"));
  // Compared as files rather than as text, because one file can be spelled by several paths.
  EXPECT_TRUE(std::filesystem::equivalent(entry->image_path, image)) << entry->image_path;
  EXPECT_EQ(entry->parent_pid, static_cast<std::uint32_t>(current_process_id()));

  // The test's own process must be in the same snapshot, under its executable's file name.
  auto self = find_pid(*entries, static_cast<std::uint32_t>(current_process_id()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->image_name, current_executable_path().value().filename().string());

  auto queried = query_process(static_cast<std::uint32_t>(child->pid()));
  ASSERT_TRUE(queried.ok()) << queried.error().message();
  EXPECT_EQ(queried->image_name, "ziti-edge-tunnel.exe");
  EXPECT_EQ(queried->image_path, entry->image_path);
}

// A program is on the machine's process table from the moment its start returns, also when the
// table is read while the new program is still being set up (on Linux a window of microseconds
// inside the exec, hence the many rounds there).
TEST(ProcessTableTest, AProcessJustStartedIsOnTheMachinesTable) {
#ifdef _WIN32
  constexpr int kRounds = 10;
#else
  constexpr int kRounds = 150;
#endif
  testing::TempFolder machine;
  testing::ScopedEnv env;
  env.set(std::string(kMachineRootVariable), machine.path().string());
  ProcessOptions options;
  options.program = testing::tunnel_named_test_child_path();
  options.args = {"sleep=30000"};
  for (int round = 0; round < kRounds; ++round) {
    auto child = spawn_process(options);
    ASSERT_TRUE(child.ok()) << child.error().message();
    auto entries = snapshot_processes();
    ASSERT_TRUE(entries.ok());
    EXPECT_TRUE(find_pid(*entries, static_cast<std::uint32_t>(child->pid()))) << "round " << round;
    // The child is killed and reaped before the next round, so sleeping children do not pile up
    // over the rounds.
    ASSERT_TRUE(child->kill().ok());
    ASSERT_TRUE(child->wait_for(10s).ok());
  }
}

TEST(ProcessTableTest, CountsTheThreadsOfAProcess) {
  // Uses EXPECT because ASSERT cannot return from a lambda with a value; a failed query yields 0,
  // which then fails the check for at least one thread.
  const auto self_threads = [] {
    auto entry = query_process(static_cast<std::uint32_t>(current_process_id()));
    EXPECT_TRUE(entry.ok());
    return entry.ok() ? entry->thread_count : 0u;
  };
  const std::uint32_t before = self_threads();
  EXPECT_GE(before, 1u);
  std::promise<void> release;
  std::promise<void> started;
  // The extra thread signals that it runs, then blocks until released, so it is certain to exist
  // during the second count.
  std::thread extra([&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  // At least one more, not exactly one: with 1 thread before, 2 or more pass, as a library may
  // start threads of its own.
  EXPECT_GE(self_threads(), before + 1);
  release.set_value();
  extra.join();
}

TEST(ProcessTableTest, OpenWaitAndTerminate) {
  auto child = spawn_process(testing::test_child({"sleep=30000"}));
  ASSERT_TRUE(child.ok());

  auto handle = ProcessHandle::open(static_cast<std::uint32_t>(child->pid()));
  ASSERT_TRUE(handle.ok());
  EXPECT_TRUE(handle->is_running().value());
  // Running out of time is a successful result holding false, not an error.
  EXPECT_FALSE(handle->wait_for_exit(10ms).value());
  ASSERT_TRUE(handle->terminate().ok());
  EXPECT_TRUE(handle->wait_for_exit(5s).value());
  EXPECT_TRUE(handle->terminate().ok()) << "an ended process is no failure";
  // The exit status is still there for the child object after the separate handle has seen the
  // process end.
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, testing::killed_exit_status());

  // Pid 0 and a very high pid that no process is expected to have both give 87, invalid parameter.
  EXPECT_EQ(ProcessHandle::open(0).error().os_code(), 87);
  EXPECT_EQ(query_process(0x7ffffff0).error().os_code(), 87);
  EXPECT_EQ(ProcessHandle::open(0x7ffffff0).error().os_code(), 87);
}

}  // namespace
}  // namespace corvane::platform
