// The share of session slots per client account (the attacks it answers run end to end in
// pipe_table_test.cpp).
#include "control_pipe/client_slots.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace corvane::helper {
namespace {

constexpr std::uint32_t kHelperAccount = 0;
constexpr std::uint32_t kAlice = 1000;
constexpr std::uint32_t kBob = 1001;
constexpr std::uint32_t kCarol = 1002;
constexpr std::uint32_t kDave = 1003;
constexpr std::uint32_t kEve = 1004;

// Sessions by name, each told when it is closed to make room.
struct Sessions {
  explicit Sessions(std::shared_ptr<ClientSlots> slots) : slots(std::move(slots)) {}

  // A new connection of `account`: its session's name, or "refused".
  std::string connect(std::uint32_t account, std::string name) {
    ClientSlots::Admission admission = slots->admit(account, io.get_executor());
    if (!admission.lease) {
      refusals.push_back(admission.refusal);
      return "refused";
    }
    admission.lease->on_evict([this, name] { closed.push_back(name); });
    held[name] = admission.lease;
    return name;
  }
  // The sessions closed since the last call.
  std::vector<std::string> closed_now() {
    io.restart();
    io.run();
    std::vector<std::string> now = std::move(closed);
    closed.clear();
    for (const auto& name : now) held.erase(name);
    return now;
  }

  std::shared_ptr<ClientSlots> slots;
  boost::asio::io_context io;
  std::map<std::string, std::shared_ptr<ClientSlots::Lease>> held;
  std::vector<std::string> closed;
  std::vector<ClientSlots::Refusal> refusals;
};

TEST(ClientSlots, AnAccountAtItsShareMakesRoomFromItsLongestIdleSessionOrIsRefused) {
  Sessions s(ClientSlots::create(32, 2, kHelperAccount));
  ASSERT_EQ(s.connect(kAlice, "first"), "first");
  ASSERT_EQ(s.connect(kAlice, "second"), "second");
  auto first = s.held["first"];
  auto second = s.held["second"];
  first->set_idle(false);
  first->set_idle(true);  // waits for its next request again: now it has waited less than second
  ASSERT_EQ(s.connect(kBob, "other"), "other") << "another account has its own share";

  // At its share, a new connection closes the account's session that has waited longest.
  ASSERT_EQ(s.connect(kAlice, "third"), "third");
  EXPECT_EQ(s.closed_now(), std::vector<std::string>{"second"});
  EXPECT_TRUE(second->evicted());
  EXPECT_FALSE(first->evicted());
  EXPECT_EQ(s.slots->sessions_of(kAlice), 2u);

  // Sessions executing a request are never closed for another: with none idle, it is refused.
  first->set_idle(false);
  s.held["third"]->set_idle(false);
  EXPECT_EQ(s.connect(kAlice, "refused"), "refused");
  EXPECT_EQ(s.refusals.back(), ClientSlots::Refusal::account_busy);
  EXPECT_EQ(s.slots->sessions_of(kAlice), 2u);

  // A session that ends gives its slot back.
  s.held.erase("third");
  EXPECT_EQ(s.connect(kAlice, "after"), "after");

  // A session already gone when its close comes runs nothing.
  ASSERT_EQ(s.connect(kBob, "idle"), "idle");
  s.held.clear();
  first.reset();
  second.reset();
  EXPECT_TRUE(s.closed_now().empty());
  EXPECT_EQ(s.slots->sessions(), 0u);

  // The helper's own account has no share of its own.
  for (int i = 0; i < 16; ++i) EXPECT_NE(s.connect(kHelperAccount, "own" + std::to_string(i)), "refused");
}

TEST(ClientSlots, WhenEverySlotIsTakenTheAccountHoldingMostGivesWayDownToTheNewcomersShare) {
  Sessions s(ClientSlots::create(4, 4, kHelperAccount));
  for (int i = 0; i < 4; ++i) ASSERT_NE(s.connect(kAlice, "a" + std::to_string(i)), "refused");
  struct Step {
    std::uint32_t account;
    std::string name;
    std::vector<std::string> closed;  // the session that gave way
  };
  const std::vector<Step> steps = {
      // Alice holds all four: each of Bob's first two connections takes her longest-waiting one.
      {kBob, "b0", {"a0"}},
      {kBob, "b1", {"a1"}},
      // Two each: Bob's third connection replaces his own longest-waiting session.
      {kBob, "b2", {"b0"}},
      // A third and fourth account still get in, from the accounts that hold two (between equals,
      // the session that has waited longest gives way).
      {kCarol, "c0", {"a2"}},
      {kDave, "d0", {"b1"}},
      // One each: nobody holds more than the newcomer would, so Eve is refused ...
      {kEve, "refused", {}},
      // ... and Alice's next connection replaces her own session.
      {kAlice, "a4", {"a3"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(s.connect(step.account, step.name), step.name);
    EXPECT_EQ(s.closed_now(), step.closed);
    EXPECT_EQ(s.slots->sessions(), 4u);
  }
  EXPECT_EQ(s.refusals, std::vector<ClientSlots::Refusal>{ClientSlots::Refusal::all_busy});
  for (const std::uint32_t account : {kAlice, kBob, kCarol, kDave})
    EXPECT_EQ(s.slots->sessions_of(account), 1u);
}

TEST(ClientSlots, OnlyAnIdleSessionGivesWayAndABusyLargerAccountPassesTheTurnOn) {
  Sessions s(ClientSlots::create(5, 5, kHelperAccount));
  for (int i = 0; i < 3; ++i) ASSERT_NE(s.connect(kAlice, "a" + std::to_string(i)), "refused");
  for (int i = 0; i < 2; ++i) ASSERT_NE(s.connect(kBob, "b" + std::to_string(i)), "refused");
  for (int i = 0; i < 3; ++i) s.held["a" + std::to_string(i)]->set_idle(false);
  // Alice holds most but is busy: Bob, who holds two more than Carol, gives way.
  EXPECT_EQ(s.connect(kCarol, "c0"), "c0");
  EXPECT_EQ(s.closed_now(), std::vector<std::string>{"b0"});
  // For Dave only Alice could give way (Bob and Carol hold one each), and she is busy.
  EXPECT_EQ(s.connect(kDave, "refused"), "refused");
  EXPECT_EQ(s.refusals.back(), ClientSlots::Refusal::all_busy);
  // A busy session that waits again can give way again.
  s.held["a0"]->set_idle(true);
  EXPECT_EQ(s.connect(kEve, "e0"), "e0");
  EXPECT_EQ(s.closed_now(), std::vector<std::string>{"a0"});
}

}  // namespace
}  // namespace corvane::helper
