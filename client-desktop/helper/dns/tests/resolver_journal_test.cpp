/*
 * Tests the life of the resolver journal, a JSON object that maps DNS suffixes to server addresses
 * on disk. A plan change goes through apply_windows_resolvers, which stores the union of old and
 * new entries before a rule is touched and the new plan alone afterwards. Boot recovery reads that
 * file back, passes its domains and a derived tunnel address to a cleanup callback and deletes the
 * file once the cleanup succeeds. The fixture supplies callbacks that act on the simulated machine
 * and record their arguments, so the tests can check the order of steps as well as the end state.
 */
#include "helper_dns/resolver_journal.h"

#include <gtest/gtest.h>

#include "helper_dns/helper_dns_policy.h"
#include "helper_dns/nrpt_rules.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "test_support.h"

namespace corvane::helper::dns {
namespace {

namespace fs = std::filesystem;

class ResolverJournalTest : public testing::DnsMachineTest {
 protected:
  // The base class must run first, because it points the machine root at this test's folder. The
  // journal's own folder is deliberately not created here: some tests check whether it comes into
  // being.
  void SetUp() override {
    DnsMachineTest::SetUp();
    journal_ = machine_ / "ProgramData/corvane-vpn/resolvers.json";
  }

  // The callbacks capture this, so a context must not outlive the fixture. They read the failure
  // fields when called, so a test scripts a failure just by setting the field before the call
  // under test.
  ResolverJournalContext context() {
    ResolverJournalContext c;
    c.journal_path = journal_;
    c.installer = [this](const std::string& suffix, const std::string& server) {
      journal_during_change.push_back(
          platform::read_file_bounded(journal_, kResolverJournalLimit).value_or("<none>"));
      return install_native_nrpt_rule(powershell(), suffix, server);
    };
    // A plan change passes false and so removes by the listed suffixes. The cleanup below passes
    // true, which also takes the helper's rules for suffixes that nobody listed.
    c.remover = [](const std::vector<std::string>& dotted) {
      return remove_native_nrpt_rules(false, dotted);
    };
    c.flush_resolver_cache = [this] { ++flushes; };
    c.cleanup_orphan_processes = [this]() -> Status {
      if (orphan_failure) return Error(*orphan_failure);
      return {};
    };
    c.cleanup_stale_network_state = [this](const std::vector<std::string>& domains,
                                           const std::optional<std::string>& tunnel_ip) -> Status {
      // The arguments are recorded before anything can fail, so a failed cleanup still counts as
      // one call.
      cleanups.push_back({domains, tunnel_ip});
      std::vector<std::string> dotted;
      // Domains arrive bare while rule namespaces carry a leading dot: "a.example" becomes
      // ".a.example".
      for (const auto& d : domains) dotted.push_back("." + d);
      if (auto removed = remove_native_nrpt_rules(true, dotted); !removed)
        return Error("remove NRPT rules: " + removed.error().message());
      // Returned only after the rules are gone, which imitates a cleanup that fails halfway
      // through.
      if (cleanup_failure) return Error(*cleanup_failure);
      return {};
    };
    return c;
  }

  std::string journal_text() const {
    return platform::read_file_bounded(journal_, kResolverJournalLimit).value_or("<none>");
  }

  fs::path journal_;
  std::vector<std::string> journal_during_change;
  int flushes = 0;
  std::optional<std::string> orphan_failure;
  std::optional<std::string> cleanup_failure;
  std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cleanups;
};

TEST(ResolverJournalFormat, CompactObjectInKeyOrderAndTolerantReading) {
  // The entries are given as b then a, and the text comes out as a then b, so equal plans give
  // equal text.
  EXPECT_EQ(serialize_resolver_state({{"b.example", "100.64.10.2"}, {"a.example", "100.64.10.2"}}),
            R"({"a.example":"100.64.10.2","b.example":"100.64.10.2"})");
  // White space is tolerated, and for a repeated key the last value wins, here "2".
  EXPECT_EQ(*parse_resolver_state(R"( { "a" : "1", "a" : "2" } )"), (ResolverPlan{{"a", "2"}}));
  // One value that is not a string spoils the whole text; the parser does not keep the remaining
  // entries.
  for (const char* bad : {"[]", R"({"a":1})", R"({"a":null})", "{", ""}) {
    EXPECT_FALSE(parse_resolver_state(bad).ok()) << bad;
  }
  EXPECT_TRUE(is_safe_recovery_entry("a.example", "100.64.10.2"));
  // In turn: a trailing dot, a leading space, an IPv6 server, an empty label and an octet with a
  // leading zero. An entry must be in its plain form to be used for recovery.
  for (const auto& [suffix, server] :
       std::vector<std::pair<std::string, std::string>>{{"a.example.", "100.64.10.2"},
                                                        {" a.example", "100.64.10.2"},
                                                        {"a.example", "fd00::2"},
                                                        {"a..example", "100.64.10.2"},
                                                        {"a.example", "100.64.10.02"}}) {
    EXPECT_FALSE(is_safe_recovery_entry(suffix, server)) << suffix << " " << server;
  }
}

TEST_F(ResolverJournalTest, WritesReplacesAndDeletesTheJournal) {
  // An empty plan is represented by having no file, so writing one succeeds without even creating
  // the folder.
  ASSERT_TRUE(write_resolver_state_file(journal_, {}).ok());
  EXPECT_FALSE(platform::path_exists(journal_));
  EXPECT_FALSE(platform::path_exists(journal_.parent_path()));

  ASSERT_TRUE(write_resolver_state_file(journal_, {{"a.example", "100.64.10.2"}}).ok());
  EXPECT_EQ(journal_text(), R"({"a.example":"100.64.10.2"})");
  ASSERT_TRUE(write_resolver_state_file(journal_, {{"b.example", "100.64.10.2"}}).ok());
  EXPECT_EQ(journal_text(), R"({"b.example":"100.64.10.2"})");
  EXPECT_EQ(platform::list_directory(journal_.parent_path())->size(), 1u);  // no temporary file left

  {
    // A sharing violation that lasts two attempts is outlasted by the retries...
    platform::ScopedFileFault fault(
        {.op = platform::FileOp::rename, .path_contains = "resolvers.json", .os_code = 32, .times = 2});
    ASSERT_TRUE(write_resolver_state_file(journal_, {{"c.example", "100.64.10.2"}}).ok());
  }
  {
    // ...one that outlasts all three retries is reported and the old journal stays.
    platform::ScopedFileFault fault(
        {.op = platform::FileOp::rename, .path_contains = "resolvers.json", .os_code = 32});
    auto written = write_resolver_state_file(journal_, {{"d.example", "100.64.10.2"}});
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().message().starts_with("replace " + journal_.string() + ": "))
        << written.error().message();
    // Four hits are the first attempt plus three retries. The fault has no times limit here, so
    // each of them fails.
    EXPECT_EQ(fault.hits(), 4);
  }
  // The value is the one from the two-failure block above, since d.example never got past the
  // rename.
  EXPECT_EQ(journal_text(), R"({"c.example":"100.64.10.2"})");
  // A write that fails must also take its temporary file away, or the folder would hold two
  // entries.
  EXPECT_EQ(platform::list_directory(journal_.parent_path())->size(), 1u);

