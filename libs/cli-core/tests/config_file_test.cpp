/*
 * Checks `parse_config_text` from TOML text to `Config` or a single `ConfigTextError`: accepted
 * forms, defaults, the order in which faults are found, and the exact text shown for them. Many
 * tests start from one complete valid file and change a small part, so the expected line numbers
 * depend on the layout of that file. Later tests compare the reader with Python's tomllib on
 * edited files, bound its heap use on large ones, and feed it damaged text. The pseudo-random
 * edits use fixed seeds, so a failure comes back on the next run.
 */
#include "cli_core/config_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/testing/program_run.h"
#include "testkit/heap_usage.h"

namespace corvane::cvcli {
namespace {

constexpr const char* kAuth = R"([auth]
issuer = "https://id/oidc"
client_id = "cid"
redirect_ports = [1, 2]
audience = "https://a/my-ocr-app"
scopes = ["openid"]
)";
constexpr const char* kOcr = R"([services.ocr]
base_url = "http://g/ocr"
health_path = "/health"
submit_path = "/v1/documents"
status_path = "/v1/jobs/{task_id}"
result_path = "/v1/results/{task_id}"
max_upload_mb = 500
poll_interval_seconds = 2
task_timeout_seconds = 600
)";
constexpr const char* kNetwork = "[network]\ntimeout_seconds = 30\n";
constexpr const char* kOutput = "[output]\ndefault_format = \"json\"\n";

std::string complete() {
  return std::string(kAuth) + kOcr + kNetwork + kOutput;
}

// Changes the first occurrence only, so `from` must be long enough to hit the right place:
// "timeout_seconds = 30" skips `task_timeout_seconds = 600` and finds the key under [network].
// Text that is not found fails the test, and `replace` then throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

Config parsed_ok(const std::string& text) {
  auto result = parse_config_text(text);
  if (auto* error = std::get_if<ConfigTextError>(&result)) {
    ADD_FAILURE() << error->text_form();
    return {};
  }
  return std::get<Config>(result);
}

// An unexpected success is recorded as a failure, so this must not be called on valid text merely
// to build a message.
ConfigTextError parsed_error(const std::string& text) {
  auto result = parse_config_text(text);
  if (auto* error = std::get_if<ConfigTextError>(&result)) return *error;
  ADD_FAILURE() << "no fault for:\n" << text;
  return {};
}

TEST(ConfigFileTest, CompleteFileWithoutOptionalKeys) {
  const Config config = parsed_ok(complete());
  EXPECT_EQ(config.environment, "production");
  EXPECT_TRUE(config.auth.resources.empty());
  EXPECT_EQ(config.services.asr, AsrConfig::defaults());
  EXPECT_EQ(config.auth.redirect_ports, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(config.network.timeout_seconds, 30u);
}

TEST(ConfigFileTest, EveryTomlFormOfATableReadsTheSame) {
  // Leaves [network] out so that each form can supply it. The dotted key and the inline table must
  // come before `base`: after its first header they would belong to that table instead of the
  // root.
  const std::string base = std::string(kAuth) + kOcr + kOutput;
  const std::string forms[] = {
      base + kNetwork,
      "network.timeout_seconds = 30\n" + base,
      "network = { timeout_seconds = 30 }\n" + base,
      "\xEF\xBB\xBF" + base + kNetwork,         // byte-order mark
      replaced(base + kNetwork, "\n", "\r\n"),  // CR LF
  };
  for (const auto& text : forms) EXPECT_EQ(parsed_ok(text).network.timeout_seconds, 30u) << text;
}

TEST(ConfigFileTest, OptionalPartsAndUnknownKeys) {
  // Unknown keys stand at the root, in a table of their own and among known keys, one of them with
  // a mixed array, and none may cause a fault. Integer prefixes are decoded on the way: 0x10 is 16
  // and 0o17 is 15.
  const Config config =
      parsed_ok("Environment = \"Test\"\nretries = 3\n[proxy]\nurl = 1\n" +
                replaced(complete(), "task_timeout_seconds = 600\n",
                         "task_timeout_seconds = 0x10\nretries = [1, {a = 2}]\n") +
                "[services.asr]\nbase_url = \"http://other/asr\"\nmax_upload_mb = 0o17\n"
                "[[auth.resources]]\nname = \"ocr\"\naudience = \"https://x\"\n"
                "[[auth.resources]]\nname = \"asr\"\naudience = \"https://y\"\nenabled = false\n");
  EXPECT_EQ(config.environment, "production");  // Environment is not environment
  EXPECT_EQ(config.services.ocr.task_timeout_seconds, 16u);
  // Only the two keys written in [services.asr] differ from the defaults; a partial table does not
  // reset or require the others.
  AsrConfig expected_asr = AsrConfig::defaults();
  expected_asr.base_url = "http://other/asr";
  expected_asr.max_upload_mb = 15;
  EXPECT_EQ(config.services.asr, expected_asr);
  ASSERT_EQ(config.auth.resources.size(), 2u);
  EXPECT_EQ(config.auth.resources[0], (AuthResourceConfig{"ocr", "https://x", true}));
  EXPECT_EQ(config.auth.resources[1], (AuthResourceConfig{"asr", "https://y", false}));

  // An empty array or string counts as present, so it is kept as written and is neither a missing
  // field nor replaced by a default.
  const Config empty_values =
      parsed_ok(replaced(replaced(complete(), "redirect_ports = [1, 2]", "redirect_ports = []"),
                         "base_url = \"http://g/ocr\"", "base_url = ''"));
  EXPECT_TRUE(empty_values.auth.redirect_ports.empty());
  EXPECT_EQ(empty_values.services.ocr.base_url, "");
}

// One bad text and the fault expected for it; `what` names the case in failure output, and lines
// and columns start at 1.
struct FaultCase {
  const char* what;
  std::string text;
  std::string message;
  int line;  // 0: the text form has no location
  int column;
};

// The first line of the text form names the location.
std::string location(int line, int column) {
  // The closing line end keeps a prefix test exact: without it "column 1" would also match "column
  // 19".
  return "TOML parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + "\n";
}

TEST(ConfigFileTest, FirstFaultWithLineAndColumn) {
  const std::string c = complete();
  // The expected faults fix the reading order. Values that are present are read before absent ones
  // are reported, so "[network]" alone complains about `timeout_seconds` and not about `auth`, and
  // a wrong `enabled` wins over a missing `audience`. Among absent keys the first in declaration
  // order is named, `health_path` rather than `task_timeout_seconds`. A missing field is placed at
  // the header of its table, or at 1, 1 for the root, and a wrong value at the value itself: in
  // "timeout_seconds = -1" that is column 19.
  const FaultCase cases[] = {
      {"empty file", "", "missing field `auth`", 1, 1},
      {"only environment and network", std::string("environment = \"x\"\n") + kNetwork,
       "missing field `auth`", 1, 1},
      {"present empty table read before absent ones", "[network]\n", "missing field `timeout_seconds`", 1, 1},
      {"services without ocr", std::string(kAuth) + "[services.asr]\nbase_url = \"x\"\n" + kNetwork + kOutput,
       "missing field `ocr`", 0, 0},
      {"ocr without max_upload_mb", replaced(c, "max_upload_mb = 500\n", ""), "missing field `max_upload_mb`",
       7, 1},
      {"first missing in declaration order",
       replaced(replaced(c, "health_path = \"/health\"\n", ""), "task_timeout_seconds = 600\n", ""),
       "missing field `health_path`", 7, 1},
      {"resource without name and audience", c + "[[auth.resources]]\nenabled = true\n",
       "missing field `name`", 20, 1},
      {"present wrong type before missing key", c + "[[auth.resources]]\nname = \"ocr\"\nenabled = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean", 22, 11},
      {"port out of range", replaced(c, "[1, 2]", "[70000]"), "invalid value: integer `70000`, expected u16",
       4, 19},
      {"negative timeout", replaced(c, "timeout_seconds = 30", "timeout_seconds = -1"),
       "invalid value: integer `-1`, expected u64", 17, 19},
      {"string timeout", replaced(c, "timeout_seconds = 30", "timeout_seconds = \"30\""),
       "invalid type: string \"30\", expected u64", 17, 19},
      {"float timeout", replaced(c, "timeout_seconds = 30", "timeout_seconds = 30.0"),
       "invalid type: floating point `30.0`, expected u64", 17, 19},
      {"network as integer", std::string("network = 5\n") + kAuth + kOcr + kOutput,
       "invalid type: integer `5`, expected struct NetworkConfig", 1, 11},
      {"scopes as a string", replaced(c, "scopes = [\"openid\"]", "scopes = \"openid\""),
       "invalid type: string \"openid\", expected a sequence", 6, 10},
      {"resources as a plain table", c + "[auth.resources]\nname = \"x\"\n",
       "invalid type: map, expected a sequence", 20, 1},
      {"auth read before network",
       replaced(replaced(c, "timeout_seconds = 30", "timeout_seconds = -1"), "issuer = \"https://id/oidc\"\n",
                ""),
       "missing field `issuer`", 1, 1},
      {"overflow under an unknown key", c + "retries = 1234567890123456789012345678901234567890\n",
       "integer number overflowed", 0, 0},
      {"key written twice",
       replaced(c, "timeout_seconds = 30\n", "timeout_seconds = 30\ntimeout_seconds = 31\n"), "duplicate key",
       18, 1},
      {"header written twice", c + "[network]\n", "duplicate key", 20, 1},
      {"string with escapes", replaced(c, "default_format = \"json\"", "default_format = 7\nx = \"a\\\"b\""),
       "invalid type: integer `7`, expected a string", 19, 18},
  };
  for (const auto& fault : cases) {
    const ConfigTextError error = parsed_error(fault.text);
    EXPECT_EQ(error.message, fault.message) << fault.what;
    const std::string text = error.text_form();
    EXPECT_TRUE(text.ends_with(fault.message + "\n")) << fault.what << "\n" << text;
    if (fault.line > 0) {
      EXPECT_TRUE(text.starts_with(location(fault.line, fault.column))) << fault.what << "\n" << text;
    }
  }
}

TEST(ConfigFileTest, TextFormQuotesTheLineAndMarksTheSpan) {
  const std::string text = replaced(complete(), "timeout_seconds = 30", "timeout_seconds = -12");
  // The gutter is as wide as the line number, and the carets cover the span: "-12" is three bytes
  // from column 19.
  EXPECT_EQ(parsed_error(text).text_form(),
            "TOML parse error at line 17, column 19\n"
            "   |\n"
            "17 | timeout_seconds = -12\n"
            "   |                   ^^^\n"
            "invalid value: integer `-12`, expected u64\n");

  // Columns count characters, carets count bytes of the span.
  const std::string wide =
      replaced(complete(), "default_format = \"json\"", "\"格式\" = 1\ndefault_format = [\"é\"]");
  EXPECT_EQ(parsed_error(wide).text_form(),
            "TOML parse error at line 20, column 18\n"
            "   |\n"
            "20 | default_format = [\"é\"]\n"
            "   |                  ^^^^^^\n"
            "invalid type: sequence, expected a string\n");

  // Without a span there is no line to quote, so the path of tables tells where the field belongs.
  ConfigTextError no_span{"missing field `ocr`", std::nullopt, {"services"}, ""};
  EXPECT_EQ(no_span.text_form(), "missing field `ocr`\nin `services`\n");
}

TEST(ConfigFileTest, SyntaxFaultsComeFirst) {
  const ConfigTextError error = parsed_error(std::string("[network]\ntimeout_seconds = -1\n[auth\n"));
  EXPECT_TRUE(error.text_form().starts_with("TOML parse error at line 3, column ")) << error.text_form();
  EXPECT_NE(error.message.find("Error while parsing"), std::string::npos) << error.message;
}

TEST(ConfigFileTest, NonAsciiOutsideStringsAndCommentsIsAFaultAtItsPlace) {
  const std::string c = complete();
  const std::string message = "invalid character outside a string or comment: only ASCII is allowed here";
  // Each case puts the character where a different part of the syntax is being read, and columns
  // count what stands before it: "[net" is four characters, so é is at 5. In the multi-line case
  // five quotes end the string, two of them its content, which puts the character at column 18. A
  // byte that is not valid UTF-8 gets its own message.
  const FaultCase cases[] = {
      {"table name", "[net\xC3\xA9work]\ntimeout_seconds = 30\n" + c, message, 1, 5},
      {"after a value", replaced(c, "timeout_seconds = 30", "timeout_seconds = 30 \xC2\xA1"), message, 17,
       22},
      {"bare key", c + "cl\xC3\xA9 = 1\n", message, 20, 3},
      {"after a one-line string",
       replaced(c, "default_format = \"json\"", "default_format = \"json\"\xE2\x80\x83"), message, 19, 24},
      {"after a multi-line string with quotes at its end", c + "note = \"\"\"a \"\"\"\"\"\xF0\x9F\x98\x80\n",
       message, 20, 18},
      {"after a literal multi-line string", c + "note = '''\xC3\xA9\n'''\xC3\xA9\n", message, 21, 4},
      {"at the start of a value", c + "x = \xC3\xA9\n", message, 20, 5},
      {"in a table header after a dot", "[network.\xC3\xA9]\n" + c, message, 1, 10},
      {"a byte that is not UTF-8", c + "x = 1\x80\n",
       "Error while parsing document: the text is not valid UTF-8", 20, 6},
  };
  for (const auto& fault : cases) {
    const ConfigTextError error = parsed_error(fault.text);
    EXPECT_EQ(error.message, fault.message) << fault.what;
    EXPECT_TRUE(error.text_form().starts_with(location(fault.line, fault.column))) << fault.what << "\n"
                                                                                   << error.text_form();
  }
  // The whole character is marked.
  EXPECT_EQ(parsed_error("[net\xC3\xA9work]\n").text_form(),
            "TOML parse error at line 1, column 5\n"
            "  |\n"
            "1 | [net\xC3\xA9work]\n"
            "  |     ^^\n" +
                message + "\n");

  // Inside strings of every kind, quoted keys and comments they are text as before.
  const std::string allowed = c +
                              "# \xC3\xA9t\xC3\xA9 \"unclosed\n"
                              "\"cl\xC3\xA9\" = \"\xE6\xA0\xBC\\\"\xE5\xBC\x8F\"\n"
                              "lit = '\xC3\xA9\\'\n"
                              "multi = \"\"\"\n\xC3\xA9 \"\" \\\"\"\"\n\xC3\xA9\"\"\"\n"
                              "raw = '''\xC3\xA9 '' \xC3\xA9''''\n"
                              "[\"s\xC3\xA9"
                              "ction\"] # \xC3\xA9\n";
  // The text above holds marks that look like string starts or ends: an open quote in a comment, a
  // backslash before the closing quote of a literal string, an escaped quote followed by two more,
  // and four closing apostrophes of which one is content. `parsed_error` is streamed, so it runs
  // only when the expectation fails.
  EXPECT_TRUE(std::holds_alternative<Config>(parse_config_text(allowed)))
      << parsed_error(allowed).text_form();
}

// Texts that break assumptions the TOML reader states but does not check: each is one syntax
// fault (and, in the sanitizer build, no abort).
TEST(ConfigFileTest, TextsTheReaderDoesNotExpectAreSyntaxFaults) {
  const std::string c = complete();
  // The number is the line of the broken part: 1 for text put in front, 20 for text appended, 6
  // for the changed `scopes`. Columns are left open.
  const std::pair<std::string, int> cases[] = {
      {"[,uth]\n" + c, 1},
      {c + "[[ =x]]\n", 20},
      {c + "[\n", 20},
      {c + "[[[a]]]\n", 20},
      {replaced(c, "scopes = [\"openid\"]", "scopes = [}\"openid\"]"), 6},
  };
  for (const auto& [text, line] : cases) {
    const ConfigTextError error = parsed_error(text);
    EXPECT_NE(error.message.find("Error while parsing"), std::string::npos) << error.message;
    EXPECT_TRUE(error.text_form().starts_with("TOML parse error at line " + std::to_string(line) + ","))
        << error.text_form();
  }
}

// What TOML allows and refuses, shown on unknown keys and tables (read in full, though they
// change nothing in the record).
TEST(ConfigFileTest, TheTomlRulesHoldUnderUnknownKeys) {
  const std::string c = complete();
  // Edge values and forms that are easy to refuse by mistake: the smallest 64-bit integer, a leap
  // day in 2000, times without seconds, quotes right before the closing quotes. A table that
  // exists only because [p.q.r] named it may still be opened by [p] later, and [a.x] may add a
  // table under `a`, which dotted keys made.
  const std::string valid[] = {
      "x = 1_000\ny = 0xDEAD_beef\nz = 0o755\nw = 0b1101\nv = -9223372036854775808\nu = +0\n",
      "x = 3.14\ny = -0.0\nz = 6.626e-34\nw = 1e+1_0\nv = inf\nu = -nan\nt = 2E3\n",
      "x = 1979-05-27T07:32:00Z\ny = 1979-05-27 00:32:00.999999-07:00\nz = 1979-05-27T07:32\n"
      "w = 2000-02-29\nv = 07:32\nu = 00:32:00.5\nt = 1979-05-27t07:32:00z\n",
      R"(x = "\b\t\n\f\r\e\"\\\x41\u00e9\U0001F600")"
      "\ny = 'C:\\path'\n",
      "x = \"\"\"\none\\\n   two \"\" \"\"\"\"\"\ny = '''\nraw ''\\n''''\n",
      // A valid file that a TOML library cannot read without undefined behaviour.
      "x = \"\"\"\\\n\xC3\xA9\"\"\"\n",
      "x = [1, 'a', [2.5, {a = 1}], ]\ny = [\n  1, # one\n  2,\n]\n",
      "x = { a = 1, b.c = 2 }\ny = {\n  a = 1, # lines and a trailing comma\n  b = [2],\n}\nz = {}\n",
      "a.b.c = 1\na.b.d = 2\n\"a\".\"e\" = 3\n[a.x]\n",
      "[p.q.r]\n[p]\ns = 1\n[[t]]\n[t.u]\n[[t]]\nv.w = 1\n",
      "\"\" = 1\n'quoted key' = 2\n\"\\u00e9\" = 3\n[ spaced . header ]\n",
  };
  for (const std::string& extra : valid) {
    // The extra text goes first so that its keys land in the root; the file after it begins with a
    // header, which ends any table the extra text opened.
    const std::string text = extra + "\n" + c;
    EXPECT_TRUE(std::holds_alternative<Config>(parse_config_text(text))) << extra << "\n"
                                                                         << parsed_error(text).text_form();
  }

  // Several entries are near neighbours of valid ones. 9223372036854775807 is the largest signed
  // 64-bit integer, so one more overflows, as does 0x8000000000000000, the same number. Six quotes
  // after the text are one too many, since three close the string and at most two may precede
  // them. A table made by dotted keys cannot be opened by a header, one defined by a header cannot
  // be extended through dotted keys from its parent, and an inline table takes no later additions.
  const std::pair<std::string, std::string> invalid[] = {
      {"x = 01\n", "Error while parsing"},
      {"x = 1__0\n", "Error while parsing"},
      {"x = _1\n", "Error while parsing"},
      {"x = +0x1\n", "Error while parsing"},
      {"x = 9223372036854775808\n", "integer number overflowed"},
      {"x = 0x8000000000000000\n", "integer number overflowed"},
      {"x = 1.\n", "Error while parsing"},
      {"x = .5\n", "Error while parsing"},
      {"x = 1e\n", "Error while parsing"},
      {"x = 2001-02-29\n", "Error while parsing"},
      {"x = 24:00:00\n", "Error while parsing"},
      {"x = 07:32:00Z\n", "Error while parsing"},
      {R"(x = "\q")"
       "\n",
       "Error while parsing string"},
      {R"(x = "\uD800")"
       "\n",
       "Error while parsing string"},
      {"x = \"a\nb\"\n", "Error while parsing string"},
      {"x = \"a\x01\"\n", "Error while parsing string"},
      {"x = 'a\x7F'\n", "Error while parsing string"},
      {"x = \"\"\"a\"\"\"\"\"\"\n", "Error while parsing string"},
      {"x = 1 # a\x01\n", "Error while parsing comment"},
      {"x = 1\ry = 2\n", "Error while parsing"},
      {"x = [1 2]\n", "Error while parsing array"},
      {"x = [,]\n", "Error while parsing"},
      {"x = {a = 1 b = 2}\n", "Error while parsing inline table"},
      {"x = 1\nx = 2\n", "duplicate key"},
      {"x.y = 1\n[x]\n", "duplicate key"},
      {"[x.y]\n[x]\ny.z = 1\n", "duplicate key"},
      {"x = {a = 1}\n[x.b]\n", "duplicate key"},
      {"x = {a.b = 1}\n[x.a.c]\n", "duplicate key"},
      {"x = [1]\n[[x]]\n", "duplicate key"},
      {"[[x]]\n[x]\n", "duplicate key"},
      {"x = 1\n[x.y]\n", "duplicate key"},
      {"\"\"\"k\"\"\" = 1\n", "Error while parsing"},
      {"x = tru\n", "Error while parsing"},
      {"x =\n", "Error while parsing"},
      {"[x]]\n", "Error while parsing"},
      // Nesting beyond what is read is refused, not followed.
      {"x = " + std::string(100000, '[') + std::string(100000, ']') + "\n",
       "Error while parsing value: nested deeper than 128 levels"},
      // An unclosed array after a plus sign and a non-ASCII text: a fault, not undefined behaviour.
      {"x = [+d[\"\xC3\xA9\"", "Error while parsing"},
  };
  for (const auto& [extra, message] : invalid) {
    const ConfigTextError error = parsed_error(extra + c);
    EXPECT_TRUE(error.message.starts_with(message)) << extra.substr(0, 80) << "\n" << error.text_form();
  }
}

// A second reader of TOML: every edit of a valid file that Python's tomllib (TOML 1.0, of which
// TOML 1.1 is a superset) reads is read here too, and whatever both read gives one record.
TEST(ConfigFileTest, WhatPythonsTomlReaderReadsIsRead) {
  const std::string base = complete() +
                           "[[auth.resources]]\nname = \"ocr\"\naudience = 'a'\n# note\n"
                           "[extra]\nn = [1, 2.5, -3e2, 0x1F, 1979-05-27T07:32:00Z, 07:32:00, true]\n"
                           "s = \"\"\"\nx\\ty\"\"\"\nl = '''z'''\nd.e = 1\n";
  const std::vector<std::string> pieces = {"\"", "'",    "\"\"\"", "'''",       "\\",  "[",  "]", "#",
                                           "\n", "\r\n", "=",      ".",         ",",   " ",  "1", "0",
                                           "_",  "e",    "x",      "-",         "+",   ":",  "T", "\xC3\xA9",
                                           "\t", "[a]",  "[[a]]",  "a.b = 1\n", "inf", "nan"};
  // A xorshift generator: the seed must not be 0, which the shifts would map to 0 for good. A
  // fixed seed gives the same texts on each run.
  std::uint64_t state = 0x853C49E6748FEA9Bull;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::string> texts;
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      // One past the last byte is allowed: inserting there appends, and erasing there removes
      // nothing.
      const std::size_t at = next() % (text.size() + 1);
      const std::string& piece = pieces[next() % pieces.size()];
      if (next() % 2 == 0) {
        text.insert(at, piece);
      } else {
        text.erase(at, std::min<std::size_t>(1 + next() % 4, text.size() - at));
      }
    }
    texts.push_back(std::move(text));
  }
  // Whether this reader reads each text, or refuses it only for its shape (what a record needs).
  std::vector<int> read_here;
  std::vector<std::string> refusals;
  for (const std::string& text : texts) {
    const auto result = parse_config_text(text);
    const auto* error = std::get_if<ConfigTextError>(&result);
    // Shape faults are raised only after the TOML text was read in full, so these three messages
    // count as read. Others, such as "duplicate key" or an integer overflow, count as refused.
    const bool read = error == nullptr || error->message.starts_with("missing field") ||
                      error->message.starts_with("invalid type") ||
                      error->message.starts_with("invalid value");
    read_here.push_back(read ? 1 : 0);
    refusals.push_back(error != nullptr ? error->text_form() : "");
  }
  Json input = Json::array();
  for (const std::string& text : texts) input.push_back(text);
#ifdef _WIN32
  // Windows has no Python (and wine gives a Linux program it starts no process handle): the texts
  // and this reader's verdicts go to CORVANE_HOST_CHECK_DIR, where tests/host_toml_check compares
  // them with tomllib's on the host after this program.
  const auto host_dir = platform::get_env_non_blank("CORVANE_HOST_CHECK_DIR");
  // Without the folder the test fails rather than passing with nothing compared.
  ASSERT_TRUE(host_dir) << "CORVANE_HOST_CHECK_DIR names no folder for the independent check";
  const auto target = platform::utf8_path(*host_dir) / "toml";
  std::filesystem::create_directories(target);
  Json verdicts = Json::array();
  for (int read : read_here) verdicts.push_back(read);
  std::ofstream(target / "texts.json", std::ios::binary) << to_compact_json(input);
  std::ofstream(target / "read_here.json", std::ios::binary) << to_compact_json(verdicts);
#else
  // All texts go through one Python process as a JSON array on standard input; it answers with an
  // array of 1 and 0 in the same order, taking an exception from `tomllib.loads` as a refusal.
  const auto run =
      platform::testing::run_program("/usr/bin/python3",
                                     {"-c",
                                      "import json,sys,tomllib\n"
                                      "def ok(t):\n"
                                      "  try:\n"
                                      "    tomllib.loads(t); return 1\n"
                                      "  except Exception:\n"
                                      "    return 0\n"
                                      "print(json.dumps([ok(t) for t in json.load(sys.stdin)]))\n"},
                                     to_compact_json(input), std::chrono::seconds(60));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json verdicts = Json::parse(run.out);
  ASSERT_EQ(verdicts.size(), texts.size());
  int both = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The comparison runs one way: TOML 1.1 accepts forms that a TOML 1.0 reader refuses, such as
    // line ends inside inline tables, so a text refused there proves nothing here.
    if (verdicts[i] != 1) continue;
    ++both;
    EXPECT_EQ(read_here[i], 1) << "refused what tomllib reads:\n" << texts[i] << "\n" << refusals[i];
  }
  // `both` counts the texts tomllib reads; with too few of the 3000, the loop above would pass
  // while checking almost nothing.
  EXPECT_GT(both, 300) << "the edits should leave many files readable";
#endif
}

// Large valid files cost memory in proportion to their text (the configuration file may hold up
// to 16 MiB; 8 MiB show the same): at most 16 times the text, whatever its shape.
TEST(ConfigFileTest, LargeFilesAreReadWithinSixteenTimesTheirSize) {
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  const std::string c = complete();
  // Repeats `piece` until the text reaches 8 MiB (8,388,608 bytes), overshooting by less than one
  // piece, then adds `end` to close what `text` left open.
  const auto grown = [&](std::string text, const std::string& piece, const std::string& end) {
    while (text.size() < kSize) text += piece;
    return text + end;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"an array of small integers", grown(c + "[extra]\nx = [", "1,", "1]\n")},
      {"many keys",
       [&] {
         std::string text = c + "[extra]\n";
         // The number keeps the keys distinct; a repeated key would be a fault, not a large valid
         // file.
         for (int i = 0; text.size() < kSize; ++i) text += "k" + std::to_string(i) + " = 1\n";
         return text;
       }()},
      {"long strings", grown(c + "[extra]\nx = [", "\"" + std::string(1000, 's') + "\\n\",", "\"\"]\n")},
      {"many scopes", replaced(c, "scopes = [\"openid\"]", grown("scopes = [", "\"a\",\n", "\"z\"]"))},
      {"many resources", grown(c, "[[auth.resources]]\nname = \"n\"\naudience = \"a\"\n", "")},
  };
  for (const auto& [what, text] : cases) {
    // Opened after the text is built, so that the text is not counted, and before the parse. For 8
    // MiB the limit is about 128 MiB above the start.
    const testkit::HeapPeakScope heap;
    const auto result = parse_config_text(text);
    EXPECT_TRUE(std::holds_alternative<Config>(result)) << what;
    EXPECT_LT(heap.peak_above_start(), 16 * text.size()) << what;
  }
}

// Random edits of a valid file, rich in the bytes that matter here (quotes, escapes, brackets,
// line ends, comment marks and non-ASCII sequences): the reader must answer each with a record or
// one fault and, run in the sanitizer build, without undefined behaviour.
TEST(ConfigFileTest, FuzzedFilesGiveARecordOrOneFault) {
  const std::string base = complete() + "[[auth.resources]]\nname = \"ocr\"\naudience = \"a\"\n# note\n";
  // Besides syntax marks there are whole non-ASCII characters and broken ones: a lone 0x80, 0xFF,
  // and ED A0 80, an encoded surrogate. The zero byte is built with a count because a "\0" literal
  // would give an empty string.
  const std::vector<std::string> pieces = {"\"",
                                           "'",
                                           "\"\"\"",
                                           "'''",
                                           "\\",
                                           "[",
                                           "]",
                                           "#",
                                           "\n",
                                           "\r\n",
                                           "=",
                                           "\xC3\xA9",
                                           "\xC2\xA1",
                                           "\xE2\x80\x83",
                                           "\xF0\x9F\x98\x80",
                                           "\x80",
                                           "\xFF",
                                           "\xED\xA0\x80",
                                           ".",
                                           "{",
                                           "}",
                                           ",",
                                           " ",
                                           "1",
                                           "x",
                                           "\t",
                                           std::string(1, '\0'),
                                           "[net\xC3\xA9work]"};
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = next() % (text.size() + 1);
      const std::string& piece = pieces[next() % pieces.size()];
      switch (next() % 3) {
        case 0:
          text.insert(at, piece);
          break;
        case 1:
          text.replace(at, std::min<std::size_t>(piece.size(), text.size() - at), piece);
          break;
        default:
          text.erase(at, std::min<std::size_t>(1 + next() % 8, text.size() - at));
          break;
      }
    }
    const auto result = parse_config_text(text);
    if (const auto* error = std::get_if<ConfigTextError>(&result)) {
      EXPECT_FALSE(error->message.empty()) << text;
      // Building the text form is part of the test: it has to cope with a fault even in text that
      // holds broken UTF-8 or zero bytes.
      EXPECT_FALSE(error->text_form().empty());
    }
  }
}

}  // namespace
}  // namespace corvane::cvcli
