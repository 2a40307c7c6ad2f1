#include "platform/url_opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/os_error.h"
#include "platform/testing/scoped_machine.h"
#include "test_programs.h"

namespace corvane::platform {
namespace {

using Path = std::filesystem::path;

using testing::test_browser;

class UrlOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.env().set(std::string(kBrowserVariable), test_browser().string());
    machine_.env().set("CORVANE_TEST_BROWSER_RECORD", record_.string());
  }

  // What the browser was given, one argument a line; empty when it was not started. The record
  // can be there and still not open for a moment: on Windows the browser's rename holds it until
  // the rename's own handle closes, and an open meanwhile is a sharing violation.
  std::string opened(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (std::ifstream in(record_, std::ios::binary); in.is_open())
        return std::string(std::istreambuf_iterator<char>(in), {});
      if (std::chrono::steady_clock::now() >= deadline) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  testing::ScopedMachine machine_;
  const Path record_ = machine_ / "opened.txt";
};

TEST_F(UrlOpenerTest, TheBrowserGetsTheAddressAsItsOnlyArgument) {
  for (const std::string url :
       {"http://127.0.0.1:1/auth?a=1&b=2#frag", "https://\xe4\xbe\x8b.jp/\xe8\xb7\xaf?q=%20",
        "mailto:li@example.com", "corvane-app://open/store"}) {
    std::filesystem::remove(record_);
    ASSERT_TRUE(open_url_in_default_browser(url)) << url;
    EXPECT_EQ(opened(), url + "\n");
  }
  // A folder's file address too (revealing an item opens its folder).
  std::filesystem::create_directories(machine_ / "Shared Files");
  const std::string folder_url = "file://" +
                                 std::string((machine_.root().generic_string().starts_with('/') ? "" : "/")) +
                                 machine_.root().generic_string() + "/Shared%20Files";
  std::filesystem::remove(record_);
  ASSERT_TRUE(open_url_in_default_browser(folder_url)) << folder_url;
  EXPECT_EQ(opened(), folder_url + "\n");
}

TEST_F(UrlOpenerTest, ABrowserThatFailsAtOnceFailsAndOneThatKeepsRunningIsLeftToRun) {
  machine_.env().set("CORVANE_TEST_BROWSER_EXIT", "3");
  // A start check long enough for any machine's start: the browser ends long before it.
  auto failed = open_url_in_default_browser("https://example.com/", std::chrono::seconds(30));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "the browser program " + test_browser().string() + " failed (exit code: 3)");

  machine_.env().set("CORVANE_TEST_BROWSER_EXIT", std::nullopt);
  machine_.env().set("CORVANE_TEST_BROWSER_SLEEP_MS", "1500");
  // The failed browser's record goes, so that what is read next is the slow browser's own.
  std::filesystem::remove(record_);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(open_url_in_default_browser("https://example.com/slow"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << "not waited for";
  EXPECT_EQ(opened(), "https://example.com/slow\n");

  machine_.env().set(std::string(kBrowserVariable), (machine_ / "missing-browser").string());
  auto missing = open_url_in_default_browser("https://example.com/");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_os(os_error::kFileNotFound)) << missing.error().message();
}

// What is no address could run a program or open a file; it never reaches the browser.
TEST_F(UrlOpenerTest, WhatIsNoAddressOrAFolderIsRefusedWithoutStartingTheBrowser) {
  std::ofstream(machine_ / "tool.exe") << "MZ";
  const std::string root = machine_.root().generic_string();
  const std::string file_prefix = root.starts_with('/') ? "file://" : "file:///";
  const std::string refused[] = {
      "C:\\Windows\\System32\\calc.exe",
      "notepad",
      "x:y",
      "",
      "https://a b/",
      "https://a/\"b",
      "https://a/\tb",
      "1http://a/",
      file_prefix + root + "/tool.exe",
      file_prefix + root + "/missing-folder",
      file_prefix + root + "/%zz",
      "file:relative/folder",
  };
  for (const std::string& text : refused) {
    auto result = open_url_in_default_browser(text);
    ASSERT_FALSE(result) << text;
    EXPECT_TRUE(result.error().is_os(os_error::kInvalidParameter))
        << text << ": " << result.error().message();
    if (!text.empty()) {
      EXPECT_EQ(result.error().message().find(text), std::string::npos) << "the text is not repeated";
    }
  }
  EXPECT_EQ(opened(std::chrono::milliseconds(300)), "") << "the browser was never started";
}

}  // namespace
}  // namespace corvane::platform
