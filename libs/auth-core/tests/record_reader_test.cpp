#include "auth_core/record_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "auth_core/sign_in_records.h"
#include "testkit/heap_usage.h"

namespace corvane::cvcli::auth {
namespace {

// An unknown member of several MiB: an object of many keys (written twice each, which an unknown
// value may do), arrays of objects and long strings with escapes.
std::string large_unknown_member(std::size_t size) {
  std::string text = R"("extra":{)";
  for (int i = 0; text.size() < size / 2; ++i) {
    const std::string key = "\"k" + std::to_string(i) + "\":";
    text += key + "{}," + key + R"([{"a":[1,-2.5e3,true,null]},"\u00e9\n"],)";
  }
  text += R"("long":")";
  while (text.size() < size) text += R"(x\"y\u4e2d\ud83d\ude00 )";
  return text + R"("})";
}

// The provider's reply may be large: reading it takes time and memory in proportion to its text
// (a reader that looks up every key among those before it takes hours on this one).
TEST(RecordReader, LargeUnknownMembersAreCheckedWithoutBeingKept) {
  const std::string reply = R"({"access_token":"at","token_type":"Bearer",)" +
                            large_unknown_member(8 * 1024 * 1024) + R"(,"expires_in":60})";
  const testkit::HeapPeakScope heap;
  auto read = parse_token_response(reply);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->access_token, "at");
  EXPECT_LT(heap.peak_above_start(), reply.size() / 4) << "unknown members are not built";

  // The same member with one fault deep inside is still refused where the fault is.
  std::string broken = reply;
  broken.replace(broken.find(R"("k77":{})"), 8, R"("k77":{]})");
  auto refused = parse_token_response(broken);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("key must be a string at line 1 column "))
      << refused.error().message();
}

}  // namespace
}  // namespace corvane::cvcli::auth
