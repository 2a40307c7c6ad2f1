#include "platform/process_table.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "object_test_support.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

std::optional<ProcessEntry> find_pid(const std::vector<ProcessEntry>& entries, std::uint32_t pid) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
  if (it == entries.end()) return std::nullopt;
  return *it;
}

TEST(ProcessTableTest, SnapshotListsWindowsImageNamesWithParentAndPath) {
  testing::TempFolder dir;
  const Path image = dir / "ziti-edge-tunnel.exe";
  std::filesystem::copy_file("/bin/sleep", image);
  ProcessOptions options;
  options.program = image;
  options.args = {"30"};
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok()) << child.error().message();

  auto entries = snapshot_processes();
  ASSERT_TRUE(entries.ok());
  auto entry = find_pid(*entries, static_cast<std::uint32_t>(child->pid()));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->image_name, "ziti-edge-tunnel.exe");
  EXPECT_TRUE(same_image_name(entry->image_name, "ZITI-EDGE-TUNNEL.EXE"));
  EXPECT_EQ(entry->image_path, image.string());
  EXPECT_EQ(entry->parent_pid, static_cast<std::uint32_t>(::getpid()));

  auto self = find_pid(*entries, static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->image_name, "platform_tests");
}

TEST(ProcessTableTest, ProgramStartedUnderAnExeNameIsListedUnderIt) {
  testing::ForkedChild child([](testing::ForkedChild&) {
    const char* argv[] = {"/opt/fake/corvane-vpn-helper.exe", "30", nullptr};
    ::execv("/bin/sleep", const_cast<char* const*>(argv));
    return 127;
  });
  std::optional<ProcessEntry> entry;
  for (int i = 0; i < 200 && !(entry && entry->image_name.ends_with(".exe")); ++i) {
    auto queried = query_process(static_cast<std::uint32_t>(child.pid()));
    if (queried.ok()) entry = *queried;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->image_name, "corvane-vpn-helper.exe");
  EXPECT_EQ(entry->image_path, "/opt/fake/corvane-vpn-helper.exe");
}

TEST(ProcessTableTest, OpenWaitAndTerminate) {
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok());

  auto handle = ProcessHandle::open(static_cast<std::uint32_t>(child->pid()));
  ASSERT_TRUE(handle.ok());
  EXPECT_TRUE(handle->is_running().value());
  EXPECT_FALSE(handle->wait_for_exit(10ms).value());
  ASSERT_TRUE(handle->terminate().ok());
  EXPECT_TRUE(handle->wait_for_exit(5s).value());
  EXPECT_TRUE(handle->terminate().ok()) << "an ended process is no failure";
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);

  EXPECT_EQ(ProcessHandle::open(0).error().os_code(), 87);
  EXPECT_EQ(query_process(0x7ffffff0).error().os_code(), 87);
  EXPECT_EQ(ProcessHandle::open(0x7ffffff0).error().os_code(), 87);
}

}  // namespace
}  // namespace corvane::platform
