// Saves an upload's session state after the parts storage has accepted, on one thread of its own,
// so that the sending of the next part never waits for the disk.
//
// The sending thread records each part once its upload has ended; the saver's thread writes the
// record with every part recorded so far, one save at a time. Parts recorded while a save runs
// go into the next save together (saves are coalesced), so a save never lists a part that was
// not recorded, each save lists every part the one before it listed, and the last save lists
// every recorded part. A failed save ends the saving: no later save is tried, and status() and
// finish() give the failure.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/result.h"
#include "uploader/session_state.h"
#include "uploader/upload_pipeline.h"

namespace corvane::uploader {

class StateSaver {
 public:
  // Writes one record (a SessionStateStore's save).
  using SaveFunction = std::function<Status(UploadSessionState&)>;

  // `state` is the record as saved last; the saver keeps its own copy and adds the recorded
  // parts to it. When no thread can be started, record() saves at once on the caller's thread.
  // `observer`, when set, is given the saver thread's account as the thread ends.
  StateSaver(UploadSessionState state, SaveFunction save, UploadThreadObserver observer = {});
  ~StateSaver();  // finish()
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // Notes a part storage has accepted; it is saved with the next save. Never waits for a save.
  void record(UploadedPart uploaded, ManifestPart entry);
  // The failure of a save so far, if any; never waits.
  Status status() const;
  // Waits until every recorded part is in a saved record (at most the save under way and one
  // more), or a save has failed, and ends the saver's thread. The first failure, if any.
  Status finish();

 private:
  void run();
  void save_parts(UploadThreadAccount& account);
  // One save of the record with the pending parts added; the lock is released meanwhile.
  void save_pending(std::unique_lock<std::mutex>& lock);

  const SaveFunction save_;
  const UploadThreadObserver observer_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the saver's thread: parts pending, or finishing
  UploadSessionState state_;      // the record the saver writes, its parts added in order
  std::vector<UploadedPart> pending_uploaded_;
  std::vector<ManifestPart> pending_entries_;
  bool finishing_ = false;
  std::optional<Error> failure_;
  std::thread thread_;  // not joinable: no thread could be started, or finished
};

}  // namespace corvane::uploader
