// A message box reaches the person at the session's desktop with its title and text, lets its
// caller go on once closed, and closes by itself when nobody does.
#include "platform/message_box.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/testing/message_boxes.h"
#include "platform/testing/scoped_machine.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(current_process_id());
}

TEST(MessageBox, ThePersonReadsTheBoxAndClosingItLetsTheCallerGoOn) {
  testing::ScopedMachine machine;
  const MessageBoxContent box{"Corvane Zuro", "第一行：无法启动\n第二行 https://example.test/",
                              MessageBoxKind::error};
  const auto started = Clock::now();
  auto shown = std::async(std::launch::async, [&] { return show_message_box(box, 60s); });
  auto seen = testing::take_message_box(own_pid(), 30s);
  ASSERT_TRUE(seen) << "no message box appeared";
  EXPECT_EQ(seen->title, box.title);
  // Windows shows a message box's line breaks as CR LF or LF; here the record keeps the text.
  std::string text = seen->text;
  std::erase(text, '\r');
  EXPECT_EQ(text, box.text);
  ASSERT_EQ(shown.wait_for(30s), std::future_status::ready) << "closing the box did not end the call";
  EXPECT_TRUE(shown.get().ok());
  EXPECT_LT(Clock::now() - started, 30s);
  EXPECT_FALSE(testing::take_message_box(own_pid(), 0ms)) << "one box, shown once";
}

TEST(MessageBox, ABoxNobodyClosesClosesItselfAfterItsTime) {
  testing::ScopedMachine machine;
  const auto started = Clock::now();
  Status shown = show_message_box({"Corvane Zuro", "nobody reads this", MessageBoxKind::warning}, 300ms);
  EXPECT_TRUE(shown.ok()) << shown.error().message();
  EXPECT_LT(Clock::now() - started, 20s);
  // It was shown all the same (here: recorded).
#ifndef _WIN32
  auto seen = testing::take_message_box(own_pid(), 0ms);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->text, "nobody reads this");
#endif
}

TEST(MessageBox, TextsThatAreNoTextShowNothing) {
  testing::ScopedMachine machine;
  for (const MessageBoxContent& bad : {MessageBoxContent{"Corvane Zuro", std::string("a\0b", 3)},
                                       MessageBoxContent{std::string("\xff", 1), "text"}}) {
    Status shown = show_message_box(bad, 100ms);
    ASSERT_FALSE(shown.ok());
    EXPECT_TRUE(shown.error().is_os(os_error::kInvalidParameter)) << shown.error().message();
  }
  EXPECT_FALSE(testing::take_message_box(own_pid(), 200ms));
}

}  // namespace
}  // namespace corvane::platform
