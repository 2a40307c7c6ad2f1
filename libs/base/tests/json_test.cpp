/*
 * Pins the exact text the JSON writers produce and the exact errors the two readers and the typed
 * accessors report. The strict reader refuses repeated keys and keeps document order, and the
 * bounded one accepts repeats; both refuse excessive nesting and NUL bytes. Typed access then
 * works on a document that has been parsed, by single value or through an object reader that
 * tracks which fields were asked for. Error messages are compared word for word, so rewording one
 * means changing its test as well.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <utility>

namespace corvane {
namespace {

TEST(JsonWrite, CompactKeepsOrderAndWritesUtf8Unescaped) {
  OrderedJson record;
  record["zeta"] = "连接失败";
  record["alpha"] = nullptr;
  record["mid"] = OrderedJson::array();
  record["n"] = -5;
  EXPECT_EQ(to_compact_json(record), R"({"zeta":"连接失败","alpha":null,"mid":[],"n":-5})");
}

TEST(JsonWrite, SortedObjectsUseAscendingByteOrder) {
  OrderedJson record;
  record["b"] = 1;
  record["\xC3\xA9"] = 2;  // é: above every ASCII key in byte order
  record["B"] = 3;
  record["a"] = OrderedJson{{"y", 1}, {"x", 2}};
  // Sorting reaches nested objects too: `x` moves before `y`. Upper case comes before lower case,
  // since "B" is 0x42 and "a" is 0x61.
  EXPECT_EQ(to_compact_json(to_sorted_json(record)),
            "{\"B\":3,\"a\":{\"x\":2,\"y\":1},\"b\":1,\"\xC3\xA9\":2}");
}

TEST(JsonWrite, PrettyLayout) {
  OrderedJson record;
  record["platform"] = "windows";
  record["empty"] = OrderedJson::array();
  record["list"] = {"a"};
  record["nested"] = OrderedJson{{"k", true}};
  EXPECT_EQ(to_pretty_json(record),
            "{\n"
            "  \"platform\": \"windows\",\n"
            "  \"empty\": [],\n"
            "  \"list\": [\n"
            "    \"a\"\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"k\": true\n"
            "  }\n"
            "}");
}

// The stray byte becomes U+FFFD, written as EF BF BD, so writing a text of unknown origin still
// gives valid JSON. Reading is stricter and refuses invalid UTF-8.
TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  const OrderedJson text = std::string("ok\xFF");
  EXPECT_EQ(to_compact_json(text), "\"ok\xEF\xBF\xBD\"");
}

TEST(JsonParse, StrictReadingRefusals) {
  struct Case {
    std::string input;
    std::string error;
  };
  // In the second case `a` stands in both `o` and `p`, which is allowed because keys are compared
  // within one object; only the second `b` is an error. In the third, the first object takes
  // columns 1 to 7 and the blank column 8, so the error is at column 9.
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"o":{"a":1},"p":{"a":1,"b":2,"b":3}})", "duplicate field `b`"},
      {R"({"a":1} {"b":2})",
       "parse error at line 1, column 9: syntax error while parsing value - "
       "unexpected '{'; expected end of input"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.input);
    ASSERT_FALSE(parsed.ok()) << c.input;
    EXPECT_EQ(parsed.error().message(), c.error) << c.input;
  }
}

TEST(JsonParse, SameKeyInSiblingObjectsAndTrailingWhitespaceAccepted) {
  auto parsed = parse_json_strict("[{\"a\":1},{\"a\":2}] \n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ((*parsed)[1]["a"], 2);
}

TEST(JsonParse, NestingDepthIsBoundedInEveryPosition) {
  // Exactly kJsonMaxDepth levels must still be read, which fixes the limit as inclusive.
  const std::string ok = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  EXPECT_TRUE(parse_json_strict(ok).ok());
  EXPECT_TRUE(parse_json_bounded(ok).ok());
  // 70,000 levels of arrays and of objects, at the top, as a member, after other members and
  // inside an array, each closed or left open.
  const std::string arrays = std::string(70000, '[') + std::string(70000, ']');
  std::string objects;
  for (int i = 0; i < 70000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(70000, '}');
  // Each object level adds the five bytes `{"a":`, so the first 5 * 70000 bytes are the openings
  // alone, just as the first 70000 bytes of the arrays are.
  for (const std::string& deep : {arrays, objects, arrays.substr(0, 70000), objects.substr(0, 5 * 70000)}) {
    for (const std::string& text :
         {deep, R"({"params":)" + deep + "}", R"({"a":1,"b":[1,2,)" + deep + "]}", "[1," + deep + "]"}) {
      auto strict = parse_json_strict(text);
      ASSERT_FALSE(strict.ok());
      // The texts left open must give this message as well, not one about a missing bracket: the
      // depth has to be checked on the way in, before the end of the text is reached.
      EXPECT_EQ(strict.error().message(), "recursion limit exceeded");
      auto bounded = parse_json_bounded(text);
      ASSERT_FALSE(bounded.ok());
      EXPECT_EQ(bounded.error().message(), "recursion limit exceeded");
    }
  }
}

TEST(JsonParse, NulByteRefusedWherever) {
  struct Case {
    std::string text;
    std::string error;
  };
  using namespace std::string_literals;
  // The `s` suffix keeps the bytes after the NUL, where a plain literal would end. A reader that
  // took the NUL for the end of input would accept the first text and silently drop its second
  // command. Its first object is 16 bytes long, hence column 17.
  const std::vector<Case> cases = {
      {"{\"cmd\":\"status\"}\0{\"cmd\":\"shutdown\"}"s,
       "parse error at line 1, column 17: syntax error - NUL byte"},
      {"\0"s, "parse error at line 1, column 1: syntax error - NUL byte"},
      {"{\n\"a\":\"x\0y\"}"s, "parse error at line 2, column 7: syntax error - NUL byte"},
      {"[1]\n\0"s, "parse error at line 2, column 1: syntax error - NUL byte"},
  };
  for (const auto& c : cases) {
    auto strict = parse_json_strict(c.text);
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error().message(), c.error);
    EXPECT_FALSE(parse_json_bounded(c.text).ok());
  }
}

TEST(JsonParse, LargeDocumentsReadInLinearTime) {
  // Empty objects, members and nested small arrays: each used to take minutes at one MiB when the
  // parser rescanned the parent at every object's end or looked every key up. Linear reading costs
  // eight times as much for eight times the text, quadratic reading 64 times. The cost is the
  // process's CPU time, which the machine's load leaves alone, and the least of a few readings.
  const auto objects = [](std::size_t size) {
    std::string text = "[";
    while (text.size() < size) text += "{},";
    // The closing element has no comma after it, so the text stays valid wherever the loop stops.
    return text + "{}]";
  };
  const auto members = [](std::size_t size) {
    std::string text = "{";
    for (int i = 0; text.size() < size; ++i) text += "\"k" + std::to_string(i) + "\":{},";
    return text + "\"last\":[]}";
  };
  const auto least_cost = [](const std::string& text, int readings) {
    std::clock_t least = std::numeric_limits<std::clock_t>::max();
    for (int i = 0; i < readings; ++i) {
      const std::clock_t started = std::clock();
      const bool read = parse_json_strict(text).ok() && parse_json_bounded(text).ok();
      const std::clock_t cost = std::clock() - started;
      EXPECT_TRUE(read);
      least = std::min(least, cost);
    }
    // At least one tick: on a coarse clock the small text could cost 0, and then no large cost
    // could be below 24 times that.
    return std::max<std::clock_t>(least, 1);
  };
  constexpr std::size_t kSmall = 64 * 1024;
  constexpr std::size_t kLarge = 8 * kSmall;
  // The unary plus turns each lambda into a plain function pointer. Without it the two pairs would
  // have different types and could not share one list.
  for (const auto& [what, make] : {std::pair{"objects", +objects}, std::pair{"members", +members}}) {
    const std::string small = make(kSmall);
    const std::string large = make(kLarge);
    const std::clock_t small_cost = least_cost(small, 3);
    const std::clock_t large_cost = least_cost(large, 2);
    // The bound lies between the factor of 8 for linear reading and 64 for quadratic reading, with
    // room for noise on the linear side.
    EXPECT_LT(large_cost, 24 * small_cost) << what << ": " << large_cost << " against " << small_cost;
  }

  auto many = parse_json_strict(objects(kLarge));
  ASSERT_TRUE(many.ok());
  // Each element takes three bytes with its comma, the last one has none, and the brackets add
  // two: "[{},{}]" is 7 bytes, and (7 - 1) / 3 gives 2.
  EXPECT_EQ(many->size(), (objects(kLarge).size() - 1) / 3);
  auto keyed = parse_json_strict(members(kLarge));
  ASSERT_TRUE(keyed.ok());
  EXPECT_EQ(keyed->begin().key(), "k0");
  EXPECT_EQ(keyed->back(), OrderedJson::array());
}

TEST(JsonParse, BoundedReadingKeepsTheLastOfRepeatedKeys) {
  auto parsed = parse_json_bounded(R"({"b":1,"a":{"x":1,"x":2},"b":3})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // The later value wins at both levels: `x` is 2 and `b` is 3, and each key is written once.
  EXPECT_EQ(to_compact_json(*parsed), R"({"a":{"x":2},"b":3})");
  auto trailing = parse_json_bounded(R"({"a":1} x)");
  ASSERT_FALSE(trailing.ok());
  // Accepting repeated keys does not make this reader lenient about text after the document. Only
  // the start of the message is compared here.
  EXPECT_TRUE(trailing.error().message().starts_with("parse error at line 1, column 9"))
      << trailing.error().message();
}

TEST(JsonParse, StrictReadingKeepsDocumentOrderAndValues) {
  // The last number is 2^64 - 1: too large for a signed 64-bit integer and not exact as a double,
  // so it comes back unchanged only if it is kept unsigned.
  auto parsed =
      parse_json_strict(R"({"z":[1,-2,3.5,"s",true,null],"a":{"y":{},"x":[]},"m":18446744073709551615})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(to_compact_json(*parsed),
            R"({"z":[1,-2,3.5,"s",true,null],"a":{"y":{},"x":[]},"m":18446744073709551615})");
  EXPECT_EQ((*parsed)["a"].find("x").key(), "x");
}

TEST(JsonParse, InvalidUtf8Refused) {
  // 0xC3 opens a two-byte sequence, but 0x28 is "(" and cannot continue it.
  EXPECT_FALSE(parse_json_strict("\"\xC3\x28\"").ok());
}

TEST(JsonRead, KindAndRangeErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  auto read_u8 = [](const OrderedJson& v) { return json_as_integer<std::uint8_t>(v); };
  // A whole number outside the range is an invalid value, while anything that is not an integer is
  // an invalid type. That includes `1.0`, which is not converted although it has no fraction.
  const std::vector<Case> cases = {
      {"256", "invalid value: integer `256`, expected u8"},
      {"-1", "invalid value: integer `-1`, expected u8"},
      {"1.0", "invalid type: floating point `1.0`, expected u8"},
      {"\"1\"", "invalid type: string \"1\", expected u8"},
      {"null", "invalid type: null, expected u8"},
      {"true", "invalid type: boolean `true`, expected u8"},
      {"[1]", "invalid type: sequence, expected u8"},
      {"{}", "invalid type: map, expected u8"},
  };
  for (const auto& c : cases) {
    auto result = read_u8(OrderedJson::parse(c.json));
    ASSERT_FALSE(result.ok()) << c.json;
    EXPECT_EQ(result.error().message(), c.error) << c.json;
  }
  EXPECT_EQ(*read_u8(OrderedJson::parse("255")), 255);

  auto big = json_as_integer<std::int64_t>(OrderedJson::parse("9223372036854775808"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(*json_as_integer<std::int64_t>(OrderedJson::parse("-9223372036854775808")),
            std::numeric_limits<std::int64_t>::min());
  // 2^64 fits no 64-bit integer, so the parser holds it as a floating point number. The test
  // therefore looks only for the expected type and leaves open how the number is printed.
  auto huge = json_as_integer<std::uint64_t>(OrderedJson::parse("18446744073709551616"));
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().message().find("expected u64"), std::string::npos);

  auto list = json_as_string_list(OrderedJson::parse(R"(["a",1])"));
  ASSERT_FALSE(list.ok());
  // One wrong element fails the whole list, and the error names that element instead of the list.
  EXPECT_EQ(list.error().message(), "invalid type: integer `1`, expected a string");
}

TEST(JsonRead, ObjectReaderFieldsAndUnknownKeys) {
  const auto doc = OrderedJson::parse(R"({"name":"x","port":null,"extra":1,"flag":true})");
  auto reader = JsonObjectReader::make(doc);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(*reader->required_string("name"), "x");
  // An explicit null reads as an absent value, not as a type error.
  EXPECT_FALSE(reader->optional_integer<std::int64_t>("port")->has_value());
  EXPECT_EQ(*reader->optional_bool("flag"), std::optional<bool>(true));
  auto missing = reader->required_string("value");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "missing field `value`");
  // finish() takes the names asked for so far as the known fields, so it belongs after the last
  // read: a field not asked for yet would be reported as unknown. The list follows the order of
  // the calls and includes `value`, which the document lacks.
  auto finished = reader->finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().message(),
            "unknown field `extra`, expected one of `name`, `port`, `flag`, `value`");

  const auto array = OrderedJson::array();
  // The second argument replaces the wording of what was expected, so the error can name the type
  // being read.
  auto not_object = JsonObjectReader::make(array, "struct Tokens");
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error().message(), "invalid type: sequence, expected struct Tokens");
}

}  // namespace
}  // namespace corvane
