// The stand-in's machine holds every drive and share: any Windows path text lies in the root.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"

namespace corvane::platform {
namespace {

using Path = std::filesystem::path;

TEST(MachinePathsTest, EveryWindowsTextLiesInTheRoot) {
  testing::ScopedMachine machine;
  const Path root = machine.root();
  struct Case {
    const char* text;
    Path expected;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\Users\\li", root / "Users" / "li"},
      {"C:\\corvane\\x", root / "corvane" / "x"},
      {"D:\\data\\x", root / "Volumes" / "D" / "data" / "x"},
      {"\\\\server\\share\\Roaming", root / "UNC" / "server" / "share" / "Roaming"},
      {"\\\\?\\UNC\\server\\share\\a", root / "UNC" / "server" / "share" / "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(host_path(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace corvane::platform
