/*
 * Installs a copy of the fake program and talks to it through files alone: a script goes in as
 * JSON, run records come back as JSON. The program finds both beside its own executable, so the
 * folder layout built here has to match the one it looks for. Installing comes first, since that
 * creates the folder the records land in.
 */
#include "testkit/fake_tunnel.h"

#include <algorithm>

#include "platform/file_system.h"

namespace corvane::testkit {

namespace fs = std::filesystem;

namespace {
constexpr std::uint64_t kMaxRecordBytes = 16 * 1024 * 1024;
}

Result<FakeTunnel> FakeTunnel::install(const fs::path& folder) {
  const fs::path control = folder / ".corvane-fake-tunnel";
  // Removing the whole control folder drops the records of an earlier install, so runs() starts
  // out empty.
  CORVANE_TRY_STATUS(platform::remove_tree(control));
  CORVANE_TRY_STATUS(platform::create_dir_all(control / "runs"));
  const fs::path program = folder / "ziti-edge-tunnel.exe";
  // An earlier copy goes first: mingw's library takes any existing file for the source itself
  // (Windows files have no inode number there) and refuses to overwrite it.
  (void)platform::remove_file(program);
  std::error_code ec;
  fs::copy_file(CORVANE_FAKE_TUNNEL_PROGRAM_PATH, program, ec);
  if (ec) return Error("cannot install the fake tunnel program: " + ec.message());
  CORVANE_TRY_STATUS(platform::set_permissions(program, 0755));
  FakeTunnel tunnel(program, control);
  CORVANE_TRY_STATUS(tunnel.script(FakeTunnelScript{}));
  return tunnel;
}

fs::path FakeTunnel::log_file() const {
  return program_.parent_path() / "logs" / "service" / "ziti-tunneler.log";
}

Status FakeTunnel::script(const FakeTunnelScript& script) const {
  return platform::replace_file_atomically(control_ / "script.json", to_json(script).dump());
}

Result<std::vector<FakeTunnelRun>> FakeTunnel::runs() const {
  CORVANE_TRY(auto entries, platform::list_directory(control_ / "runs"));
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    if (entry.name.ends_with(".json") && !entry.name.starts_with(".")) names.push_back(entry.name);
  }
  // The names begin with the start time padded to twenty digits, so text order is time order;
  // unpadded, 9 would sort after 10.
  std::sort(names.begin(), names.end());
  std::vector<FakeTunnelRun> runs;
  for (const auto& name : names) {
    CORVANE_TRY(std::string text, platform::read_file_bounded(control_ / "runs" / name, kMaxRecordBytes));
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return Error("bad fake tunnel run record " + name);
    CORVANE_TRY(auto run, fake_tunnel_run_from_json(parsed));
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace corvane::testkit
