// The fake OpenZiti tunnel program for tests.
//
//   auto tunnel = FakeTunnel::install(helper::managed_bin_dir()).value();
//   tunnel.script({.stdout_lines = {"... router connected ..."}});
//   ... the product runs <bin>/ziti-edge-tunnel.exe run --identity X --dns-ip-range R ...
//   auto runs = tunnel.runs().value();   // argument lists, environments, process ids
//
// An honest peer: it refuses what the real program refuses (unknown commands and options,
// options without values, a run without an identity or with an identity file that cannot be
// read, a malformed DNS range), exiting 1 with a message on standard error. Its bytes carry the
// Windows Unicode path capability marker.
#pragma once

#include <filesystem>
#include <vector>

#include "base/result.h"
#include "testkit/fake_tunnel_script.h"

namespace corvane::testkit {

inline constexpr const char* kFakeTunnelEventPipe = "\\\\.\\pipe\\ziti-edge-tunnel-event.sock";

class FakeTunnel {
 public:
  // Copies the program into `folder` as ziti-edge-tunnel.exe with an empty control folder and a
  // script that runs quietly until terminated.
  static Result<FakeTunnel> install(const std::filesystem::path& folder);

  const std::filesystem::path& program() const { return program_; }
  // logs/service/ziti-tunneler.log beside the program.
  std::filesystem::path log_file() const;

  Status script(const FakeTunnelScript& script) const;
  // Every run so far, oldest first.
  Result<std::vector<FakeTunnelRun>> runs() const;

 private:
  FakeTunnel(std::filesystem::path program, std::filesystem::path control)
      : program_(std::move(program)), control_(std::move(control)) {}
  std::filesystem::path program_;
  std::filesystem::path control_;
};

}  // namespace corvane::testkit
