// The client's process life: single instance and hand-over of a second launch's command line,
// start-up arbitration on the machine-wide mutex, recovery after a killed client, and the restart
// that the interface asks for after an update.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "ai_tools/managed_files.h"
#include "ai_tools/model_configs.h"
#include "app/app_settings.h"
#include "app/client_command_line.h"
#include "app/session_evidence.h"
#include "app/startup_arbitration.h"
#include "app/startup_notice.h"
#include "app_context/app_context.h"
#include "files/app_data_dir.h"
#include "platform/file_system.h"
#include "platform/named_mutex.h"
#include "platform/named_pipe.h"
#include "platform/process.h"
#include "platform/process_table.h"
#ifndef _WIN32
#include "platform/testing/foreign_pipe_server.h"
#include "platform/testing/killed_writer.h"
#endif
#include "platform/testing/message_boxes.h"
#include "platform/testing/program_run.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wine.h"
#include "shell/single_instance.h"
#include "va_app/va_app_detection.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kReadyWait = 20s;

// A page connected to a running client's bridge.
class Page {
 public:
  explicit Page(const nlohmann::json& endpoint) {
    std::string url = endpoint["url"];
    int port = endpoint["port"];
    std::string token = url.substr(url.find("#bridge-token=") + 14);
    beast::get_lowest_layer(ws_).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    std::string origin = "http://corvane.localhost:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
    ws_.handshake("corvane.localhost:" + std::to_string(port), "/__bridge?token=" + token);
  }
  nlohmann::json call(const std::string& cmd) {
    int id = next_id_++;
    ws_.write(asio::buffer(
        nlohmann::json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", nlohmann::json::object()}}
            .dump()));
    while (true) {
      auto message = read();
      if (message["type"] == "result" && message["id"] == id) return message;
      events.push_back(message);
    }
  }
  // The answer to `cmd`, or nothing when the client closed the connection first.
  std::optional<nlohmann::json> call_unless_closed(const std::string& cmd) {
    try {
      return call(cmd);
    } catch (const boost::system::system_error&) {
      return std::nullopt;
    }
  }
  nlohmann::json read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
  }
  std::vector<nlohmann::json> events;

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  int next_id_ = 1;
};

class ClientProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("CORVANE_MACHINE_ROOT", (folder_ / "machine").string());
    env_.set("APPDATA", (folder_ / "Roaming").string());
    env_.set("LOCALAPPDATA", (folder_ / "Local").string());
    env_.set("CORVANE_SHELL", "headless");
    env_.set("NO_COLOR", "1");
    ASSERT_TRUE(platform::create_dir_all(folder_ / "Roaming"));
    ASSERT_TRUE(platform::create_dir_all(folder_ / "Local"));
  }

  // Nothing of the simulated machine outlives a test, also one that failed half-way.
  void TearDown() override {
    for (std::uint32_t pid : machine_processes()) {
      if (auto handle = platform::ProcessHandle::open(pid)) {
        (void)handle->terminate();
        (void)handle->wait_for_exit(kReadyWait);
      }
    }
  }

  // The processes of the simulated machine other than this test.
  static std::vector<std::uint32_t> machine_processes() {
    std::vector<std::uint32_t> pids;
    auto processes = platform::snapshot_processes();
    if (!processes) return pids;
    for (const auto& entry : *processes) {
      if (entry.pid == static_cast<std::uint32_t>(platform::current_process_id())) continue;
#ifdef _WIN32
      // There the table holds every process of the system (under wine its own services too): the
      // simulated machine's are the client programs the tests start.
      const std::string name = std::filesystem::path(entry.image_name).stem().string();
      if (name != "client_test_host" && name != "corvane_vpn_client") continue;
#endif
      pids.push_back(entry.pid);
    }
    return pids;
  }

  platform::ChildProcess start(const std::string& name, std::vector<std::string> args = {},
                               std::vector<std::pair<std::string, std::string>> env = {},
                               std::filesystem::path program = CLIENT_TEST_HOST,
                               platform::StdioMode stderr_mode = platform::StdioMode::inherit) {
    platform::ProcessOptions options;
    options.program = std::move(program);
    options.stderr_mode = stderr_mode;
    options.args = std::move(args);
    for (auto& [name, value] : env) options.env.emplace_back(std::move(name), std::move(value));
    options.env.emplace_back("CORVANE_HEADLESS_ENDPOINT_FILE", endpoint_file(name).string());
    auto child = platform::spawn_process(options);
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(*child);
  }

  std::filesystem::path endpoint_file(const std::string& name) {
    return folder_ / (name + ".json");
  }

  // What the clients wrote into their log.
  std::string client_log() {
    return platform::read_file_bounded(folder_ / "Roaming" / "ai.corvane.vpn" / "desktop.log", 1 << 20)
        .value_or("");
  }

  // What a child started with its standard error on a pipe wrote there, until the text holds
  // `until`, the child closed it, or the wait ran out.
  static std::string read_stderr(platform::ChildProcess& child, std::string_view until) {
    std::string told;
    char buffer[4096];
    const auto deadline = Clock::now() + kReadyWait;
    while (told.find(until) == std::string::npos && Clock::now() < deadline) {
      auto readable = child.stderr_pipe().wait_readable(100ms);
      if (!readable || !*readable) continue;
      auto got = child.stderr_pipe().read(std::span<char>(buffer, sizeof buffer));
      if (!got || *got == 0) break;
      told.append(buffer, *got);
    }
    return told;
  }

  // The endpoint of a client that became the running client, or nothing once it ended.
  std::optional<nlohmann::json> wait_ready(platform::ChildProcess& child, const std::string& name) {
    auto deadline = Clock::now() + kReadyWait;
    while (Clock::now() < deadline) {
      if (auto text = platform::read_file_bounded(endpoint_file(name), 4096))
        return nlohmann::json::parse(*text);
      auto status = child.try_wait();
      if (status && *status) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // The endpoint in `name`'s file once it names another page address than `previous`.
  std::optional<nlohmann::json> wait_for_new_endpoint(const std::string& name,
                                                      const nlohmann::json& previous) {
    auto deadline = Clock::now() + kReadyWait;
    while (Clock::now() < deadline) {
      if (auto text = platform::read_file_bounded(endpoint_file(name), 4096)) {
        auto endpoint = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
        if (endpoint.is_object() && endpoint.value("url", "") != previous.value("url", "")) return endpoint;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  platform::testing::TempFolder folder_;
  platform::testing::ScopedEnv env_;
  platform::testing::ScopedObjectNamespace objects_;
};

TEST_F(ClientProcess, ASecondLaunchHandsItsDeepLinkToTheFirstAndExitsZero) {
  auto first = start("first");
  auto endpoint = wait_ready(first, "first");
  ASSERT_TRUE(endpoint);
  Page page(*endpoint);
  EXPECT_EQ(page.call("take_pending_store_launch")["value"], false);
  page.call("test_hide_window");
  EXPECT_EQ(page.call("test_window_state")["value"]["visible"], false);

  auto started = Clock::now();
  auto second = start("second", {" corvane-link://open/store/ "});
  auto status = second.wait_for(kReadyWait);
  auto elapsed = Clock::now() - started;
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 0);
  // The mutex is held by the first client: the launch waited for it before handing over.
  EXPECT_GE(elapsed, kStartupArbitrationWait - 50ms);
  EXPECT_FALSE(platform::path_exists(endpoint_file("second")));

  auto event = page.read();
  EXPECT_EQ(event, (nlohmann::json{
                       {"type", "event"}, {"event", "app://store-launch-requested"}, {"payload", nullptr}}));
  EXPECT_EQ(page.call("test_window_state")["value"]["visible"], true);
  EXPECT_EQ(page.call("take_pending_store_launch")["value"], true);
  EXPECT_EQ(page.call("take_pending_store_launch")["value"], false);
  ASSERT_TRUE(first.terminate());
}

// A launch that loses the arbitration ends with 0 before any window, and tells a person at the
// screen why in a message box; the headless shell has nobody at a screen and says it on
// standard error and in the log only.
TEST_F(ClientProcess, ALaunchWhileAnotherProcessHoldsTheMutexWaitsAboutOneSecondAndSaysWhyItEnds) {
  auto held = platform::NamedMutex::create(kStartupMutexName, true);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->owned());
  struct Case {
    std::string shell;
    bool box;
  };
  std::vector<Case> cases{{"headless", false}};
#if CORVANE_HAS_WINDOW_SHELL
  cases.push_back({"window", true});  // the loser ends before the window shell needs a display
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    env_.set("CORVANE_SHELL", c.shell);
    const std::string name = "late-" + c.shell;
    auto started = Clock::now();
    auto launch = start(name, {}, {}, CLIENT_TEST_HOST, platform::StdioMode::pipe);
    std::string told = read_stderr(launch, "this launch ends");
    auto box = platform::testing::take_message_box(launch.pid(), c.box ? kReadyWait : 0ms);
    auto status = launch.wait_for(kReadyWait);
    auto elapsed = Clock::now() - started;
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 0);
    EXPECT_GE(elapsed, kStartupArbitrationWait - 50ms);
    EXPECT_LT(elapsed, kStartupArbitrationWait + 4s);
    EXPECT_FALSE(platform::path_exists(endpoint_file(name)));  // never set up
    EXPECT_NE(told.find("Corvane Zuro is already running on this computer"), std::string::npos) << told;
    EXPECT_NE(client_log().find("the start-up arbitration was lost"), std::string::npos) << client_log();
    ASSERT_EQ(box.has_value(), c.box);
    if (box) {
      EXPECT_EQ(box->title, "Corvane Zuro");
      EXPECT_NE(box->text.find("Corvane Zuro 已在这台电脑上运行"), std::string::npos) << box->text;
    }
  }
}

