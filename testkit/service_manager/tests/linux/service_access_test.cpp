// The stand-in's manager checks a service's access list for the caller's account, as Windows
// does: the tests run as root (the local system account and the administrators), and a child
// forked as another account stands for an interactive user.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/machine.h"
#include "platform/testing/forked_child.h"
#include "platform/user_accounts.h"
#include "service_run_fixture.h"

namespace corvane::platform {
namespace {

using testing::ForkedChild;

constexpr std::uint32_t kUser = 65534;
// The helper's list: interactive users may query its status and start it, nothing more.
constexpr std::string_view kQueryAndStartForUsers =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;LCRP;;;IU)";

int become_user() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kUser) == 0 && ::setuid(kUser) == 0 ? 0 : 10;
}

// The answer to one call: "ok" or its system error number.
template <typename T>
std::string outcome(const Result<T>& result) {
  return result.ok() ? "ok" : std::to_string(result.error().os_code().value_or(-1));
}

class ServiceAccessTest : public ServiceRunTest {
 protected:
  void SetUp() override {
    ServiceRunTest::SetUp();
    // Another account reaches the simulated machine as a user reaches C:\ on Windows, and the
    // object namespace's shared folders exist before any user's program runs, as the system's do.
    ASSERT_EQ(::chmod(machine_root().c_str(), 0755), 0);
    boost::asio::io_context io;
    ASSERT_TRUE(
        PipeServerInstance::create(io.get_executor(), "\\\\.\\pipe\\corvane-test-namespace", {}).ok());
  }

  // Runs `body` as the other account and returns what it sent.
  static std::string as_user(std::function<std::string()> body) {
    ForkedChild child([&](ForkedChild& self) {
      if (become_user() != 0) return 10;
      self.send(body());
      return 0;
    });
    std::string sent = child.read_all();
    EXPECT_EQ(child.wait(), 0);
    return sent;
  }
};

struct Right {
  const char* name;
  std::uint32_t mask;
  bool helper_list;   // granted to an interactive user by the helper's list
  bool default_list;  // by the list a new service gets
};

constexpr Right kRights[] = {
    {"query status", service::kQueryStatus, true, true},
    {"start", service::kStart, true, false},
    {"stop", service::kStop, false, false},
    {"pause and continue", service::kPauseContinue, false, false},
    {"interrogate", service::kInterrogate, false, true},
    {"user-defined control", service::kUserDefinedControl, false, true},
    {"query config", service::kQueryConfig, false, true},
    {"enumerate dependents", service::kEnumerateDependents, false, true},
    {"change config", service::kChangeConfig, false, false},
    {"delete", service::kDelete, false, false},
    {"read control", service::kReadControl, false, true},
    {"write access list", service::kWriteDac, false, false},
};

TEST_F(ServiceAccessTest, OpeningAServiceGrantsWhatItsListGivesTheCallersAccount) {
  for (const bool helper_list : {true, false}) {
    SCOPED_TRACE(helper_list ? "the helper's list" : "the default list");
    ServiceHandle service = install("normal");
    if (helper_list) {
      ASSERT_TRUE(service.set_access_list(kQueryAndStartForUsers).ok());
    }
    const std::string name = name_;
    const std::string answers = as_user([&] {
      auto manager = ServiceManager::connect();
      if (!manager) return "connect " + outcome(manager);
      std::string text;
      for (const Right& right : kRights) text += outcome(manager->open_service(name, right.mask)) + " ";
      return text;
    });
    std::string expected;
    for (const Right& right : kRights) {
      expected += std::string((helper_list ? right.helper_list : right.default_list) ? "ok" : "5") + " ";
      // The local system account and the administrators have every right under both lists.
      EXPECT_TRUE(ServiceManager::connect().value().open_service(name_, right.mask).ok()) << right.name;
    }
    EXPECT_EQ(answers, expected);
    ASSERT_TRUE(service.remove().ok());
  }
}

TEST_F(ServiceAccessTest, AUserStartsTheServiceButCannotStopIt) {
  ServiceHandle service = install("normal");
  ASSERT_TRUE(service.set_access_list(kQueryAndStartForUsers).ok());
  const std::string name = name_;
  const std::string answers = as_user([&] {
    auto manager = ServiceManager::connect().value();
    auto handle = manager.open_service(name, service::kQueryStatus | service::kStart);
    if (!handle) return "open " + outcome(handle);
    const std::string started = outcome(handle->start());
    // Each call needs its own right among the handle's: this one has neither stop nor delete.
    return started + " " + outcome(handle->control(service::kControlStop)) + " " + outcome(handle->remove()) +
           " " + outcome(manager.open_service(name, service::kStop | service::kQueryStatus));
  });
  EXPECT_EQ(answers, "ok 5 5 5");
  const auto running = wait_for_state(service, ServiceState::running);
  // Held from now on and ended with the test should a check below fail: nothing of the user's
  // outlives it.
  struct EndAtExit {
    Result<ProcessHandle> process;
    ~EndAtExit() {
      if (process) (void)process->terminate();
    }
  } end_at_exit{ProcessHandle::open(running.process_id)};
  EXPECT_EQ(path_owner_id("/proc/" + std::to_string(running.process_id)).value_or(0), kUser)
      << "here the starter's account runs it";

  // The local system account and the administrators stop it.
  auto stopped = service.control(service::kControlStop);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  wait_for_state(service, ServiceState::stopped);
}

TEST_F(ServiceAccessTest, OnlyAnAdministratorCreatesServices) {
  install("normal");
  const std::string answers = as_user([] {
    return outcome(ServiceManager::connect(service::kManagerConnect)) + " " +
           outcome(ServiceManager::connect(service::kManagerConnect | service::kManagerCreateService)) + " " +
           outcome(ServiceManager::connect().value().create_service("CorvaneUserService",
                                                                    {.binary_path = "C:\\a.exe"}));
  });
  EXPECT_EQ(answers, "ok 5 5");
}

}  // namespace
}  // namespace corvane::platform
