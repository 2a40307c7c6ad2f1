/*
 * Exercises the file lock between two holders in one process, and the opening of a URL through a
 * browser program named by an environment variable. The browser is a small shell script written
 * into a temporary folder; it records its first argument in a file, which the test then reads
 * back. Later steps point the same variable at a missing, a failing and a slow program.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/file_lock.h"
#include "platform/os_error.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "platform/url_opener.h"

namespace corvane::platform {
namespace {

TEST(FileLock, HoldersExcludeEachOtherUntilReleased) {
  testing::TempFolder folder;
  const auto path = folder / "state.lock";
  auto first = FileLock::acquire(path, std::chrono::milliseconds(100));
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The same thread asks again, so the lock must also exclude holders within one process.
  auto second = FileLock::acquire(path, std::chrono::milliseconds(50));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is_os(os_error::kTimeout)) << second.error().message();
  { FileLock released = std::move(*first); }
  EXPECT_TRUE(FileLock::acquire(path, std::chrono::milliseconds(100)).ok());
}

TEST(UrlOpener, StartsTheConfiguredBrowserWithTheUrl) {
  testing::TempFolder folder;
  testing::ScopedEnv env;
  const auto script = folder / "browser.sh";
  const auto record = folder / "opened.txt";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  env.set(std::string(kBrowserVariable), script.string());
  // The & would split a command line read by a shell; the record shows the URL arrived whole, as
  // one argument.
  ASSERT_TRUE(open_url_in_default_browser("http://127.0.0.1:1/auth?a=1&b=2").ok());
  // The opener may return before the script has run, so this waits up to 200 × 10 ms, about 2
  // seconds.
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The shell creates the record before printf fills it, so its existence alone does not mean the
  // URL is in it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(record);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "http://127.0.0.1:1/auth?a=1&b=2");

  env.set(std::string(kBrowserVariable), (folder / "missing-browser").string());
  auto missing = open_url_in_default_browser("http://127.0.0.1:1/");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_os(os_error::kFileNotFound)) << missing.error().message();

  // A program that fails at once is a failure with its status; one that keeps running is not.
  env.set(std::string(kBrowserVariable), "/bin/false");
  auto failed = open_url_in_default_browser("http://127.0.0.1:1/");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "the browser program /bin/false failed (exit code: 1)");
  // Still running for a second after its start, unlike /bin/false, which has an exit code to
  // report almost at once.
  const auto slow = folder / "slow-browser.sh";
  std::ofstream(slow) << "#!/bin/sh\nsleep 1\n";
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  env.set(std::string(kBrowserVariable), slow.string());
  EXPECT_TRUE(open_url_in_default_browser("http://127.0.0.1:1/").ok());
}

}  // namespace
}  // namespace corvane::platform