// The command line is answered before anything starts: no arbitration wait, no window, no
// data; a flag the client does not take is refused with the usage.
TEST_F(ClientProcess, HelpVersionAndUnknownFlagsAreAnsweredAtOnce) {
  // A launch that went as far as the arbitration would lose it to this mutex, say so on standard
  // error and open its log in the data folder: neither may happen (no clock: a sanitised build
  // under load takes longer to start than the arbitration waits).
  auto held = platform::NamedMutex::create(kStartupMutexName, true);
  ASSERT_TRUE(held);
  struct Case {
    std::string arg;
    int code;
    std::string out;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"--help", 0, client_usage(), ""},
           {"-V", 0, "corvane_vpn_client " + std::string(kAppVersion) + "\n", ""},
           {"--bogus", 2, "", "error: unknown flag '--bogus'\n\n" + client_usage()},
       }) {
    auto run = platform::testing::run_program(CORVANE_CLIENT_PROGRAM, {c.arg});
    EXPECT_EQ(run.exit_code, c.code) << c.arg;
    EXPECT_EQ(run.out, c.out) << c.arg;
    EXPECT_TRUE(run.err.starts_with(c.err)) << c.arg << ": " << run.err;
    EXPECT_EQ(run.err.find("already running"), std::string::npos) << c.arg << ": it arbitrated: " << run.err;
  }
  EXPECT_FALSE(platform::path_exists(folder_ / "Roaming" / "ai.corvane.vpn"))
      << "a launch got as far as its log";
}

TEST_F(ClientProcess, AClientKilledWithSigkillLetsTheNextLaunchWinAtOnce) {
  auto first = start("first");
  ASSERT_TRUE(wait_ready(first, "first"));
  ASSERT_TRUE(first.kill());
  ASSERT_TRUE(first.wait());

  auto next = start("next");
  // An abandoned mutex counts as won: a launch that had to wait out the arbitration time would
  // have ended without becoming the client, so becoming it is the whole check (no clock: machines
  // under load start slowly).
  auto endpoint = wait_ready(next, "next");
  ASSERT_TRUE(endpoint) << "the next launch did not become the client";
  Page page(*endpoint);
  EXPECT_EQ(page.call("take_pending_store_launch")["ok"], true);
  ASSERT_TRUE(next.terminate());
}

TEST_F(ClientProcess, AFailingLinkBrokerStartEndsWith101AndReleasesTheMutex) {
  // Opened, not owned: the client waits for it, wins it, and must give it back on the way out.
  auto observer = platform::NamedMutex::create(kStartupMutexName, false);
  ASSERT_TRUE(observer);
  auto client =
      start("broken", {}, {{"CLIENT_TEST_LINK_BROKER_FAILURE", "Cannot write cvcli_broker.json: denied"}});
  auto status = client.wait_for(kReadyWait);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 101);
  auto taken = observer->wait(0ms);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, platform::MutexWaitResult::acquired) << "released, not abandoned";
  EXPECT_FALSE(
      platform::path_exists(folder_ / "Roaming" / "ai.corvane.vpn" / std::string(kSessionMarkerFileName)));
  // The reason is kept in the log; the headless shell shows no box.
  EXPECT_NE(client_log().find("Cannot write cvcli_broker.json: denied"), std::string::npos) << client_log();
  EXPECT_FALSE(platform::testing::take_message_box(client.pid(), 0ms));
}

#if CORVANE_HAS_WINDOW_SHELL
// A machine that cannot show the window (here: no display; on Windows: no WebView2 runtime) ends
// the start as any build that cannot apply its windows does: the reason, exit code 101, and the
// start-up mutex given back.
TEST_F(ClientProcess, AWindowShellThatCannotStartEndsWith101AndSaysWhy) {
#ifdef _WIN32
  if (!platform::running_under_wine()) GTEST_SKIP() << "this machine may have the runtime";
  const std::string reason = "the Microsoft Edge WebView2 runtime is not installed";
  env_.set("CORVANE_SHELL", std::nullopt);  // the window shell is the default there
#else
  const std::string reason = "cannot open a display for the window shell";
  env_.set("CORVANE_SHELL", "window");
#endif
  env_.set("DISPLAY", std::nullopt);
  env_.set("WAYLAND_DISPLAY", std::nullopt);
  auto observer = platform::NamedMutex::create(kStartupMutexName, false);
  ASSERT_TRUE(observer);
  auto client = start("windowless", {}, {}, CLIENT_TEST_HOST, platform::StdioMode::pipe);
  std::string told = read_stderr(client, reason);
  // The person reads why in a message box (the client waits for it to close) and in the log.
  auto box = platform::testing::take_message_box(client.pid(), kReadyWait);
  auto status = client.wait_for(kReadyWait);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 101);
  EXPECT_NE(told.find("error while running application: " + reason), std::string::npos) << told;
  ASSERT_TRUE(box) << "no message box";
  EXPECT_EQ(box->title, "Corvane Zuro");
#ifdef _WIN32
  // What to do: where the runtime comes from.
  EXPECT_NE(box->text.find("没有安装 Microsoft Edge WebView2 运行时"), std::string::npos) << box->text;
  EXPECT_NE(box->text.find(std::string(kWebView2RuntimeAddress)), std::string::npos) << box->text;
#else
  // The reason, and where IT finds more.
  EXPECT_NE(box->text.find("Corvane Zuro 启动失败"), std::string::npos) << box->text;
  EXPECT_NE(box->text.find(reason), std::string::npos) << box->text;
  EXPECT_NE(box->text.find("desktop.log"), std::string::npos) << box->text;
#endif
  EXPECT_NE(client_log().find(reason), std::string::npos) << client_log();
  EXPECT_FALSE(platform::path_exists(endpoint_file("windowless"))) << "no headless shell instead";
  auto taken = observer->wait(0ms);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, platform::MutexWaitResult::acquired);
}
#endif

