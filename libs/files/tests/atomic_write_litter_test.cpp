// The file writers killed between their temporary file and the rename leave the temporary file
// behind; the next write to the same file removes it.
#include <functional>

#include <gtest/gtest.h>

#include "files/file_store.h"
#include "files/private_file.h"
#include "platform/file_system.h"
#include "platform/testing/killed_writer.h"
#include "platform/testing/temp_folder.h"

namespace corvane {
namespace {

struct WriterCase {
  const char* name;
  std::function<Status(const platform::Path& target, std::string_view content)> write;
  friend void PrintTo(const WriterCase& writer, std::ostream* out) { *out << writer.name; }
};

const WriterCase kWriters[] = {
    {"WriteFileAtomically", write_file_atomically},
    {"WritePrivateFile", write_private_file},
};

class FileWriterLitterTest : public ::testing::TestWithParam<WriterCase> {
 protected:
  platform::testing::TempFolder folder_;
};

TEST_P(FileWriterLitterTest, TheNextWriteRemovesWhatAKilledWriterLeft) {
  const auto write = GetParam().write;
  const platform::Path target = folder_ / "settings.json";
  ASSERT_TRUE(write(target, "first").ok());
  ASSERT_EQ(platform::testing::write_killed_before_rename(target, [&] { return write(target, "lost"); }), -9);
  ASSERT_EQ(platform::testing::atomic_temps_of(target).size(), 1u) << "the killed writer's temporary file";
  EXPECT_EQ(platform::read_file_bounded(target, 1024).value(), "first");

  ASSERT_TRUE(write(target, "second").ok());
  EXPECT_EQ(platform::read_file_bounded(target, 1024).value(), "second");
  EXPECT_TRUE(platform::testing::atomic_temps_of(target).empty());
}

INSTANTIATE_TEST_SUITE_P(Writers, FileWriterLitterTest, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
