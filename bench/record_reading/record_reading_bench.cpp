// The record reader (`parse_token_response`) on 16 MiB token replies whose unknown members are
// large, against the JSON library's plain reader (`Json::parse`) on the same text as the
// reference. Every round runs both, one after the other, so drift of the machine falls on both;
// the result is the median time of each and their ratio (target: at most 2).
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

namespace corvane::cvcli::auth {
namespace {

constexpr std::size_t kSize = 16 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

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
    std::vector<double> reader, reference;
  };
  std::vector<Row> rows;
  rows.push_back({"many keys", many_keys(), {}, {}});
  rows.push_back({"deep arrays", deep_arrays(), {}, {}});
  rows.push_back({"long strings", long_strings(), {}, {}});
  for (int round = 0; round < rounds; ++round) {
    for (Row& row : rows) {
      bool ok = true;
      row.reader.push_back(seconds([&] { ok = parse_token_response(row.text).ok(); }));
      row.reference.push_back(seconds([&] { ok = ok && !Json::parse(row.text).is_discarded(); }));
      if (!ok) {
        std::fprintf(stderr, "%s: the reply was not read\n", row.name);
        return 1;
      }
    }
  }
  std::printf("%d rounds, medians, %.0f MiB replies\n", rounds, static_cast<double>(kSize) / (1 << 20));
  std::printf("%-14s %14s %20s %7s  %s\n", "row", "reader (ms)", "Json::parse (ms)", "ratio", "target");
  for (const Row& row : rows) {
    const double reader = median(row.reader) * 1000;
    const double reference = median(row.reference) * 1000;
    std::printf("%-14s %14.1f %20.1f %7.2f  %s\n", row.name, reader, reference, reader / reference,
                "<= 2.00");
  }
  return 0;
}

}  // namespace
}  // namespace corvane::cvcli::auth

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  return corvane::cvcli::auth::run(rounds);
}
