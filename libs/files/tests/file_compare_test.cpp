/*
 * Checks a yes-or-no comparison of two files by content, where a file that cannot be read counts
 * as different. Each test writes its files into a fresh unique directory, which is removed
 * afterwards. File faults make opening or reading fail, and also count whether a file was opened
 * at all.
 */
#include "files/file_compare.h"

#include <gtest/gtest.h>

#include "platform/file_faults.h"

namespace corvane {
namespace {

namespace pf = corvane::platform;

class FilesIdenticalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = pf::create_unique_directory(std::filesystem::temp_directory_path(), "corvane-base-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override { (void)pf::remove_tree(dir_); }

  // Uses EXPECT because ASSERT macros can only be used in functions returning void; the path is
  // returned even if writing failed.
  pf::Path write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    EXPECT_TRUE(pf::write_file(path, bytes).ok());
    return path;
  }

  pf::Path dir_;
};

TEST_F(FilesIdenticalTest, ComparesContent) {
  // Larger than one 1 MiB chunk, so the second chunk decides.
  std::string big(1024 * 1024 + 10, 'x');
  std::string big_changed = big;
  // The length stays 1048586 bytes and only offset 1048585 differs, so a comparison that stopped
  // after the first chunk would wrongly report a match.
  big_changed.back() = 'y';
  struct Case {
    std::string a;
    std::string b;
    bool identical;
  };
  const std::vector<Case> cases = {
      {"", "", true},   {"same bytes", "same bytes", true}, {"abc", "abd", false}, {"abc", "abcd", false},
      {big, big, true}, {big, big_changed, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto a = write("a" + std::to_string(i), cases[i].a);
    const auto b = write("b" + std::to_string(i), cases[i].b);
    EXPECT_EQ(files_identical(a, b), cases[i].identical) << i;
  }
  const auto self = write("self", "content");
  EXPECT_TRUE(files_identical(self, self));
}

TEST_F(FilesIdenticalTest, UnreadableIsNeverIdentical) {
  const auto a = write("a", "content");
  const auto b = write("b", "content");
  EXPECT_FALSE(files_identical(a, dir_ / "missing"));
  // Even one path given twice is not identical to itself when nothing is there to read.
  EXPECT_FALSE(files_identical(dir_ / "missing", dir_ / "missing"));
  {
    // The contents are equal, so only the fault can turn the answer to false. Each block ends its
    // fault before the next check.
    pf::ScopedFileFault denied({.op = pf::FileOp::open, .path_contains = b.string(), .os_code = 5});
    EXPECT_FALSE(files_identical(a, b));
  }
  {
    // Here opening succeeds and the failure comes later, while reading.
    pf::ScopedFileFault read_fails({.op = pf::FileOp::read, .path_contains = b.string(), .os_code = 33});
    EXPECT_FALSE(files_identical(a, b));
  }
  // With both faults gone the same pair matches again, which confirms that they caused the two
  // refusals.
  EXPECT_TRUE(files_identical(a, b));
}

TEST_F(FilesIdenticalTest, DifferentLengthsAreNeverOpened) {
  const auto a = write("a", "short");
  const auto b = write("b", "longer");
  // The directory is part of both paths, so opening either file would count as a hit. Zero hits
  // show that the lengths, 5 and 6 bytes, settled it.
  pf::ScopedFileFault watch({.op = pf::FileOp::open, .path_contains = dir_.string(), .os_code = 5});
  EXPECT_FALSE(files_identical(a, b));
  EXPECT_EQ(watch.hits(), 0);
}

}  // namespace
}  // namespace corvane