TEST_F(ClientProcess, AnOrderlyExitRemovesTheSessionMarkerAndAKilledClientLeavesEvidence) {
  const auto marker = folder_ / "Roaming" / "ai.corvane.vpn" / std::string(kSessionMarkerFileName);
  const auto evidence = folder_ / "Roaming" / "ai.corvane.vpn" / std::string(kUncleanSessionFileName);
  auto first = start("first");
  auto first_endpoint = wait_ready(first, "first");
  ASSERT_TRUE(first_endpoint);
  // The page is served before set-up ends; a command is answered only after it.
  EXPECT_EQ(Page(*first_endpoint).call("take_pending_store_launch")["ok"], true);
  auto text = platform::read_file_bounded(marker, 4096);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("component=desktop pid=" + std::to_string(first.pid()) + " ", 0), 0u) << *text;
  ASSERT_TRUE(first.kill());
  ASSERT_TRUE(first.wait());

  auto second = start("second");
  auto endpoint = wait_ready(second, "second");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(Page(*endpoint).call("take_pending_store_launch")["ok"], true);
  auto kept = platform::read_file_bounded(evidence, 4096);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find("marker_flags=none\r\nprevious=" + *text + "\r\n"), std::string::npos) << *kept;
  {
    Page page(*endpoint);
    // The client may end before its answer is out; an answer it sends is a success.
    auto answer = page.call_unless_closed("test_exit");
    if (answer) {
      EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    }
  }
  auto status = second.wait_for(kReadyWait);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 0);
  EXPECT_FALSE(platform::path_exists(marker));
}

TEST_F(ClientProcess, TwoLaunchesAtOnceAlwaysLeaveExactlyOneClient) {
  // The loser stops waiting for the mutex at once. In every other round the winner starts
  // slowly (as a client whose start outlasts the arbitration wait does) and the loser ends
  // slowly, so the loser reaches the single-instance pipe first and is still there when the
  // winner looks for it; the other rounds race freely.
  env_.set("CLIENT_TEST_HOST_ARBITRATION_WAIT_MS", "0");
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    bool staged = round % 2 == 0;
    env_.set("CLIENT_TEST_HOST_WINNER_DELAY_MS", staged ? std::optional<std::string>("100") : std::nullopt);
    env_.set("CLIENT_TEST_HOST_LOSER_LINGER_MS", staged ? std::optional<std::string>("300") : std::nullopt);
    std::string a = "a" + std::to_string(round);
    std::string b = "b" + std::to_string(round);
    auto first = start(a);
    auto second = start(b);
    // Wait until one launch has ended and the other is the running client (or both ended).
    std::optional<platform::ExitStatus> first_exit;
    std::optional<platform::ExitStatus> second_exit;
    auto deadline = Clock::now() + kReadyWait;
    auto ready = [&](const std::string& name) { return platform::path_exists(endpoint_file(name)); };
    while (Clock::now() < deadline) {
      if (!first_exit) {
        if (auto status = first.try_wait(); status && *status) first_exit = **status;
      }
      if (!second_exit) {
        if (auto status = second.try_wait(); status && *status) second_exit = **status;
      }
      if (first_exit && second_exit) break;
      if ((first_exit && ready(b)) || (second_exit && ready(a))) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(first_exit && second_exit) << "round " << round << ": no client is left running";
    ASSERT_TRUE(first_exit || second_exit) << "round " << round << ": two clients are running";
    auto& ended = first_exit ? *first_exit : *second_exit;
    EXPECT_EQ(ended.code, 0) << "round " << round;
    auto& survivor = first_exit ? second : first;
    auto endpoint = wait_ready(survivor, first_exit ? b : a);
    ASSERT_TRUE(endpoint) << "round " << round;
    Page page(*endpoint);
    EXPECT_EQ(page.call("take_pending_store_launch")["ok"], true);
    ASSERT_TRUE(survivor.terminate());
    ASSERT_TRUE(survivor.wait());
  }
}

