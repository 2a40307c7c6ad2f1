// Tests only: a fake WorkBuddy installation in a folder (see this component's CMakeLists.txt).
//
//   {root}/WorkBuddy/WorkBuddy.exe                                   an empty file
//   {root}/WorkBuddy/resources/app.asar.unpacked/cli/bin/codebuddy    the fake command line
//   {root}/node/node.exe                                             the machine's Node runtime (a
//                                                                    link; on Windows a copy of the
//                                                                    fake's node program)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace corvane::testkit {

class FakeWorkBuddy {
 public:
  static Result<FakeWorkBuddy> install(const std::filesystem::path& root);

  const std::filesystem::path& program_path() const { return program_; }
  const std::filesystem::path& cli_path() const { return cli_; }
  const std::filesystem::path& node_path() const { return node_; }

  // Misbehaviour of the following runs, as codebuddy.js reads it (an empty object: none).
  Status set_behaviour(const Json& behaviour) const;
  // Every run so far: {"args": [...], "config_dir": ..., "electron_run_as_node": ..., "node_options": ...}.
  std::vector<Json> calls() const;

 private:
  std::filesystem::path program_;
  std::filesystem::path cli_;
  std::filesystem::path node_;
};

// A node.exe in `folder` that answers --version with `version` and runs nothing else that the
// tests need: a shell script here, the fake's node program on Windows. Returns its path.
Result<std::filesystem::path> install_node_reporting(const std::filesystem::path& folder,
                                                     const std::string& version);

// Writes {config_dir}/plugins/known_marketplaces.json with the given document.
Status write_known_marketplaces(const std::filesystem::path& config_dir, const Json& document);

}  // namespace corvane::testkit
