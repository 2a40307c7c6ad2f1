/*
 * Keeps a process-wide table of injected faults, which injected_file_fault consults. Injecting,
 * removing and clearing change it under its mutex, while an atomic count lets the check return
 * without locking when no fault is active. The first matching entry in insertion order decides the
 * outcome: the process ends, a hold runs, or an error is returned.
 */
#include "platform/file_faults.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "file_faults_check.h"
#include "platform/os_error.h"

namespace corvane::platform {

namespace {

struct Entry {
  std::uint64_t id;
  FileFault fault;
  int hits = 0;
  // Marked instead of erased, so file_fault_hits still answers for a removed fault until the table
  // is cleared.
  bool removed = false;
};

struct Table {
  std::mutex mutex;
  std::vector<Entry> entries;
  std::uint64_t next_id = 1;
  std::atomic<int> active{0};
};

Table& table() {
  static Table* instance = new Table();  // never destroyed: used from any thread until exit
  return *instance;
}

// Ends the process as a kill from outside would: SIGKILL where the system has signals, otherwise
// at once with exit code 1 (what TerminateProcess gives a killed child on Windows).
[[noreturn]] void end_process_now() {
#ifdef SIGKILL
  std::raise(SIGKILL);
#endif
  std::_Exit(1);
}

bool matches(const FileFault& fault, std::string_view path) {
  // An empty path, such as an omitted other_path, matches nothing; an empty path_contains matches
  // every other path.
  return !path.empty() && path.find(fault.path_contains) != std::string_view::npos;
}

}  // namespace

std::uint64_t inject_file_fault(FileFault fault) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  const std::uint64_t id = t.next_id++;
  t.entries.push_back(Entry{id, std::move(fault)});
  t.active.fetch_add(1);
  return id;
}

void remove_file_fault(std::uint64_t id) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (Entry& e : t.entries) {
    if (e.id == id && !e.removed) {
      e.removed = true;
      t.active.fetch_sub(1);
    }
  }
}

void clear_file_faults() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.entries.clear();
  t.active.store(0);
}

int file_fault_hits(std::uint64_t id) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (const Entry& e : t.entries) {
    if (e.id == id) return e.hits;
  }
  return 0;
}

namespace detail {

std::optional<Error> injected_file_fault(FileOp op, std::string_view path, std::string_view other_path) {
  Table& t = table();
  if (t.active.load(std::memory_order_relaxed) == 0) return std::nullopt;
  std::unique_lock lock(t.mutex);
  for (Entry& e : t.entries) {
    if (e.removed || e.fault.op != op) continue;
    // A negative `times` never runs out. With times = 2, the third call passes this entry by and
    // may still match a later one.
    if (e.fault.times >= 0 && e.hits >= e.fault.times) continue;
    if (!matches(e.fault, path) && !matches(e.fault, other_path)) continue;
    ++e.hits;
    if (e.fault.end_process) end_process_now();
    if (e.fault.hold) {
      // Copied and then run unlocked: a hold may block for long or call back into this table, and
      // a clear meanwhile would destroy the entry.
      const std::function<void()> hold = e.fault.hold;
      lock.unlock();
      hold();
      return std::nullopt;
    }
    return make_os_error(e.fault.os_code);
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace corvane::platform
