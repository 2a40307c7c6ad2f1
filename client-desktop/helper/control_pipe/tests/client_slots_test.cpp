// The share of session slots per client account (the attack it answers runs end to end in
// pipe_table_test.cpp).
#include "control_pipe/client_slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace corvane::helper {
namespace {

constexpr std::uint32_t kHelperAccount = 0;
constexpr std::uint32_t kAlice = 1000;
constexpr std::uint32_t kBob = 1001;

TEST(ClientSlots, AnAccountAtItsShareMakesRoomFromItsLongestIdleSessionOrIsRefused) {
  boost::asio::io_context io;
  auto slots = ClientSlots::create(2, kHelperAccount);
  std::vector<std::string> closed;
  auto admit = [&](std::uint32_t account, std::string name) {
    auto lease = slots->admit(account, io.get_executor());
    if (lease) lease->on_evict([&closed, name] { closed.push_back(name); });
    return lease;
  };

  auto first = admit(kAlice, "first");
  auto second = admit(kAlice, "second");
  ASSERT_TRUE(first && second);
  first->set_idle(false);
  first->set_idle(true);  // waits for its next request again: now it has waited less than second
  auto other = admit(kBob, "other");
  ASSERT_TRUE(other) << "another account has its own share";

  // At its share, a new connection closes the account's session that has waited longest.
  auto third = admit(kAlice, "third");
  ASSERT_TRUE(third);
  io.run();
  EXPECT_EQ(closed, std::vector<std::string>{"second"});
  EXPECT_TRUE(second->evicted());
  EXPECT_FALSE(first->evicted());
  EXPECT_EQ(slots->sessions_of(kAlice), 2u);

  // Sessions executing a request are never closed for another: with none idle, it is refused.
  first->set_idle(false);
  third->set_idle(false);
  EXPECT_EQ(admit(kAlice, "refused"), nullptr);
  EXPECT_EQ(slots->sessions_of(kAlice), 2u);

  // A session that ends gives its slot back.
  third.reset();
  EXPECT_NE(admit(kAlice, "after"), nullptr);

  // A session already gone when its close comes runs nothing.
  auto idle = admit(kBob, "idle");
  first.reset();
  second.reset();
  ASSERT_NE(admit(kBob, "newer"), nullptr);
  other.reset();
  idle.reset();
  closed.clear();
  io.restart();
  io.run();
  EXPECT_TRUE(closed.empty());

  // The helper's own account is not limited.
  std::vector<std::shared_ptr<ClientSlots::Lease>> own;
  for (int i = 0; i < 16; ++i) own.push_back(slots->admit(kHelperAccount, io.get_executor()));
  for (const auto& lease : own) EXPECT_NE(lease, nullptr);
}

}  // namespace
}  // namespace corvane::helper
