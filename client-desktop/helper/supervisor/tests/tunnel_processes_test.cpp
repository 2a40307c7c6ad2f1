/*
 * Runs real processes of the fake tunnel program from two folders and checks which of them the
 * supervisor counts as its own. The fixture starts each process and returns once it is visible
 * machine-wide, so the listing, liveness, termination and clean-up calls that follow work on
 * processes that are really there. Liveness is also judged from scripted answers, for failures
 * that real processes would not give on demand. Clean-up is tested both directly and through the
 * gate that admits one request at a time.
 */
#include <gtest/gtest.h>

#include "helper_contracts/helper_paths.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/testing/eventually.h"
#include "supervisor/orphan_cleanup.h"
#include "supervisor/tunnel_processes.h"
#include "test_support.h"
#include "testkit/fake_tunnel.h"

namespace corvane::helper {
namespace {

namespace fs = std::filesystem;

// Both installed copies run under the same image name, so only the folder of the executable can
// tell an owned process from a foreign one.
class TunnelProcesses : public testing::SimulatedMachine {
 protected:
  void SetUp() override {
    // The base set-up goes first: it points the environment at this test's root and creates the
    // machine's folders before a tunnel is installed there.
    SimulatedMachine::SetUp();
    managed_.emplace(testkit::FakeTunnel::install(managed_bin_dir()).value());
    const fs::path resources = root_.path() / "Program Files" / "Corvane Zuro" / "resources";
    ASSERT_TRUE(platform::create_dir_all(resources));
    elsewhere_.emplace(testkit::FakeTunnel::install(resources).value());
    identity_ = root_.path() / "identity.json";
    ASSERT_TRUE(platform::write_file(identity_, "{}"));
  }

  platform::ChildProcess start(const testkit::FakeTunnel& tunnel) {
    platform::ProcessOptions options;
    options.program = tunnel.program();
    options.args = {"run", "--identity", identity_.string()};
    auto child = platform::spawn_process(options);
    EXPECT_TRUE(child.ok());
    // Wait until it shows in the machine's process snapshot under its Windows image name (on a
    // busy machine the new program can take a while to replace the forked one).
    const bool shown = platform::testing::eventually([&] {
      // A failed snapshot counts as an empty one, so it is simply tried again until the wait runs
      // out.
      for (const auto& entry :
           platform::snapshot_processes().value_or(std::vector<platform::ProcessEntry>{})) {
        if (entry.pid == static_cast<std::uint32_t>(child->pid()) &&
            entry.image_name == "ziti-edge-tunnel.exe")
          return true;
      }
      return false;
    });
    EXPECT_TRUE(shown) << "the tunnel program never showed on the machine's process list";
    return std::move(*child);
  }

  static std::uint32_t pid_of(const platform::ChildProcess& child) {
    return static_cast<std::uint32_t>(child.pid());
  }

  // A terminated program leaves in its own time (a loaded machine may take seconds).
  static bool ended(platform::ChildProcess& child) {
    // An ok status without a value means the wait ran out with the program still running, so both
    // parts are needed.
    auto status = child.wait_for(platform::testing::kEventWait);
    return status.ok() && status->has_value();
  }

  // Clean-up limits that a loaded machine never meets: the terminated programs' exit confirms
  // the clean-up, however long it takes them to go.
  static constexpr OrphanCleanupLimits kPatientCleanup{.verify_window = platform::testing::kEventWait,
                                                       .work_limit = 2 * platform::testing::kEventWait};

