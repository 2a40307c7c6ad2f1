// Here a child that ended stays a zombie until its parent reaps it: a ChildProcess never leaves
// one behind.
#include <signal.h>

#include <gtest/gtest.h>

#include "child_process_support.h"

namespace corvane::platform {
namespace {

TEST(ProcessReapingTest, DestroyingARunningChildLeavesNoZombie) {
  int pid = 0;
  {
    auto child = spawn_process(testing::test_child({"sleep=30000"}));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the child is still there (a zombie) after its object ended";
}

}  // namespace
}  // namespace corvane::platform
