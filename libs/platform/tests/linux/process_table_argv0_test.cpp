// The stand-in lists a program started under a Windows image name (argv[0] ending in ".exe")
// under that name, as the fakes of Windows programs are started.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/process_table.h"
#include "platform/testing/forked_child.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace corvane::platform
