#include "platform/testing/scoped_object_namespace.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "platform/named_mutex.h"
#include "platform/named_pipe.h"

namespace corvane::platform {
namespace {

// The test's name is longer than a namespace name may be, so the name is cut; the folder the
// pipe and the mutexes land in must still be the one the scope removes.
TEST(ScopedObjectNamespaceTest, PipeAndMutexFoldersAreGoneWhenTheTestEnds) {
  std::filesystem::path folder;
  {
    testing::ScopedObjectNamespace ns;
    folder = ns.folder();
    boost::asio::io_context context;
    auto pipe = PipeServerInstance::create(context.get_executor(), "\\\\.\\pipe\\corvane-cleanup",
                                           {true, PipeClients::local_users});
    ASSERT_TRUE(pipe.ok()) << pipe.error().message();
    auto global = NamedMutex::create("Global\\corvane-cleanup", true);
    auto local = NamedMutex::create("Local\\corvane-cleanup", true);
    ASSERT_TRUE(global.ok() && local.ok());
    ASSERT_TRUE(std::filesystem::is_directory(folder / "pipe")) << folder;
    ASSERT_TRUE(std::filesystem::is_directory(folder / "mutex")) << folder;
  }
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

}  // namespace
}  // namespace corvane::platform
