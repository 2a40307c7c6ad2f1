// Atomic writers killed between their temporary file and the rename leave the temporary file
// behind; the next write to the same target removes it, and only temporary files whose writer
// is gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "platform/file_system.h"
#include "platform/testing/killed_writer.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

struct WriterCase {
  const char* name;
  // The file the writer replaces, below the test's profile folder.
  std::function<Path(const Path& profile)> target;
  std::function<Status(const Path& target, const std::string& content)> write;
  std::function<std::string(const Path& target)> read_back;
  friend void PrintTo(const WriterCase& writer, std::ostream* out) { *out << writer.name; }
};

Path credential_file(const Path& profile) {
  return profile / "AppData" / "Roaming" / "Microsoft" / "Credentials" / "corvane-litter.cred";
}

const WriterCase kWriters[] = {
    {"File", [](const Path& profile) { return profile / "state.json"; },
     [](const Path& target, const std::string& content) { return replace_file_atomically(target, content); },
     [](const Path& target) { return read_file_bounded(target, 1024).value(); }},
    {"CredentialStore", credential_file,
     [](const Path&, const std::string& content) {
       return write_generic_credential(GenericCredential{"corvane-litter", "user", content});
     },
     [](const Path&) { return read_generic_credential("corvane-litter").value().secret; }},
};

class AtomicWriteLitterTest : public ::testing::TestWithParam<WriterCase> {
 protected:
  void SetUp() override {
    env_.set("USERPROFILE", profile_.path().string());
    target_ = GetParam().target(profile_.path());
    ASSERT_TRUE(create_dir_all(target_.parent_path()).ok());
  }
  // A temporary file as a writer with process id `pid` would have left it.
  Path plant_temp(pid_t pid) {
    const Path temp = target_.parent_path() /
                      ("." + target_.filename().string() + "." + std::to_string(pid) +
                       ".0f8c2a4e-5b6d-4e7f-8a9b-" + std::to_string(100000000000 + pid) + ".partial");
    EXPECT_TRUE(write_file(temp, "partial").ok());
    return temp;
  }

  testing::TempFolder profile_;
  testing::ScopedEnv env_;
  Path target_;
};

TEST_P(AtomicWriteLitterTest, TheNextWriteRemovesWhatAKilledWriterLeft) {
  const WriterCase& writer = GetParam();
  ASSERT_TRUE(writer.write(target_, "first").ok());
  ASSERT_EQ(testing::write_killed_before_rename(target_, [&] { return writer.write(target_, "lost"); }),
            -SIGKILL);
  ASSERT_EQ(testing::atomic_temps_of(target_).size(), 1u) << "the killed writer's temporary file is there";
  EXPECT_EQ(writer.read_back(target_), "first");

  // A writer that still runs (the test's parent process) keeps its temporary file; one whose id
  // now belongs to a process started after the file was written is gone.
  const Path running = plant_temp(::getppid());
  const Path reused = plant_temp(::getppid() == 1 ? 2 : 1);
  const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, reused.c_str(), long_ago, 0), 0);

  ASSERT_TRUE(writer.write(target_, "second").ok());
  EXPECT_EQ(writer.read_back(target_), "second");
  EXPECT_EQ(testing::atomic_temps_of(target_), std::vector<std::string>{running.filename().string()});
}

INSTANTIATE_TEST_SUITE_P(Writers, AtomicWriteLitterTest, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::platform