TEST_F(ClientProcess, ARestartEndsTheClientAndANewOneWithTheSameArgumentsBecomesTheClient) {
  // The client program itself, restarted as its interface does once an update is installed.
  const std::string store_link = "corvane-link://open/store/";
  auto first = start("client", {store_link}, {}, CORVANE_CLIENT_PROGRAM);
  const int first_pid = first.pid();
  auto endpoint = wait_ready(first, "client");
  ASSERT_TRUE(endpoint);
  {
    Page page(*endpoint);
    EXPECT_EQ(page.call("take_pending_store_launch")["value"], true);
    EXPECT_EQ(page.call("take_pending_store_launch")["value"], false);
    // The client may end before its answer is out; an answer it sends is a success.
    auto answer = page.call_unless_closed("plugin:process|restart");
    if (answer) {
      EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    }
  }
  auto status = first.wait_for(kReadyWait);
  ASSERT_TRUE(status && *status) << "the client did not end";
  EXPECT_EQ((*status)->code, 0) << (*status)->describe();

  // The new client serves its page (a new address and token, in the same endpoint file: it has
  // the same environment) and answers commands.
  auto next = wait_for_new_endpoint("client", *endpoint);
  ASSERT_TRUE(next) << "no new client came up";
  Page page(*next);
  // Started with the same arguments: the store link on its command line is pending again.
  EXPECT_EQ(page.call("take_pending_store_launch")["value"], true);

  // It owns the single-instance pipe, and it is the only process left of the simulated machine.
  asio::io_context io;
  auto pipe =
      platform::open_pipe(io.get_executor(), shell::single_instance_pipe_name(kApplicationIdentifier));
  ASSERT_TRUE(pipe) << pipe.error().message();
  const std::uint32_t next_pid = pipe->peer().pid;
  pipe->close();
  EXPECT_NE(next_pid, static_cast<std::uint32_t>(first_pid));
  EXPECT_EQ(machine_processes(), std::vector<std::uint32_t>{next_pid});

  auto handle = platform::ProcessHandle::open(next_pid);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->terminate());
  auto ended = handle->wait_for_exit(kReadyWait);
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE(machine_processes().empty());
}

TEST_F(ClientProcess, ARestartWhoseProgramIsGoneIsRefusedAndTheClientGoesOn) {
  // The client runs from a link to its program that goes away under it, as an uninstall would
  // remove the program: nothing could be started again, so the page hears so and nothing ends.
  const auto program = folder_ / "client_test_host";
  std::error_code linked;
  std::filesystem::create_hard_link(CLIENT_TEST_HOST, program, linked);
  if (linked) GTEST_SKIP() << "the test folder is on another file system: " << linked.message();
  auto client = start("client", {}, {}, program);
  auto endpoint = wait_ready(client, "client");
  ASSERT_TRUE(endpoint);
#ifdef _WIN32
  // The image of a running program cannot be removed there, only moved away, as an uninstall
  // does; the program's own path then names nothing.
  ASSERT_TRUE(platform::create_dir_all(folder_ / "moved"));
  ASSERT_TRUE(platform::rename_file(program, folder_ / "moved" / "client_test_host"));
#else
  ASSERT_TRUE(platform::remove_file(program));
#endif

  Page page(*endpoint);
  auto answer = page.call("plugin:process|restart");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer.value("error", "").rfind("the client cannot be restarted: ", 0), 0u) << answer.dump();
  EXPECT_EQ(page.call("take_pending_store_launch")["ok"], true);
  // The client may end before its answer is out.
  if (auto exited = page.call_unless_closed("test_exit")) {
    EXPECT_EQ((*exited)["ok"], true) << exited->dump();
  }
  auto status = client.wait_for(kReadyWait);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 0);
  EXPECT_TRUE(machine_processes().empty());
}