  // With a journal present, the empty plan deletes it instead of storing "{}".
  ASSERT_TRUE(write_resolver_state_file(journal_, {}).ok());
  EXPECT_FALSE(platform::path_exists(journal_));
}

#ifndef _WIN32
}  // namespace
}  // namespace corvane::helper::dns
#include "platform/testing/killed_writer.h"
namespace corvane::helper::dns {
namespace {
// Linux only: the killed writer runs in a forked child, which Windows does not have.
// A helper killed between the journal's temporary file and its rename leaves the temporary file;
// the next write of the journal removes it, and so does the next start's boot recovery, which
// deletes the journal instead of writing it.
TEST_F(ResolverJournalTest, WhatAKilledWriterLeftIsGoneAfterTheNextWriteOrStart) {
  const ResolverPlan plan{{"a.example", "100.64.10.2"}};
  // Both rounds begin with a complete write of plan, so the second does not depend on what the
  // first left behind.
  for (const bool next_is_start : {false, true}) {
    SCOPED_TRACE(next_is_start ? "next start" : "next write");
    ASSERT_TRUE(write_resolver_state_file(journal_, plan).ok());
    // The write of b.example runs in the child and stops short of the rename, so the journal
    // proper still holds plan.
    ASSERT_EQ(platform::testing::write_killed_before_rename(
                  journal_,
                  [&] {
                    return write_resolver_state_file(journal_, {{"b.example", "100.64.10.2"}});
                  }),
              -9);
    ASSERT_EQ(platform::list_directory(journal_.parent_path())->size(), 2u) << "the temporary file";
    if (next_is_start) {
      ASSERT_TRUE(load_resolver_recovery_state(context()).ok());
      // Nothing remains: recovery removes the journal it has dealt with as well as the leftover
      // beside it.
      EXPECT_EQ(platform::list_directory(journal_.parent_path())->size(), 0u);
    } else {
      ASSERT_TRUE(write_resolver_state_file(journal_, plan).ok());
      EXPECT_EQ(platform::list_directory(journal_.parent_path())->size(), 1u);
    }
  }
}
#endif

TEST_F(ResolverJournalTest, JournaledChangeRecordsTheUnionFirstAndTheDesiredPlanAfter) {
  const ResolverPlan installed{{"old.example", "100.64.10.2"}};
  // Installs the old plan from an empty state, so that the second call has a rule to replace.
  ASSERT_TRUE(apply_windows_resolvers(context(), {}, installed).ok());
  ASSERT_TRUE(apply_windows_resolvers(context(), installed, {{"new.example", "100.64.10.2"}}).ok());
  // The last snapshot was taken while new.example was being installed. It names both suffixes,
  // because a crash between the install and the removal can leave either rule, and recovery has to
  // know of both.
  EXPECT_EQ(journal_during_change.back(), R"({"new.example":"100.64.10.2","old.example":"100.64.10.2"})");
  EXPECT_EQ(journal_text(), R"({"new.example":"100.64.10.2"})");
  // One flush for each of the two successful changes.
  EXPECT_EQ(flushes, 2);
  ASSERT_EQ(local_rules().size(), 1u);
  EXPECT_EQ(local_rules()[0].namespaces, std::vector<std::string>{".new.example"});
}

TEST_F(ResolverJournalTest, NoRuleIsTouchedWithoutADurableJournal) {
  ASSERT_TRUE(platform::create_dir_all(machine_ / "ProgramData").ok());
  // A regular file under the folder's name makes creating the folder fail, and with it the journal
  // write.
  ASSERT_TRUE(
      platform::write_file(machine_ / "ProgramData/corvane-vpn", "a file where the folder should be").ok());
  auto applied = apply_windows_resolvers(context(), {}, {{"a.example", "100.64.10.2"}});
  ASSERT_FALSE(applied.ok());
  EXPECT_TRUE(applied.error().message().starts_with(
      "refusing Windows DNS mutation without durable recovery state: create " +
      journal_.parent_path().string() + ": "))
      << applied.error().message();
  // The installer takes a snapshot on each call, so an empty list proves that it was never
  // reached.
  EXPECT_TRUE(journal_during_change.empty());
  EXPECT_TRUE(local_rules().empty());
}

TEST_F(ResolverJournalTest, BootRecoveryCleansUpWhatACrashedRunLeftAndDeletesTheJournal) {
  // A run crashed between recording the union and finishing its change.
  ASSERT_TRUE(install_native_nrpt_rule(powershell(), "a.example", "100.64.10.2").ok());
  ASSERT_TRUE(write_resolver_state_file(journal_, {{"a.example", "100.64.10.2"}}).ok());
  ASSERT_TRUE(load_resolver_recovery_state(context()).ok());
  ASSERT_EQ(cleanups.size(), 1u);
  EXPECT_EQ(cleanups[0].first, std::vector<std::string>{"a.example"});
  EXPECT_EQ(cleanups[0].second, "100.64.10.1");
  EXPECT_TRUE(local_rules().empty());
  EXPECT_FALSE(platform::path_exists(journal_));
}

// Goes through HelperDnsPolicy rather than the free function, to show that the configured domains
// reach the cleanup in place of the built-in ones.
TEST_F(ResolverJournalTest, BootRecoveryWithoutAJournalCleansTheConfiguredDefaultDomains) {
  HelperDnsConfig config;
  config.journal_path = journal_;
  config.default_domains = {"configured.example"};
  config.cleanup_orphan_processes = [] { return Status{}; };
  config.cleanup_stale_network_state = [this](const std::vector<std::string>& domains,
                                              const std::optional<std::string>& tunnel_ip) {
    cleanups.push_back({domains, tunnel_ip});
    return Status{};
  };
  HelperDnsPolicy policy(std::move(config));
  ASSERT_TRUE(policy.load_resolver_recovery_state().ok());
  ASSERT_EQ(cleanups.size(), 1u);
  EXPECT_EQ(cleanups[0].first, std::vector<std::string>{"configured.example"});
  // Without a journal there is no server address to derive the tunnel address from.
  EXPECT_EQ(cleanups[0].second, std::nullopt);
}

TEST_F(ResolverJournalTest, UntrustworthyJournalsLeadToTheConservativeCleanup) {
  // The fallback when no entry can be used. Each such case also expects no tunnel address.
  const std::vector<std::string> builtin = default_dns_resolver_domains();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> domains;
    std::optional<std::string> tunnel_ip;
  };
  const std::vector<Case> cases = {
      {"corrupt", [&] { ASSERT_TRUE(platform::write_file(journal_, "{\"a.example\":").ok()); }, builtin, {}},
      {"list", [&] { ASSERT_TRUE(platform::write_file(journal_, "[\"a.example\"]").ok()); }, builtin, {}},
      {"number value",
       [&] { ASSERT_TRUE(platform::write_file(journal_, R"({"a.example":1})").ok()); },
       builtin,
       {}},
      {"directory", [&] { ASSERT_TRUE(platform::create_dir_all(journal_).ok()); }, builtin, {}},
      {"too large",
       [&] { ASSERT_TRUE(platform::write_file(journal_, std::string(kResolverJournalLimit + 1, ' ')).ok()); },
       builtin,
       {}},
      {"unsafe entries dropped",
       [&] {
         ASSERT_TRUE(platform::write_file(
                         journal_, R"({"a.example.":"100.64.10.2","b.example":"100.64.20.2","c":"fd00::2"})")
                         .ok());
       },
       {"b.example"},
       "100.64.20.1"},
      {"all unsafe",
       [&] { ASSERT_TRUE(platform::write_file(journal_, R"({"c":"fd00::2"})").ok()); },
       builtin,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases write with plain file calls instead of write_resolver_state_file, so the folder
    // has to exist beforehand.
    ASSERT_TRUE(platform::create_dir_all(journal_.parent_path()).ok());
    // A failed ASSERT inside prepare leaves only that lambda; the loop body goes on and the later
    // checks run on a half-prepared case.
    c.prepare();
    // A helper rule of another suffix is found through the owner marker.
    ASSERT_TRUE(install_native_nrpt_rule(powershell(), "forgotten.example", "100.64.10.2").ok());
    // The list belongs to the fixture and would otherwise carry over from the case before,
    // breaking the count of one.
    cleanups.clear();
    ASSERT_TRUE(load_resolver_recovery_state(context()).ok());
    ASSERT_EQ(cleanups.size(), 1u);
    EXPECT_EQ(cleanups[0].first, c.domains);
    EXPECT_EQ(cleanups[0].second, c.tunnel_ip);
    EXPECT_TRUE(local_rules().empty());
    (void)platform::remove_tree(journal_);
  }
}

TEST_F(ResolverJournalTest, FailedBootCleanupKeepsTheJournalAndOrphanFailureStopsEverything) {
  ASSERT_TRUE(write_resolver_state_file(journal_, {{"a.example", "100.64.10.2"}}).ok());
  // The rules are already removed when this error comes back, yet recovery as a whole must count
  // as failed.
  cleanup_failure = "reset TUN DNS fallback: powershell exit 1";
  auto recovered = load_resolver_recovery_state(context());
  EXPECT_EQ(recovered.error().message(),
            "stale Windows tunnel/DNS cleanup failed: reset TUN DNS fallback: powershell exit 1");
  // Keeping the file lets a later start repeat the cleanup with the same domains.
  EXPECT_TRUE(platform::path_exists(journal_));

  orphan_failure = "ZET process(es) still alive after termination: 42";
  // Cleared so that the empty list below shows the second run never reached the network cleanup.
  // cleanup_failure is still set, but the orphan error is the one reported.
  cleanups.clear();
  recovered = load_resolver_recovery_state(context());
  EXPECT_EQ(recovered.error().message(), "ZET process(es) still alive after termination: 42");
  EXPECT_TRUE(cleanups.empty());
}

}  // namespace
}  // namespace corvane::helper::dns
