// The redaction of a support file (`redact_support_file_lines`, every rule of base/redaction.h and
// the handling of blocks and wrapped tokens over lines) must take time linear in the text: the
// support bundle carries up to 2 MiB of each log, and a log may hold anything. Each row is a text
// made to make one rule work hard; the reference is the same redaction of its first quarter,
// done four times. Linear work gives a ratio near 1; work that grows with the square of a line
// (a rule that rescans what it has seen) gives ratios in the hundreds.
//
// Every round times the row and its reference one after the other (which goes first alternates),
// so that drift of the machine falls on both alike; the report gives the median times and the
// ratio row / reference of each round as min/median/max (target: at most 1.5).
//
// With --throughput, it redacts one large log instead (50 MiB unless given): the lines of an
// ordinary client log with a secret, a Chinese label or an identifier of the object store every
// few lines, as one text, and reports the median time and MiB/s of the rounds. Run it on two
// builds to compare them; the figures are only comparable on the same machine at the same load.
// Run on demand:  build/default/bin/redaction_bench [rounds]
//                 build/default/bin/redaction_bench --throughput [MiB] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/redaction.h"
#include "bench_support/rounds.h"

namespace corvane {
namespace {

constexpr std::size_t kSize = 2 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

// `piece` repeated up to kSize bytes; one line, or one line per piece.
std::string repeated(std::string_view piece, bool lines) {
  std::string text;
  while (text.size() < kSize) {
    text += piece;
    if (lines) text += '\n';
  }
  return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct Row {
  const char* name;
  std::string text;
  std::vector<double> row, reference, ratio;
};

std::vector<Row> rows() {
  const std::string hex(64, 'a');
  const std::string log_prefix = "2026-01-01T08:00:00.000001Z  INFO corvane_vpn_helper::supervisor: ";
  std::vector<Row> out;
  const auto add = [&out](const char* name, std::string text) {
    out.push_back({name, std::move(text), {}, {}, {}});
  };
  add("names with colons", repeated("token:", false));
  add("loose names", repeated("refresh=x ", false));
  add("names in a value", repeated("token:ab.", false));
  add("labelled digests", repeated("sha-" + hex + "-", false));
  add("token headers", repeated("eyAAAAAAAAAA.", false));
  add("opaque-looking runs", repeated("aB3dE5gH7jK9mN1pQ3sT5vX7zA9cE1g ", false));
  add("profile paths", repeated(R"(\\s\profiles$\a\Users\)", false));
  add("armour ends",
      repeated(log_prefix + "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n" + log_prefix + "-----END", true));
  add("wrapped token", "id_token=eyJhbGciOiJSUzI1NiJ9.\n" + repeated("eyJzdWIiOiIxMjM0NTY3ODkwIn0.", true));
  // Chinese labels whose values are looked at and refused, values replaced in place, prefixes of
  // well-known tokens that never complete, identifiers whose labels are looked for.
  add("chinese labels", repeated("令牌: 已过期 口令为 x ", false));
  add("values in place", repeated("口令=Pl4nted status=401 password=x ", false));
  add("token prefixes", repeated("ghp_x AKIA xoxb- ", false));
  add("identifiers",
      repeated("UploadId=" + hex + " x-cos-request-id: NjVmNWQ0ZDJfNjQ2YjFlMDlfMzQ0ZF8xMmU3YjI0 ", false));
  add("ordinary log",
      repeated(log_prefix + "connected to helper pid=42 path=\"C:\\\\x\" elapsed_ms=15", true));
  return out;
}

double seconds(std::string_view text) {
  const auto start = Clock::now();
  const std::vector<std::string_view> lines = split_lines(text);
  const std::vector<std::string> redacted = redact_support_file_lines(lines);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (redacted.size() != lines.size()) std::abort();
  return elapsed;
}

// The lines of an ordinary log, with secrets, Chinese labels and identifiers among them.
std::string large_log(std::size_t bytes) {
  const std::string prefix = "2026-01-01T08:00:00.000001Z  INFO corvane_vpn_client::connect: ";
  const std::string lines[] = {
      prefix + "connected to helper pid=42 path=\"C:\\\\x\" elapsed_ms=15",
      prefix + "tunnel status running=true command_ok=true",
      prefix + "GET https://app-store-api.zt.corvane.example/v1/apps status=200 elapsed_ms=87",
      prefix + "refresh failed status=400 refresh_token=0lPZrco2p3sccp2H063Mq_gzWtU1_1CAy5knaiGXmFY",
      prefix + "网络诊断完成，共 3 项发现",
      prefix +
          "complete UploadId=1585130821cbb7df1d11846c073ad648e8f33b087cec2381df437acdc833cf654b9ecc6361 "
          "status=200",
      prefix + "x-cos-request-id: NjVmNWQ0ZDJfNjQ2YjFlMDlfMzQ0ZF8xMmU3YjI0",
      prefix + "route to 100.64.10.2 via interface 12 metric 5",
      prefix + "口令=Pl4nted01 status=401 elapsed_ms=15",
      prefix + "open C:\\Users\\alice\\AppData\\Roaming\\ai.corvane.vpn\\desktop.log",
      prefix + "token_type=Bearer expires_in=3600",
      prefix + "dns probe app-store-api.zt.corvane.example answered in 3 ms",
  };
  std::string text;
  text.reserve(bytes + 256);
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += lines[i % std::size(lines)];
    text += '\n';
  }
  return text;
}

int run_throughput(std::size_t mebibytes, int rounds) {
  const std::string text = large_log(mebibytes << 20);
  bench::print_load("at start");
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) times.push_back(seconds(text));
  bench::print_load("at end");
  const double median = bench::percentile(times, 0.5);
  std::printf("%d rounds, one log of %zu MiB: median %.0f ms (min %.0f, max %.0f), %.1f MiB/s\n", rounds,
              mebibytes, median * 1000, bench::percentile(times, 0) * 1000,
              bench::percentile(times, 1) * 1000, static_cast<double>(mebibytes) / median);
  return 0;
}

int run(int rounds) {
  std::vector<Row> all = rows();
  bench::print_load("at start");
  for (int round = 0; round < rounds; ++round) {
    for (Row& row : all) {
      const std::string_view quarter = std::string_view(row.text).substr(0, row.text.size() / 4);
      const auto time_row = [&] { return seconds(row.text); };
      const auto time_reference = [&] {
        double total = 0;
        for (int i = 0; i < 4; ++i) total += seconds(quarter);
        return total;
      };
      double measured = 0;
      double reference = 0;
      if (round % 2 == 0) {
        measured = time_row();
        reference = time_reference();
      } else {
        reference = time_reference();
        measured = time_row();
      }
      row.row.push_back(measured);
      row.reference.push_back(reference);
      row.ratio.push_back(measured / reference);
    }
  }
  bench::print_load("at end");
  std::printf("%d rounds, %.0f MiB texts; times are medians; ratio whole text / four quarters per round\n",
              rounds, static_cast<double>(kSize) / (1 << 20));
  std::printf("%-20s %12s %16s  %-22s %s\n", "row", "whole (ms)", "4 quarters (ms)", "ratio min/median/max",
              "target");
  for (const Row& row : all) {
    std::printf("%-20s %12.1f %16.1f  %-22s %s\n", row.name, bench::percentile(row.row, 0.5) * 1000,
                bench::percentile(row.reference, 0.5) * 1000,
                bench::spread_text(bench::spread_of(row.ratio)).c_str(), "<= 1.50");
  }
  return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--throughput") {
    const std::size_t mebibytes = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 50;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    return corvane::run_throughput(mebibytes, rounds);
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  return corvane::run(rounds);
}
