/*
 * Checks what a process leaves behind when it dies of a panic or an uncaught exception. Each death
 * test starts a child that installs logging and the hook, then fails on a thread of its own; the
 * parent checks exit code 101 and stderr, then reads the log the child wrote. The last test needs
 * no child and shows that a panic can be caught like an exception.
 */
#include "files/panic_hook.h"

#include <gtest/gtest.h>

#include <thread>

#include "death_test_folder.h"
#include "files/logging.h"
#include "platform/file_system.h"

namespace corvane {
namespace {

class PanicHookDeathTest : public ::testing::Test {
 protected:
  // "fast": the child is a fork of this test where the system has fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  std::filesystem::path log() const { return dir_ / "desktop.log"; }

  // Runs in the death-test child: logging to the file, the hook installed.
  void install() {
    auto file = open_rotating_log(log(), kDesktopLogMaxBytes, kDesktopLogMaxFiles);
    // Any code other than 101 will do: a failed setup then shows up as a wrong exit status.
    if (!file) std::_Exit(3);
    LoggingConfig config;
    // Passing nullopt keeps the filter independent of the environment.
    config.filter = LogFilter::standard(std::nullopt);
    config.file = *file;
    config.stdout_layer = false;
    reset_logging_for_testing();
    install_logging(config);
    // The report reaches the file through the pipeline installed just above. The first argument
    // becomes its component field, the second the target of its line.
    install_redacting_panic_hook("desktop", "corvane_vpn_client_lib::file_log");
  }

  std::string log_text() {
    auto text = platform::read_file_bounded(log(), 1 << 20);
    // An unreadable log gives an empty text, so the searches fail as ordinary expectations.
    return text ? *text : "";
  }

  // The child writes the log and the parent reads it, so both must arrive at the same folder, even
  // where the child is a new process that builds the fixture again.
  DeathTestFolder dir_{"CORVANE_PANIC_TEST_FOLDER"};
};

// The patterns use no character classes: gtest's matcher on Windows has none.
TEST_F(PanicHookDeathTest, SensitivePanicIsLoggedRedactedAndExits101) {
  EXPECT_EXIT(
      {
        install();
        // On a thread of its own, so that the test framework cannot catch the unwinding.
        std::thread([] { panic("request failed: Authorization: Bearer x"); }).join();
      },
      ::testing::ExitedWithCode(101),
      "panicked at .*panic_hook_test.cpp:.+:.+:\n\\[REDACTED: sensitive panic payload omitted\\]");
  const std::string text = log_text();
  EXPECT_NE(
      text.find(" ERROR corvane_vpn_client_lib::file_log: process panic component=\"desktop\" location="),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("panic_hook_test.cpp:"), std::string::npos);
  EXPECT_NE(text.find("payload=\"[REDACTED: sensitive panic payload omitted]\"\n"), std::string::npos);
  EXPECT_EQ(text.find("Bearer"), std::string::npos);
  // On stderr the report spans two lines, in the log exactly one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(PanicHookDeathTest, UncaughtExceptionOnAnyThreadIsReportedCleanedAndExits101) {
  EXPECT_EXIT(
      {
        install();
        std::thread([] { throw std::runtime_error("line one\nline two " + std::string(600, 'x')); }).join();
      },
      ::testing::ExitedWithCode(101), "line one\nline two");
  const std::string text = log_text();
  // The newline became a space and the payload is cut at 500 characters: "line one line two "
  // takes 18, which leaves 482 of the 600 x's.
  const std::string expected = "payload=\"line one line two " + std::string(500 - 18, 'x') + "\"\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // A plain throw carries no source position, unlike panic().
  EXPECT_NE(text.find("location=<unknown>:0:0"), std::string::npos);
}

TEST_F(PanicHookDeathTest, NonTextPayload) {
  // An int has no message to show, so a fixed phrase takes its place.
  EXPECT_EXIT(
      {
        install();
        std::thread([] { throw 42; }).join();
      },
      ::testing::ExitedWithCode(101), "non-string panic payload");
  EXPECT_NE(log_text().find("payload=\"non-string panic payload\""), std::string::npos);
}

TEST(PanicTest, CaughtPanicUnwindsAsPanicError) {
  try {
    panic("boom");
    // Reached only if panic() returns.
    FAIL();
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "boom");
    EXPECT_NE(e.location().find("panic_hook_test.cpp:"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane
