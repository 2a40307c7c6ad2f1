// The record reader (`parse_token_response`) on 16 MiB token replies whose unknown members are
// large, against the JSON library's plain reader (`Json::parse`) on the same text as the
// reference. Every round times both on each reply, one after the other, and which goes first
// alternates from round to round, so that drift of the machine falls on both alike; the report
// gives the median times and the ratio reader / reference of each round as min/median/max
// (target: at most 2), with the machine's load.
//
//   many keys      one unknown object of small members (`"k123":{}`, `"k124":[1,"x"]`, ...)
//   deep arrays    unknown arrays nested 100 levels, side by side
//   long strings   unknown strings with escapes
//
// Run on demand: build/default/bin/record_reading_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth_core/sign_in_records.h"
#include "base/json.h"
#include "bench_support/rounds.h"

namespace corvane::cvcli::auth {
namespace {

constexpr std::size_t kSize = 16 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

std::string reply(const std::string& unknown_members) {
  return R"({"access_token":"at","token_type":"Bearer",)" + unknown_members + R"(,"expires_in":3600})";
}

std::string many_keys() {
  std::string text = R"("extra":{)";
  for (int i = 0; text.size() < kSize; ++i) {
    text += "\"k" + std::to_string(i) + (i % 2 == 0 ? "\":{}," : "\":[1,\"x\"],");
  }
  return reply(text + R"("last":null})");
}

std::string deep_arrays() {
  const std::string nested = std::string(100, '[') + "1" + std::string(100, ']');
  std::string text = R"("extra":[)";
  while (text.size() < kSize) text += nested + ",";
  return reply(text + "0]");
}

std::string long_strings() {
  std::string text = R"("extra":[)";
  const std::string piece = R"("ab\"c\\d\u00e9\ud83d\ude00 efghijklmnopqrstuvwxyz 0123456789",)";
  while (text.size() < kSize) text += piece;
  return reply(text + "\"\"]");
}

double seconds(const auto& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int run(int rounds) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<double> reader, reference, ratio;
  };
  std::vector<Row> rows;
  rows.push_back({"many keys", many_keys(), {}, {}, {}});
  rows.push_back({"deep arrays", deep_arrays(), {}, {}, {}});
  rows.push_back({"long strings", long_strings(), {}, {}, {}});
  bench::print_load("at start");
  for (int round = 0; round < rounds; ++round) {
    for (Row& row : rows) {
      bool read = true;
      bool parsed = true;
      const auto time_reader = [&] { return seconds([&] { read = parse_token_response(row.text).ok(); }); };
      const auto time_reference = [&] {
        return seconds([&] { parsed = !Json::parse(row.text).is_discarded(); });
      };
      double reader = 0;
      double reference = 0;
      if (round % 2 == 0) {
        reader = time_reader();
        reference = time_reference();
      } else {
        reference = time_reference();
        reader = time_reader();
      }
      if (!read || !parsed) {
        std::fprintf(stderr, "%s: the reply was not read by %s\n", row.name,
                     read ? "Json::parse" : "the reader");
        return 1;
      }
      row.reader.push_back(reader);
      row.reference.push_back(reference);
      row.ratio.push_back(reader / reference);
    }
  }
  bench::print_load("at end");
  std::printf("%d rounds, %.0f MiB replies; times are medians; ratio reader / Json::parse per round\n",
              rounds, static_cast<double>(kSize) / (1 << 20));
  std::printf("%-14s %12s %17s  %-22s %s\n", "row", "reader (ms)", "Json::parse (ms)", "ratio min/median/max",
              "target");
  for (const Row& row : rows) {
    std::printf("%-14s %12.1f %17.1f  %-22s %s\n", row.name, bench::percentile(row.reader, 0.5) * 1000,
                bench::percentile(row.reference, 0.5) * 1000,
                bench::spread_text(bench::spread_of(row.ratio)).c_str(), "<= 2.00");
  }
  return 0;
}

}  // namespace
}  // namespace corvane::cvcli::auth

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  return corvane::cvcli::auth::run(rounds);
}
