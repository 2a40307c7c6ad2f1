/*
 * Builds a fake installation on disk and afterwards deals with it through files alone. The install
 * step writes the program, the command line and the node runtime; set_behaviour then leaves a JSON
 * file beside the command line, and calls reads the log kept in that same folder. The object holds
 * nothing but paths, so install has to succeed before the other two have a folder to work in.
 */
#include "fake_workbuddy/fake_workbuddy.h"

#include <sstream>

#include "platform/file_system.h"
#include "platform/path_text.h"
#ifndef _WIN32
#include "platform/testing/symlink.h"
#endif

namespace corvane::testkit {
namespace fs = std::filesystem;

Result<FakeWorkBuddy> FakeWorkBuddy::install(const fs::path& root) {
  FakeWorkBuddy fake;
  const fs::path install = root / "WorkBuddy";
  const fs::path bin = install / "resources" / "app.asar.unpacked" / "cli" / "bin";
  CORVANE_TRY_STATUS(platform::create_dir_all(bin));
  CORVANE_TRY_STATUS(platform::create_dir_all(root / "node"));
  fake.program_ = install / "WorkBuddy.exe";
  CORVANE_TRY_STATUS(platform::write_file(fake.program_, ""));
  CORVANE_TRY(std::string script,
              platform::read_file_bounded(platform::utf8_path(CORVANE_FAKE_WORKBUDDY_SCRIPT), 1 << 20));
  fake.cli_ = bin / "codebuddy";
  CORVANE_TRY_STATUS(platform::write_file(fake.cli_, script));
  fake.node_ = root / "node" / "node.exe";
#ifdef _WIN32
  std::error_code error;
  // Without copy options, copy_file reports an error when the target exists, so a second install
  // into the same root fails here.
  fs::copy_file(platform::utf8_path(CORVANE_FAKE_WORKBUDDY_NODE), fake.node_, error);
  if (error) return Error("copy node.exe: " + error.message());
#else
  CORVANE_TRY_STATUS(platform::testing::make_symlink(CORVANE_FAKE_WORKBUDDY_NODE, fake.node_));
#endif
  return fake;
}

Result<fs::path> install_node_reporting(const fs::path& folder, const std::string& version) {
  CORVANE_TRY_STATUS(platform::create_dir_all(folder));
  const fs::path node = folder / "node.exe";
#ifdef _WIN32
  std::error_code error;
  fs::copy_file(platform::utf8_path(CORVANE_FAKE_WORKBUDDY_NODE), node, error);
  if (error) return Error("copy node.exe: " + error.message());
  CORVANE_TRY_STATUS(platform::write_file(folder / "node-version.txt", version));
#else
  // The script ignores its arguments and prints the version whatever it is asked. The text sits
  // between single quotes, so it must not contain one itself.
  CORVANE_TRY_STATUS(platform::write_file(node, "#!/bin/sh\necho '" + version + "'\n"));
  CORVANE_TRY_STATUS(platform::set_permissions(node, 0755));
#endif
  return node;
}

Status FakeWorkBuddy::set_behaviour(const Json& behaviour) const {
  return platform::write_file(cli_.parent_path() / "fake_workbuddy.json", behaviour.dump());
}

std::vector<Json> FakeWorkBuddy::calls() const {
  std::vector<Json> calls;
  auto text = platform::read_file_bounded(cli_.parent_path() / "calls.jsonl", 1 << 20);
  // No log yet means no runs yet; any other failure to read it also gives an empty list.
  if (!text) return calls;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) calls.push_back(Json::parse(line));
  }
  return calls;
}

Status write_known_marketplaces(const fs::path& config_dir, const Json& document) {
  CORVANE_TRY_STATUS(platform::create_dir_all(config_dir / "plugins"));
  return platform::write_file(config_dir / "plugins" / "known_marketplaces.json", document.dump(2));
}

}  // namespace corvane::testkit
