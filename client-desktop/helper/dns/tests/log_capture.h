// Tests only: collects the log lines of one test in a file.
#pragma once

#include <string>

#include "files/logging.h"
#include "files/rotating_log_file.h"
#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"

namespace corvane::helper::dns::testing {

// Logging is reset at both ends, so the lines of one test do not end up in the file of the next.
class LogCapture {
 public:
  LogCapture() {
    reset_logging_for_testing();
    auto file = open_rotating_log(dir_ / "test.log", 16 * 1024 * 1024, 1);
    // With no log file, text() returns an empty string and count() gives 0 for a text such as a
    // log message.
    if (!file) return;
    LoggingConfig config;
    config.filter = LogFilter::parse("info");
    config.file = *file;
    config.stdout_layer = false;
    install_logging(config);
  }
  ~LogCapture() { reset_logging_for_testing(); }
  std::string text() const {
    return platform::read_file_bounded(dir_ / "test.log", 16 * 1024 * 1024).value_or("");
  }
  std::size_t count(const std::string& needle) const {
    const std::string all = text();
    std::size_t n = 0;
    // The search resumes one character further on, so overlapping matches count too: "aa" occurs
    // twice in "aaa".
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  platform::testing::TempFolder dir_;
};

}  // namespace corvane::helper::dns::testing
