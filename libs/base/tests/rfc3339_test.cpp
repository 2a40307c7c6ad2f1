/*
 * Checks RFC 3339 text in both directions against fixed instants held as whole seconds since 1970
 * plus nanoseconds. Formatting is tried per fraction and zone style, parsing over equivalent
 * spellings and then over bad input with its exact message. One round trip ties the two together.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Rfc3339, FormatForms) {
  const UtcInstant t{1738311302, 123456000};  // 2025-01-31T08:15:02.123456Z
  EXPECT_EQ(format_rfc3339(t, Rfc3339Fraction::kMicros, Rfc3339Zone::kZ), "2025-01-31T08:15:02.123456Z");
  EXPECT_EQ(format_rfc3339(t, Rfc3339Fraction::kNone, Rfc3339Zone::kPlusZero), "2025-01-31T08:15:02+00:00");
  struct Case {
    std::uint32_t nanos;
    std::string text;
  };
  // The automatic fraction uses no digits or a group of 3, 6 or 9, whichever is the shortest that
  // loses nothing: 250'000'000 gives .250, and 1 needs all nine.
  for (const auto& c : std::vector<Case>{{0, "2025-01-31T08:15:02+00:00"},
                                         {250'000'000, "2025-01-31T08:15:02.250+00:00"},
                                         {123'456'000, "2025-01-31T08:15:02.123456+00:00"},
                                         {1, "2025-01-31T08:15:02.000000001+00:00"}}) {
    EXPECT_EQ(format_rfc3339(UtcInstant{1738311302, c.nanos}, Rfc3339Fraction::kAuto, Rfc3339Zone::kPlusZero),
              c.text);
  }
  EXPECT_EQ(format_rfc3339(UtcInstant{-1, 0}, Rfc3339Fraction::kNone, Rfc3339Zone::kZ),
            "1969-12-31T23:59:59Z");
  // Times before 1970 round the seconds down so the nanoseconds stay non-negative: -1 ns is second
  // -1 plus 999'999'999.
  EXPECT_EQ(UtcInstant::from(std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1))),
            (UtcInstant{-1, 999'999'999}));
}

TEST(Rfc3339, ParseAcceptedForms) {
  const UtcInstant expected{1738311302, 250'000'000};
  // All spellings name one instant, as the offset is subtracted: 16:15 at +08:00 and 07:45 at
  // -00:30 are both 08:15 UTC.
  for (const std::string_view text :
       {"2025-01-31T08:15:02.25Z", "2025-01-31t08:15:02.250z", "2025-01-31 08:15:02.25UTC",
        "2025-01-31T16:15:02.25+08:00", "2025-01-31T08:15:02.25utc \n", "2025-01-31T07:45:02.25-00:30"}) {
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, expected) << text;
  }
  const auto round = format_rfc3339(expected, Rfc3339Fraction::kAuto, Rfc3339Zone::kZ);
  EXPECT_EQ(*parse_rfc3339(round), expected);
}

TEST(Rfc3339, ParseErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A missing zone counts as premature end, while well-formed but impossible values, such as
  // February 30 or a 24-hour offset, are out of range.
  for (const auto& c : std::vector<Case>{{"2025-01-31T08:15", "premature end of input"},
                                         {"2025-01-31T08:15:02", "premature end of input"},
                                         {"2025-01-31X08:15:02Z", "input contains invalid characters"},
                                         {"2025-01-31T08:15:02Zjunk", "trailing input"},
                                         {"2025-02-30T08:15:02Z", "input is out of range"},
                                         {"2025-01-31T08:15:02+24:00", "input is out of range"},
                                         {"1738311302", "input contains invalid characters"}}) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvane
