/*
 * Checks how the access token, the device id and the user intent are read and written around
 * session changes, file faults and slow reads. The shared state holds the token slot and the auth
 * generation, a counter that tells work begun under an ended session from current work. Loaders
 * passed in by the tests stand in for disk reads, which lets a test count them, change the session
 * in the middle of one or make one hang. The files themselves live in a temporary profile.
 */
#include <gtest/gtest.h>

#include "provisioning_test_support.h"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/persisted_state.h"
#include "app/timed_read.h"
#include "files/app_data_dir.h"
#include "helper_client/legacy_access_token.h"
#include "platform/file_faults.h"
#include "platform/testing/eventually.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "provisioning/current_access_token.h"
#include "provisioning/session_metadata.h"

namespace corvane::client {
namespace {

using testing::run;

namespace asio = boost::asio;
using namespace std::chrono_literals;

class MetadataTest : public ::testing::Test, public testing::SimulatedUser {
 protected:
  MetadataTest() {
    state_ = make_app_state(OAuthConfig{"https://auth.example", "desktop1", "", ""}, make_token_cell(),
                            make_token_cell(), nullptr, nullptr, nullptr);
  }

  // Reads the file without the timed reader, so the write tests see exactly what was stored.
  std::optional<std::string> device_id_file() { return *read_app_data_file("device_id"); }

  std::shared_ptr<AppState> state_;
};

std::int64_t now_seconds() {
  return static_cast<std::int64_t>(unix_time_now());
}

TEST_F(MetadataTest, CurrentTokenComesFromMemoryOrFromDiskWhileTheSessionStays) {
  int loads = 0;
  // Each loader counts its calls, which tells a token served from memory from one that was loaded.
  auto stored = [&](TokenRecord record) {
    return [&loads, record]() -> Result<TokenRecord> {
      ++loads;
      return record;
    };
  };
  // Empty slot: the stored token is returned and from then on served from memory.
  auto first = run(current_access_token(*state_, stored({"disk-token", now_seconds() + 600})));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "disk-token");
  // Had this call used its loader, it would have returned "other" and raised `loads` to 2.
  EXPECT_EQ(*run(current_access_token(*state_, stored({"other", now_seconds() + 600}))), "disk-token");
  EXPECT_EQ(loads, 1);

  // In memory but expiring this very second: expired, without a disk read.
  **state_->access_token_cell->lock() = TokenRecord{"old", now_seconds()};
  EXPECT_EQ(run(current_access_token(*state_, stored({"disk", now_seconds() + 600}))).error().message(),
            "AUTH_EXPIRED");
  EXPECT_EQ(loads, 1);

  // With the slot empty the loader is consulted again. A token of blanks counts as expired even
  // though its expiry lies 600 seconds ahead.
  state_->access_token_cell->lock().value()->reset();
  EXPECT_EQ(run(current_access_token(*state_, stored({"   ", now_seconds() + 600}))).error().message(),
            "AUTH_EXPIRED");

  // A logout during the read.
  auto bump = [this]() -> Result<TokenRecord> {
    // The generation moves while the loader runs, so the token it returns belongs to an ended
    // session: it must be neither returned nor kept in the slot.
    state_->auth_generation.fetch_add(1);
    return TokenRecord{"disk-token", now_seconds() + 600};
  };
  EXPECT_EQ(run(current_access_token(*state_, bump)).error().message(), "AUTH_OPERATION_STALE");
  EXPECT_FALSE(**state_->access_token_cell->lock());

  // Without a loader argument the stored sign-in is looked up, and this profile has none.
  EXPECT_EQ(run(current_access_token(*state_)).error().message(), "Not authenticated - please log in first");
}

TEST_F(MetadataTest, DeviceIdRulesTrimAndRefuse) {
  const std::string longest(256, 'a');
  EXPECT_EQ(*normalize_device_id(" ab_C-9 "), "ab_C-9");
  EXPECT_EQ(*normalize_device_id(longest), longest);
  // The first value has 257 characters, one over the longest accepted id. Three blanks are trimmed
  // to nothing and refused like the empty string; the others contain characters that an id may not
  // have.
  for (const std::string& bad : {longest + "a", std::string(), std::string("   "), std::string("a.b"),
                                 std::string("caf\xc3\xa9"), std::string("a/../b")}) {
    ASSERT_FALSE(normalize_device_id(bad)) << bad;
    EXPECT_EQ(normalize_device_id(bad).error().message(), "Server returned an invalid device identity ID");
  }
}

TEST_F(MetadataTest, DeviceIdWritesAreTrimmedBoundToTheSessionAndRetried) {
  // The last argument is the auth generation the id belongs to; the write goes ahead only if it
  // matches the state's.
  Status written = run(persist_device_identity_id(*state_, " id_1-a ", 0));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(device_id_file(), "id_1-a");
  EXPECT_EQ(*run(read_device_id_timed()), "id_1-a");

  state_->auth_generation = 3;
  // Generation 2 is behind the current 3, so even a valid id is refused. The next call has the
  // right generation but a bad id; neither may change the file.
  EXPECT_EQ(run(persist_device_identity_id(*state_, "id_2", 2)).error().message(), "AUTH_OPERATION_STALE");
  EXPECT_EQ(run(persist_device_identity_id(*state_, "id.2", 3)).error().message(),
            "Server returned an invalid device identity ID");
  EXPECT_EQ(device_id_file(), "id_1-a");
  // Refused calls must give the gate back too.
  EXPECT_FALSE(state_->device_id_gate->is_held());

  // Two waits allow three attempts: one at once and one after each wait. The `hits()` count of 3
  // below confirms it.
  MetadataWriteTimings quick{{1ms, 1ms}};
  {
    // Only the first rename fails, so the second attempt stores the id. The inner scope ends this
    // fault before the lasting one is set up.
    platform::ScopedFileFault once(
        {.op = platform::FileOp::rename, .path_contains = "device_id", .os_code = 32, .times = 1});
    EXPECT_TRUE(run(persist_device_identity_id(*state_, "id_3", 3, quick)));
  }
  EXPECT_EQ(device_id_file(), "id_3");
  platform::ScopedFileFault always(
      {.op = platform::FileOp::rename, .path_contains = "device_id", .os_code = 32});
  Status failed = run(persist_device_identity_id(*state_, "id_4", 3, quick));
  ASSERT_FALSE(failed);
  // `rfind` with position 0 tests for a prefix, since the text after the colon comes from the
  // underlying failure.
  EXPECT_EQ(failed.error().message().rfind(
                "Device identity was enrolled but temporarily failed to persist its ID: ", 0),
            0u)
      << failed.error().message();
  EXPECT_EQ(always.hits(), 3);
  // The failed rename leaves the earlier id in place, so a failed write does not lose it.
  EXPECT_EQ(device_id_file(), "id_3");
}

TEST_F(MetadataTest, PersistedFactsReadBackByTheirRules) {
  EXPECT_EQ(run(read_device_id_timed()).error().message(), "Cannot read device_id: file not found");
  ASSERT_TRUE(write_app_data_file("device_id", "abc\n"));
  // The reader returns the text as stored, line end included; trimming belongs to the write path.
  // The intent below is trimmed on reading.
  EXPECT_EQ(*run(read_device_id_timed()), "abc\n");

  // A missing intent is an empty optional, not an error, but an existing empty file is invalid.
  // The match is case-sensitive, so "Connected" is refused.
  EXPECT_EQ(*run(read_user_intent_timed()), std::nullopt);
  ASSERT_TRUE(write_app_data_file("user_intent", " connected\r\n"));
  EXPECT_EQ(*run(read_user_intent_timed()), "connected");
  for (const char* bad : {"Connected", "", "on"}) {
    ASSERT_TRUE(write_app_data_file("user_intent", bad));
    EXPECT_EQ(run(read_user_intent_timed()).error().message(), "Invalid persisted user intent") << bad;
  }
}

TEST_F(MetadataTest, AHungDeviceIdReadTimesOutThenLaterReadsAreBusyUntilItEnds) {
  // The budgets of the "Device ID" kind, shortened.
  const TimedReadKind kind{"Device ID", 40ms, 150ms, "Device ID"};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The lambda holds its own copy of the shared future because the job goes on running after the
  // timed-out call has returned.
  auto hung = [released]() -> Result<std::string> {
    released.wait();
    return std::string("late");
  };
  EXPECT_EQ(run(read_device_id_timed(kind, hung)).error().message(), "Device ID read timed out after 150ms");
  // The timeout ended only the caller's wait. The first job still holds the gate, so this read is
  // turned away without reaching the file.
  EXPECT_EQ(run(read_device_id_timed(kind)).error().message(),
            "Device ID read is still busy from an earlier request");
  release.set_value();
  // The released job returns the gate on its own thread, whenever that thread runs: until then a
  // read is still refused as busy. Once the gate is back, the next read is served.
  ASSERT_TRUE(platform::testing::eventually([&] { return !read_gate(kind.gate)->is_held(); }));
  ASSERT_TRUE(write_app_data_file("device_id", "abc"));
  const Result<std::string> after = run(read_device_id_timed(kind));
  ASSERT_TRUE(after) << after.error().message();
  // The abandoned job's "late" must not surface here; the answer has to come from the file.
  EXPECT_EQ(*after, "abc");
  // The real budget is checked through its message, which avoids a two-second wait.
  EXPECT_EQ(read_timed_out_text("Device ID", timed_reads::kDeviceId.work_timeout),
            "Device ID read timed out after 2000ms");
}

}  // namespace
}  // namespace corvane::client
