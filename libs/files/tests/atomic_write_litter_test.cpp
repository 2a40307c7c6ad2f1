// The file writers killed between their temporary file and the rename leave the temporary file
// behind; the next write to the same file removes it.
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "death_test_folder.h"
#include "files/file_store.h"
#include "files/private_file.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"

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

// How a writer ended by the file fault's end_process ends: SIGKILL where there are signals, on
// Windows at once with exit code 1, as TerminateProcess ends it.
#ifdef _WIN32
const auto kKilled = ::testing::ExitedWithCode(1);
#else
const auto kKilled = ::testing::KilledBySignal(SIGKILL);
#endif

// The temporary files of atomic writes of `target` in its folder (".{name}.{pid}.{uuid}.partial").
std::vector<std::string> temps_of(const platform::Path& target) {
  std::vector<std::string> found;
  const std::string prefix = "." + target.filename().string() + ".";
  const auto entries = platform::list_directory(target.parent_path());
  if (!entries) return found;
  for (const auto& entry : *entries) {
    if (entry.name.starts_with(prefix) && entry.name.ends_with(".partial")) found.push_back(entry.name);
  }
  return found;
}

class FileWriterLitterTest : public ::testing::TestWithParam<WriterCase> {
 protected:
  // "fast": the killed writer is a fork of this test where the system has fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  DeathTestFolder folder_{"CORVANE_LITTER_TEST_FOLDER"};
};

TEST_P(FileWriterLitterTest, TheNextWriteRemovesWhatAKilledWriterLeft) {
  const auto write = GetParam().write;
  const platform::Path target = folder_ / "settings.json";
  ASSERT_TRUE(write(target, "first").ok());
  // The writer is killed at its rename, after its temporary file is written.
  EXPECT_EXIT(
      {
        platform::inject_file_fault(
            {.op = platform::FileOp::rename, .path_contains = "settings.json", .end_process = true});
        (void)write(target, "lost");
      },
      kKilled, "");
  ASSERT_EQ(temps_of(target).size(), 1u) << "the killed writer's temporary file";
  EXPECT_EQ(platform::read_file_bounded(target, 1024).value(), "first");

  ASSERT_TRUE(write(target, "second").ok());
  EXPECT_EQ(platform::read_file_bounded(target, 1024).value(), "second");
  EXPECT_TRUE(temps_of(target).empty());
}

INSTANTIATE_TEST_SUITE_P(Writers, FileWriterLitterTest, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
