/*
 * Creates, stores and caches the secret text that local tools present to the proxy. A request is
 * answered from memory when the cached text is well formed; otherwise the file is read or created
 * under a named mutex shared between processes. A first creation goes through a staging file and a
 * hard link, so even a creator outside the mutex cannot be overwritten. An existing file with
 * malformed contents is replaced by a plain write.
 */
#include <array>
#include <thread>

#include "base/hex.h"
#include "base/random.h"
#include "files/app_data_dir.h"
#include "files/private_file.h"
#include "llm_proxy/llm_proxy_state.h"
#include "platform/file_system.h"
#include "platform/named_mutex.h"
#include "platform/os_error.h"

namespace corvane::client {
namespace {

constexpr std::string_view kPrefix = "cvlink_";
constexpr std::string_view kStateUnavailable = "本机 LLM 凭据状态不可用";
constexpr std::string_view kLoadedInvalid = "本机 LLM 凭据无效，请重启 Corvane Zuro 后重试";

std::string uuid_v4_hex() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  // Sets the UUID version nibble to 4 and, on the next line, the two variant bits to 10. A random
  // 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string_view trim(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Writes the full text to a staging file first and then links it to its final name, so a reader of
// the final name finds a complete file. Returns the text that ended up in the file, which may be
// another creator's.
Result<std::string> publish_new_capability() {
  const std::string name(kLocalCapabilityFileName);
  std::string text = new_local_capability_text();
  auto dir = resolve_app_data_dir();
  if (!dir) return dir.error();
  if (auto hardened = harden_private_directory(*dir); !hardened) {
    return Error("Cannot secure " + name + " parent: " + hardened.error().message());
  }
  const auto target = *dir / name;
  // Staged under the common temporary name, so a creator killed before the link leaves nothing
  // that the next creator does not remove.
  platform::remove_stale_atomic_temps(target);
  const auto staging = *dir / platform::atomic_temp_name(target);
  {
    auto file = platform::File::open(staging, platform::OpenOptions::for_create_new(0600));
    if (!file) return Error("Cannot stage " + name + ": " + file.error().message());
    Status staged = file->write_all(text);
    // Flush and close run only while the earlier steps succeeded, and the first failure is the one
    // reported.
    if (staged) staged = file->flush();
    if (staged) staged = file->close();
    if (!staged) {
      (void)platform::remove_file(staging);
      return Error("Cannot stage " + name + ": " + staged.error().message());
    }
  }
  // A hard link fails if the target exists, where a rename could replace it; that failure is how a
  // lost race is noticed. The staging name is then removed on both outcomes, since a linked file
  // lives on under its final name.
  Status linked = platform::create_hard_link(staging, target);
  (void)platform::remove_file(staging);
  if (linked) return text;
  // Only "already exists" means that another creator won. Other link errors are returned.
  if (!linked.error().is_os(platform::os_error::kAlreadyExists)) {
    return Error("Cannot publish " + name + ": " + linked.error().message());
  }
  // Another creator was first: adopt its capability.
  auto winner = read_local_capability_file();
  if (!winner) return winner.error();
  if (!*winner) return Error("LLM capability winner disappeared after concurrent creation");
  std::string_view trimmed = trim(**winner);
  // A malformed winner is an error here and is not overwritten.
  if (!is_valid_local_capability(trimmed))
    return Error("LLM capability winner is invalid after concurrent creation");
  return std::string(trimmed);
}

}  // namespace

bool is_valid_local_capability(std::string_view text) {
  // Generated text has 71 characters, 7 for the prefix and 32 for each of two UUIDs, so it clears
  // the minimum of 70. The text must already be trimmed, because whitespace fails the character
  // test.
  if (text.size() < 70 || text.substr(0, kPrefix.size()) != kPrefix) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string new_local_capability_text() {
  return std::string(kPrefix) + uuid_v4_hex() + uuid_v4_hex();
}

// Makes up to three attempts, pausing 50 ms and then 100 ms, to ride out short-lived read
// failures. A successful read that yields an empty optional ends the loop at once; callers take it
// as no file.
Result<std::optional<std::string>> read_local_capability_file() {
  auto result = read_app_data_file(kLocalCapabilityFileName);
  for (auto pause : {std::chrono::milliseconds(50), std::chrono::milliseconds(100)}) {
    if (result) break;
    std::this_thread::sleep_for(pause);
    result = read_app_data_file(kLocalCapabilityFileName);
  }
  return result;
}

Result<std::string> load_or_create_local_capability() {
  auto mutex = platform::NamedMutex::create(kLocalCapabilityMutexName, false);
  if (!mutex) return Error("Cannot create LLM capability lock: " + mutex.error().message());
  auto waited = mutex->wait(kLocalCapabilityLockWait);
  // A failed wait and a time-out give the same message and differ only in the code; a failed wait
  // prints 4294967295. Any other wait result counts as owning the mutex.
  if (!waited || *waited == platform::MutexWaitResult::timed_out) {
    const unsigned code = waited ? platform::wait_result_code(*waited) : 0xFFFFFFFFu;
    return Error("Timed out waiting for LLM capability lock (WAIT_EVENT(" + std::to_string(code) + "))");
  }
  // The work runs inside a lambda so that its early returns all pass through the release below.
  Result<std::string> result = [&]() -> Result<std::string> {
    auto read = read_local_capability_file();
    if (!read) return read.error();
    if (!*read) return publish_new_capability();
    std::string_view trimmed = trim(**read);
    // The trimmed form is returned, so a file edited to end in a newline still works and is left
    // as it is.
    if (is_valid_local_capability(trimmed)) return std::string(trimmed);
    std::string replacement = new_local_capability_text();
    if (Status written = write_app_data_file(kLocalCapabilityFileName, replacement); !written)
      return written.error();
    return replacement;
  }();
  (void)mutex->release();
  return result;
}

// The in-memory lock is dropped before loading, because the load can wait on the named mutex,
// sleep and touch the disk. Two callers may therefore load at once; the named mutex puts them in
// turn, and the second normally reads what the first stored.
Result<std::string> current_local_capability(LlmProxyState& state) {
  {
    auto guard = state.local_capability.lock();
    if (!guard) return Error(std::string(kStateUnavailable));
    // Checked for form as well as presence, so the initial empty text falls through to the load.
    if (is_valid_local_capability(**guard)) return std::string(**guard);
  }
  auto loaded = load_or_create_local_capability();
  if (!loaded) return loaded.error();
  if (!is_valid_local_capability(*loaded)) return Error(std::string(kLoadedInvalid));
  auto guard = state.local_capability.lock();
  if (!guard) return Error(std::string(kStateUnavailable));
  **guard = *loaded;
  return *loaded;
}

}  // namespace corvane::client
