// The bounded readers (`parse_json_strict`, `parse_json_bounded`) on 1 MiB of empty objects and on
// one object of 1 MiB of members, with the JSON library's plain reader on the same text as the
// reference. The bounded readers do the same work plus their depth, duplicate-key and NUL checks,
// so they stay within a small factor of the reference; a reader that rescans containers falls
// behind by orders of magnitude.
//
// Every round times each reader against the reference on the same text, one after the other
// (which goes first alternates), so that drift of the machine falls on both alike; the report
// gives the median throughputs and the ratio reader / reference of each round as min/median/max.
// Run on demand:  build/default/bin/json_reading_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench_support/rounds.h"

namespace corvane {
namespace {

// ---- what is measured ----------------------------------------------------------------------------

constexpr std::size_t kSize = 1024 * 1024;

const std::string& many_objects() {
  static const std::string text = [] {
    std::string out = "[";
    while (out.size() < kSize) out += "{},";
    return out + "{}]";
  }();
  return text;
}

const std::string& many_members() {
  static const std::string text = [] {
    std::string out = "{";
    for (int i = 0; out.size() < kSize; ++i) out += "\"k" + std::to_string(i) + "\":{},";
    return out + "\"last\":[]}";
  }();
  return text;
}

struct Text {
  const char* name;
  const std::string& (*text)();
};
const Text kTexts[] = {{"many_objects", many_objects}, {"many_members", many_members}};

// A reader: true when it accepted the text.
struct Reader {
  const char* name;
  std::function<bool(const std::string&)> read;
};
const Reader kReaders[] = {
    {"parse_json_strict", [](const std::string& text) { return static_cast<bool>(parse_json_strict(text)); }},
    {"parse_json_bounded",
     [](const std::string& text) { return static_cast<bool>(parse_json_bounded(text)); }},
};
const Reader kReference = {"nlohmann::json::parse", [](const std::string& text) {
                             return !Json::parse(text, nullptr, false).is_discarded();
                           }};

// ---- the harness ---------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;
// Each timing reads the text this many times, so that it lasts a few milliseconds at least.
constexpr int kReadsPerTiming = 5;

// MB/s of `reader` on `text`; exits when the reader refuses the text.
double throughput(const Reader& reader, const std::string& text) {
  const auto start = Clock::now();
  for (int i = 0; i < kReadsPerTiming; ++i) {
    if (!reader.read(text)) {
      std::fprintf(stderr, "json_reading_bench: %s refused the text\n", reader.name);
      std::exit(1);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(text.size()) * kReadsPerTiming / 1e6 / seconds;
}

struct Row {
  const Text* text;
  const Reader* reader;
  std::vector<double> subject, reference, ratio;
};

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::vector<Row> rows;
  for (const Text& text : kTexts) {
    for (const Reader& reader : kReaders) rows.push_back(Row{&text, &reader, {}, {}, {}});
  }
  bench::print_load("at start");
  for (int round = 0; round < rounds; ++round) {
    for (Row& row : rows) {
      const std::string& text = row.text->text();
      double subject = 0;
      double reference = 0;
      if (round % 2 == 0) {
        subject = throughput(*row.reader, text);
        reference = throughput(kReference, text);
      } else {
        reference = throughput(kReference, text);
        subject = throughput(*row.reader, text);
      }
      row.subject.push_back(subject);
      row.reference.push_back(reference);
      row.ratio.push_back(subject / reference);
    }
  }
  bench::print_load("at end");
  std::printf("%d rounds of %d reads of 1 MiB each per reader; MB/s medians; ratio reader / %s per round\n",
              rounds, kReadsPerTiming, kReference.name);
  std::printf("%-14s %-20s %10s %14s  %s\n", "text", "reader", "MB/s", "reference MB/s",
              "ratio min/median/max");
  for (const Row& row : rows) {
    std::printf("%-14s %-20s %10.1f %14.1f  %s\n", row.text->name, row.reader->name,
                bench::percentile(row.subject, 0.5), bench::percentile(row.reference, 0.5),
                bench::spread_text(bench::spread_of(row.ratio)).c_str());
  }
  return 0;
}