#ifndef _WIN32  // the writers are forked children: Windows has no fork
// Clients killed while they wrote the files they manage leave their temporary files beside them:
// the AI tools' configuration files, the client's own data folder. A write of a file removes what
// the killed writers of that file left, so the last kill of each stays until the next start of
// the client, which removes every one whose writer is gone and keeps the one of a writer that
// still runs.
TEST_F(ClientProcess, TemporaryFilesOfKilledWritersAreGoneAfterTheNextStart) {
  env_.set("USERPROFILE", (folder_ / "Profile").string());
  const std::filesystem::path models = workbuddy_home_dir().value();
  const std::vector<std::filesystem::path> files{
      opencode_config_path().value(), models, models.parent_path() / "mcp.json",
      cv_buddy_harness_dir().value() / ".credentials.yaml",
      folder_ / "Roaming" / std::string(kAppDataFolderName) / std::string(kAppSettingsFileName)};
  // The temporary files of those files (the running client writes files of its own meanwhile).
  const auto temporaries = [&files] {
    std::set<std::string> found;
    for (const auto& file : files) {
      for (const std::string& name : platform::testing::atomic_temps_of(file)) found.insert(name);
    }
    return found;
  };

  constexpr int kKills = 20;
  for (int kill = 0; kill < kKills; ++kill) {
    const auto& file = files[kill % files.size()];
    ASSERT_EQ(platform::testing::write_killed_before_rename(
                  file, [&file] { return write_text_atomically(file, "{}", "test"); }),
              -9)
        << file;
  }
  const auto running = files[0].parent_path() / platform::atomic_temp_name(files[0]);
  ASSERT_TRUE(platform::write_file(running, "being written"));
  ASSERT_EQ(temporaries().size(), files.size() + 1) << "the last killed writer's of each file";

  auto client = start("client", {}, {}, CORVANE_CLIENT_PROGRAM);
  auto endpoint = wait_ready(client, "client");
  ASSERT_TRUE(endpoint);
  // A command is answered once set-up has ended.
  EXPECT_EQ(Page(*endpoint).call("take_pending_store_launch")["ok"], true);
  EXPECT_EQ(temporaries(), std::set<std::string>{running.filename().string()})
      << "the running writer's temporary file stays, every other goes";
  ASSERT_TRUE(client.terminate());
  ASSERT_TRUE(client.wait_for(kReadyWait).ok());
}
#endif

#ifndef _WIN32  // the squatter runs in a forked child that changes its account: Windows has no fork
// Another program took this user's single-instance pipe name first and answers as a running
// client would: another account's, or this user's own but not the client. A launch hands it
// nothing (its deep link may carry a sign-in code), says so, and becomes the running client itself
// with its own deep link pending.
TEST_F(ClientProcess, ALaunchWhoseSingleInstancePipeAnotherProgramServesHandsItNothing) {
  for (const std::uint32_t owner : {std::uint32_t{65534}, static_cast<std::uint32_t>(::geteuid())}) {
    SCOPED_TRACE("server of uid " + std::to_string(owner));
    platform::testing::ForeignPipeServer squatter(shell::single_instance_pipe_name(kApplicationIdentifier),
                                                  owner, "ok\n");
    ASSERT_TRUE(squatter.ready());
    auto client = start("client", {"corvane-link://open/store", "corvane-link://callback?code=secret-code"},
                        {}, CLIENT_TEST_HOST, platform::StdioMode::pipe);
    auto endpoint = wait_ready(client, "client");
    ASSERT_TRUE(endpoint) << "the launch ended instead of becoming the client";
    Page page(*endpoint);
    EXPECT_EQ(page.call("take_pending_store_launch")["value"], true);

    std::string told = read_stderr(client, "\n");
    EXPECT_NE(told.find("is served by another program (process " + std::to_string(squatter.pid())),
              std::string::npos)
        << told;
    EXPECT_EQ(told.find("secret-code"), std::string::npos);
    EXPECT_EQ(squatter.stop(), "") << "nothing was handed over";
    ASSERT_TRUE(client.terminate());
    ASSERT_TRUE(client.wait_for(kReadyWait).ok());
    ASSERT_TRUE(platform::remove_file(endpoint_file("client")));
  }
}
#endif

}  // namespace
}  // namespace corvane::client