  std::optional<testkit::FakeTunnel> managed_;
  std::optional<testkit::FakeTunnel> elsewhere_;
  fs::path identity_;
};

TEST_F(TunnelProcesses, OnlyTheManagedExecutableIsOwned) {
  auto mine = start(*managed_);
  auto theirs = start(*elsewhere_);
  auto owned = list_owned_tunnel_processes().value();
  // Equality with a one-element list also proves that the foreign process is not listed.
  EXPECT_EQ(owned, std::vector<std::uint32_t>{pid_of(mine)});
  EXPECT_NE(log_text().find("leaving unrelated ziti-edge-tunnel process untouched pid=" +
                            std::to_string(pid_of(theirs))),
            std::string::npos);

  EXPECT_TRUE(is_managed_tunnel_process_alive(pid_of(mine)));
  EXPECT_FALSE(is_managed_tunnel_process_alive(pid_of(theirs)));
  EXPECT_FALSE(is_managed_tunnel_process_alive(std::nullopt));

  // A pid that now belongs to another program is never terminated.
  EXPECT_TRUE(terminate_owned_tunnel_process(pid_of(theirs)).ok());
  // The refusal returns ok just as a termination does; only this log line and the still running
  // process tell the two apart.
  EXPECT_EQ(log_count("refusing to terminate PID reused by an unrelated process"), 1u);
  EXPECT_TRUE(theirs.running() && !theirs.try_wait().value().has_value());

  EXPECT_TRUE(terminate_owned_tunnel_process(pid_of(mine)).ok());
  // The exit has to be awaited before the next check, because a terminated program may still be
  // alive for a while after the call returns.
  EXPECT_TRUE(ended(mine));
  EXPECT_FALSE(is_managed_tunnel_process_alive(pid_of(mine)));
  EXPECT_TRUE(terminate_owned_tunnel_process(pid_of(mine)).ok());  // gone: nothing to do
}

TEST_F(TunnelProcesses, ImagePathsCompareIgnoringCaseAndSlashDirection) {
  std::string path = managed_tunnel_program_path().string();
  EXPECT_TRUE(is_managed_tunnel_image(path));
  for (char& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(is_managed_tunnel_image(path));
  // The whole path has to match: neither a managed path with a suffix nor the same file name in
  // another folder passes.
  EXPECT_FALSE(is_managed_tunnel_image(path + ".old"));
  EXPECT_FALSE(is_managed_tunnel_image(elsewhere_->program().string()));
  // The system's own text of the error, with the number as an HRESULT.
  EXPECT_EQ(windows_api_error_text(platform::make_os_error(5)), platform::os_error_text(5) + " (0x80070005)");
}

TEST_F(TunnelProcesses, LivenessCountsEveryUnreadableAnswerAsAlive) {
  const std::string managed = managed_tunnel_program_path().string();
  // The same path with every letter upper-cased and each backslash turned round: "\bin\a.exe"
  // would become "/BIN/A.EXE". It must still count as managed.
  std::string managed_other_form = managed;
  for (char& c : managed_other_form)
    c = c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Windows answers 87 when asked to open a pid that does not exist. It proves the process gone
  // only at the open step: the same error from the image step counts as alive.
  const Error gone = platform::make_os_error(87);
  const Error denied = platform::make_os_error(5);
  const Error bad_handle = platform::make_os_error(6);
  struct Case {
    const char* what;
    Status opened;
    Result<bool> running;
    Result<std::string> image;
    bool alive;
  };
  // The answers after the deciding one are set to what a live managed tunnel would give. In "no
  // such process", for example, a judge that went on past the failed open would find a running
  // managed image and wrongly say alive.
  const std::vector<Case> cases = {
      {"no such process", gone, true, managed, false},
      {"open refused", denied, true, managed, true},
      {"state unreadable", Status(), bad_handle, managed, true},
      {"exited", Status(), false, managed, false},
      {"image of an ended process", Status(), true, gone, true},
      {"image refused", Status(), true, denied, true},
      {"another program", Status(), true, elsewhere_->program().string(), false},
      {"managed image", Status(), true, managed, true},
      {"managed image, other case and slashes", Status(), true, managed_other_form, true},
  };
  for (const Case& c : cases) {
    // Counts the callbacks made, which shows where the judgement stopped and not just what it
    // concluded.
    int steps = 0;
    const bool alive = judge_tunnel_liveness({
        .open =
            [&] {
              ++steps;
              return c.opened;
            },
        .running =
            [&] {
              ++steps;
              return c.running;
            },
        .image =
            [&] {
              ++steps;
              return c.image;
            },
    });
    EXPECT_EQ(alive, c.alive) << c.what;
    // Nothing is asked of a process that could not be opened or has ended.
    if (!c.opened.ok()) {
      EXPECT_EQ(steps, 1) << c.what;
    } else if (c.running.ok() && !*c.running) {
      // Two steps are the open and the running state. A state that cannot be read, as with
      // `bad_handle`, has no step count checked here.
      EXPECT_EQ(steps, 2) << c.what;
    }
  }
}

TEST_F(TunnelProcesses, OrphanCleanupSparesTheExceptionAndOtherFolders) {
  auto first = start(*managed_);
  auto second = start(*managed_);
  auto theirs = start(*elsewhere_);
  // Both managed processes qualify as orphans, so the exception alone decides that `second`
  // survives.
  ASSERT_TRUE(cleanup_orphan_zet_processes(pid_of(second), kPatientCleanup).ok());
  EXPECT_TRUE(ended(first));
  EXPECT_FALSE(second.try_wait().value().has_value());
  EXPECT_FALSE(theirs.try_wait().value().has_value());
  EXPECT_EQ(list_owned_tunnel_processes().value(), std::vector<std::uint32_t>{pid_of(second)});

  // Without an exception the process spared above goes too, while the one in the other folder
  // survives both rounds.
  EXPECT_TRUE(cleanup_orphan_zet_processes(std::nullopt, kPatientCleanup).ok());
  EXPECT_TRUE(ended(second));
  EXPECT_FALSE(theirs.try_wait().value().has_value());
}

TEST_F(TunnelProcesses, GatedCleanupReportsABusyGate) {
  auto mine = start(*managed_);
  // The test holds the gate itself, standing in for an earlier clean-up that has not finished.
  auto held = tunnel_cleanup_gate().try_lock();
  ASSERT_TRUE(held.has_value());
  OrphanCleanupLimits limits = kPatientCleanup;
  // Only the wait for the gate is cut short, so the refusal comes after about 100 ms while the
  // clean-up proper keeps its patient limits.
  limits.gate_wait = std::chrono::milliseconds(100);
  Status busy = run(run_orphan_zet_cleanup(pool_, std::nullopt, limits));
  EXPECT_EQ(busy.error().message(), "Windows orphan ZET cleanup is still busy from an earlier request");
  // Releases the gate. The second request runs with the same limits, so its success shows that the
  // held gate caused the refusal and that the refused request did not leave the gate locked.
  held.reset();
  Status done = run(run_orphan_zet_cleanup(pool_, std::nullopt, limits));
  EXPECT_TRUE(done.ok()) << done.error().message();
  EXPECT_TRUE(ended(mine));
}

}  // namespace
}  // namespace corvane::helper
