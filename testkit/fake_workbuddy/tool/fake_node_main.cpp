// The fake WorkBuddy's node.exe on Windows, where a Windows program cannot start the host's Node
// runtime: a program that runs the fake command line exactly as cli/codebuddy.js does under Node
// (see there), and answers --version with the text of node-version.txt beside it ("v20.11.1"
// without one). Like Node, it refuses a script that does not exist.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/rfc3339.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr std::string_view kDefaultVersion = "v20.11.1";
// A hung command line is ended by its caller; this bounds it if nobody does.
constexpr auto kLongestHang = std::chrono::seconds(120);

// Flushes at once, so that text on the two streams leaves in the order of the calls and none of it
// waits in a buffer.
void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A variable without a value becomes null, so its key is present in every logged call.
OrderedJson env_or_null(std::string_view name) {
  auto value = platform::get_env(name);
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The fallback covers a missing or unreadable file; text that was read goes to the parser as it
// is.
OrderedJson read_json_file(const fs::path& path, OrderedJson fallback) {
  if (!platform::path_exists(path)) return fallback;
  auto text = platform::read_file_bounded(path, 1 << 20);
  if (!text) return fallback;
  return OrderedJson::parse(*text);
}

int version() {
  auto self = platform::current_executable_path();
  std::string text(kDefaultVersion);
  if (self) {
    // The default stays when the file cannot be read. The newline is added below, so the file
    // holds the bare version, as install_node_reporting writes it.
    if (auto file = platform::read_file_bounded(self->parent_path() / "node-version.txt", 1024)) text = *file;
  }
  out(text + "\n");
  return 0;
}

// Handles one command. The order matters: the call is logged first, so that runs which then hang,
// fail or are refused still show up in the log; scripted misbehaviour comes next, and only then
// are the environment and the arguments checked.
int run(const fs::path& script, const std::vector<std::string>& args) {
  const fs::path here = script.parent_path();
  const OrderedJson behaviour = read_json_file(here / "fake_workbuddy.json", OrderedJson::object());
  OrderedJson call = OrderedJson::object();
  call["args"] = args;
  call["config_dir"] = env_or_null("CODEBUDDY_CONFIG_DIR");
  call["electron_run_as_node"] = env_or_null("ELECTRON_RUN_AS_NODE");
  call["node_options"] = env_or_null("NODE_OPTIONS");
  (void)platform::append_file(here / "calls.jsonl", call.dump() + "\n");

  // Tested before "fail", so with both set the run hangs, and ends with status 0 if nobody stops
  // it.
  if (behaviour.value("hang", false)) {
    std::this_thread::sleep_for(kLongestHang);
    return 0;
  }
  // Each field may be left out: {"fail": {}} prints nothing and exits with 1.
  if (behaviour.contains("fail")) {
    const OrderedJson& fail = behaviour["fail"];
    out(fail.value("stdout", ""));
    err(fail.value("stderr", ""));
    return fail.value("status", 1);
  }

  const auto config_dir = platform::get_env("CODEBUDDY_CONFIG_DIR");
  if (!config_dir) {
    err("CODEBUDDY_CONFIG_DIR is not set\n");
    return 2;
  }
  const fs::path state_file = platform::utf8_path(*config_dir) / "plugins" / "known_marketplaces.json";
  OrderedJson state = read_json_file(state_file, OrderedJson::object());
  // With "ignore_changes" the file stays as it was while add and update still report success,
  // which lets a test see whether its subject checks the outcome for itself.
  const auto write_state = [&] {
    if (behaviour.value("ignore_changes", false)) return;
    (void)platform::create_dir_all(state_file.parent_path());
    (void)platform::write_file(state_file, state.dump(2));
  };
  std::string joined;
  for (const std::string& arg : args) joined += (joined.empty() ? "" : " ") + arg;
  // The size test comes first, as it is what makes args[0] to args[2] valid to read.
  if (args.size() < 3 || args[0] != "plugin" || args[1] != "marketplace") {
    err("unknown command: " + joined + "\n");
    return 64;
  }
  const std::string& verb = args[2];
  // For "plugin marketplace add --name demo URL" the verb is "add" and rest holds "--name", "demo"
  // and the URL.
  const std::vector<std::string> rest(args.begin() + 3, args.end());
  if (verb == "list") {
    // Names in "list_hidden" are left out of the printed list but stay in the state file, so the
    // two can be made to disagree.
    std::set<std::string> hidden;
    for (const auto& name : behaviour.value("list_hidden", OrderedJson::array()))
      hidden.insert(name.get<std::string>());
    OrderedJson listed = OrderedJson::array();
    for (const auto& [name, entry] : state.items()) {
      if (hidden.contains(name)) continue;
      listed.push_back({{"name", name}, {"source", entry.contains("source") ? entry["source"] : nullptr}});
    }
    // The reverse case: these names are listed with a null source though the state need not hold
    // them.
    for (const auto& name : behaviour.value("list_extra", OrderedJson::array()))
      listed.push_back({{"name", name}, {"source", nullptr}});
    out(listed.dump() + "\n");
  } else if (verb == "add" && rest.size() == 3 && rest[0] == "--name") {
    const std::string& name = rest[1];
    // A name already taken is refused before anything is written, so the existing entry keeps its
    // source.
    if (state.contains(name)) {
      err("marketplace " + name + " already exists\n");
      return 1;
    }
    state[name] = {{"source", {{"source", "url"}, {"url", rest[2]}}},
                   {"lastUpdated", rfc3339_now_micros_z()}};
    write_state();
    out("Added marketplace " + name + "\n");
  } else if (verb == "update" && rest.size() == 1) {
    const std::string& name = rest[0];
    if (!state.contains(name)) {
      err("marketplace " + name + " not found\n");
      return 1;
    }
    // Only the time changes; the source recorded by add is kept.
    state[name]["lastUpdated"] = rfc3339_now_micros_z();
    write_state();
    out("Updated marketplace " + name + "\n");
  } else {
    // Known verbs with the wrong arguments end here too, such as "add" without "--name".
    err("unknown marketplace command: " + joined + "\n");
    return 64;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::use_binary_standard_streams();
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  // args[0] is the program itself, so the first real argument is args[1].
  if (args.size() >= 2 && args[1] == "--version") return version();
  if (args.size() < 2) {
    err("fake node: a script is needed\n");
    return 9;
  }
  const fs::path script = platform::utf8_path(args[1]);
  auto metadata = platform::file_metadata(script);
  // A folder is refused like a missing path, before run could log a call beside it.
  if (!metadata || metadata->type != platform::FileType::regular) {
    err("Error: Cannot find module '" + args[1] + "'\n");
    return 1;
  }
  return run(script, std::vector<std::string>(args.begin() + 2, args.end()));
}
