/*
 * Checks how a command line maps to a helper mode, using a table of argument lists with the mode
 * expected for each.
 */
#include <gtest/gtest.h>

#include "helper_host/helper_mode.h"

namespace corvane::helper {
namespace {

TEST(HelperMode, FlagsArePickedByPriorityAndNothingElseCounts) {
  struct Case {
    std::vector<std::string> args;
    HelperMode mode;
  };
  const std::string program = "corvane_vpn_helper";
  // In rows that mix flags the winner stands last, so taking the first flag found would fail:
  // "--reset" then "--install" must give Install. A near miss such as "-install" falls back to
  // Service.
  for (const auto& c : std::vector<Case>{
           {{}, HelperMode::Service},
           {{program}, HelperMode::Service},
           {{program, "--standalone", "--reset"}, HelperMode::Reset},
           {{program, "--reset", "--install"}, HelperMode::Install},
           {{program, "--uninstall", "--install"}, HelperMode::Install},
           {{program, "--standalone", "--uninstall"}, HelperMode::Uninstall},
           {{program, "--install", "--install"}, HelperMode::Install},
           {{program, "--standalone"}, HelperMode::Standalone},
           {{program, "--INSTALL"}, HelperMode::Service},
           {{program, "-install"}, HelperMode::Service},
           {{program, "--install=1"}, HelperMode::Service},
           {{program, "unknown"}, HelperMode::Service},
       }) {
    // Modes are compared by name, so two modes sharing a name would pass as equal.
    EXPECT_EQ(helper_mode_name(helper_mode_from_args(c.args)), helper_mode_name(c.mode));
  }
}

}  // namespace
}  // namespace corvane::helper
