/*
 * Swaps a set of files in one folder so that a failure or a crash can be undone. The progress
 * lives on disk, in the marker and in the staged and preserved names, so a later run can carry on
 * from it without any memory of the earlier one. A run first settles an interrupted predecessor,
 * then turns the plan into records, and those same records drive staging, the marker, publication,
 * rollback and cleanup. The order matters: staging comes before the marker, the marker before the
 * first swap, and backups go only after the marker is removed.
 */
#include "helper_install/component_replacement.h"

#include <cstdio>
#include <set>
#include <span>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "helper_install/installer_output.h"
#include "platform/file_system.h"
#include "platform/os_error.h"

namespace corvane::helper {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 1 << 16;

// A lookup that fails for any reason counts as absent.
bool entry_exists(const fs::path& path) {
  return platform::link_metadata(path).ok();
}

fs::path staged(const fs::path& folder, const std::string& name) {
  return folder / staged_component_name(name);
}
fs::path preserved(const fs::path& folder, const std::string& name) {
  return folder / preserved_component_name(name);
}

// Names are joined to the folder and the result is deleted or renamed, so a name must not lead
// elsewhere. "a/b" fails because its last part is "b"; the backslash has its own test because only
// Windows treats it as a separator.
bool is_bare_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  const fs::path path(name);
  return path.filename().string() == name && name.find('\\') == std::string::npos;
}

// Copies the file's bytes and permission bits, then flushes the copy to disk.
Status copy_and_flush(const fs::path& source, const fs::path& target) {
  CORVANE_TRY(auto metadata, platform::file_metadata(source));
  CORVANE_TRY(auto in, platform::File::open(source, platform::OpenOptions::for_read()));
  platform::OpenOptions create{.write = true, .create = true, .truncate = true, .mode = metadata.mode & 0777};
  CORVANE_TRY(auto out, platform::File::open(target, create));
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    CORVANE_TRY(std::size_t n, in.read(std::span<char>(buffer.data(), buffer.size())));
    if (n == 0) break;
    CORVANE_TRY_STATUS(out.write_all(std::string_view(buffer.data(), n)));
  }
  CORVANE_TRY_STATUS(out.flush());
  CORVANE_TRY_STATUS(out.close());
  // The mode given at creation can be narrowed by the process's umask and has no effect on a file
  // that already exists, so the bits are set again explicitly.
  return platform::set_permissions(target, metadata.mode & 0777);
}

std::string rollback_outcome(const Status& rollback) {
  return rollback ? "None" : "Some(" + rollback.error().message() + ")";
}

// Checks the whole marker before returning any record, because the caller deletes and renames
// files by these names.
Result<std::vector<ReplacementRecord>> read_marker(const fs::path& marker) {
  CORVANE_TRY(auto metadata, platform::file_metadata(marker));
  if (metadata.type != platform::FileType::regular)
    return Error("Component update marker is not a regular file");
  CORVANE_TRY(auto file, platform::File::open(marker, platform::OpenOptions::for_read()));
  // Asks the opened file again, since the path could have come to name something else after the
  // first check.
  CORVANE_TRY(auto opened, file.metadata());
  if (opened.type != platform::FileType::regular)
    return Error("Component update marker is not a regular file");
  if (opened.size > kComponentMarkerLimit) return Error("Component update marker exceeds size limit");
  // One byte more than the limit: a file that grew after the size check fills 16385 bytes and is
  // refused, while exactly 16384 still passes.
  std::string bytes(kComponentMarkerLimit + 1, '\0');
  CORVANE_TRY(std::size_t n, file.read_full(std::span<char>(bytes.data(), bytes.size())));
  if (n > kComponentMarkerLimit) return Error("Component update marker exceeds size limit");
  bytes.resize(n);
  std::vector<ReplacementRecord> records;
  try {
    auto parsed = parse_json_bounded(bytes);
    if (!parsed) return Error("Invalid component update marker: " + parsed.error().message());
    const auto& json = *parsed;
    if (!json.is_array()) return Error("Invalid component update marker: expected an array of records");
    for (const auto& item : json) {
      if (!item.is_object() || !item.contains("name") || !item.contains("had_destination") ||
          !item["name"].is_string() || !item["had_destination"].is_boolean()) {
        return Error("Invalid component update marker: each record needs \"name\" and \"had_destination\"");
      }
      records.push_back({item["name"].get<std::string>(), item["had_destination"].get<bool>()});
    }
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("Invalid component update marker: ") + e.what());
  }
  // Duplicates are refused too, as two records for one name could disagree on whether an old file
  // existed.
  std::set<std::string> names;
  if (records.empty() || records.size() > kComponentMarkerMaxRecords)
    return Error("Component update marker contains unsafe artifact names");
  for (const auto& record : records) {
    if (!is_bare_file_name(record.name) || !names.insert(record.name).second)
      return Error("Component update marker contains unsafe artifact names");
  }
  return records;
}

void remove_quietly(const fs::path& path) {
  (void)platform::remove_file(path);
}

}  // namespace

std::string component_marker_json(const std::vector<ReplacementRecord>& records) {
  // The ordered type keeps "name" before "had_destination"; the default JSON object would sort the
  // keys and turn them round.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& record : records) {
    nlohmann::ordered_json item;
    item["name"] = record.name;
    item["had_destination"] = record.had_destination;
    array.push_back(std::move(item));
  }
  return array.dump();
}

// Works from what is on disk, not from how far the swap got. With records a (had a file) and b
// (had none), b is deleted if present, then a's backup is moved back. A failed step is noted and
// the other records are still handled.
Status rollback_component_set(const fs::path& folder, const std::vector<ReplacementRecord>& records) {
  std::vector<std::string> notes;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const fs::path destination = folder / it->name;
    remove_quietly(staged(folder, it->name));
    if (it->had_destination) {
      const fs::path backup = preserved(folder, it->name);
      // A backup means the old file was moved aside, so whatever holds the destination name now is
      // the new file. No backup but an existing destination means this file was not swapped yet or
      // is already restored, and it is left alone.
      if (entry_exists(backup)) {
        if (entry_exists(destination)) {
          if (auto removed = platform::remove_file(destination); !removed) {
            notes.push_back("remove " + destination.string() + ": " + removed.error().message());
            // The backup stays where it is, so a later rollback can try this record again.
            continue;
          }
        }
        if (auto restored = platform::rename_file(backup, destination); !restored)
          notes.push_back("restore " + destination.string() + ": " + restored.error().message());
      } else if (!entry_exists(destination)) {
        notes.push_back("restore " + destination.string() + ": previous file is missing");
      }
    } else if (entry_exists(destination)) {
      // Nothing had this name before the update, so undoing it means deleting the file.
      if (auto removed = platform::remove_file(destination); !removed)
        notes.push_back("remove new " + destination.string() + ": " + removed.error().message());
    }
  }
  if (notes.empty()) return {};
  std::string joined;
  for (const auto& note : notes) joined += (joined.empty() ? "" : "; ") + note;
  return Error("component rollback incomplete: " + joined);
}

Status replace_component_set(const std::vector<ComponentReplacement>& plan) {
  if (plan.empty() || !plan.front().destination.has_parent_path() ||
      plan.front().destination.parent_path().empty())
    return Error("Replacement destination has no parent");
  const fs::path folder = plan.front().destination.parent_path();
  CORVANE_TRY_STATUS(platform::create_dir_all(folder));
  const fs::path marker = folder / kComponentMarkerName;
  const fs::path writing = folder / kComponentMarkerWritingName;

  // A file still under this name never became the marker, so it holds nothing to recover from.
  if (entry_exists(writing)) CORVANE_TRY_STATUS(platform::remove_file(writing));

  // An interrupted replacement: restore the old set before anything else.
  if (entry_exists(marker)) {
    // The marker is removed only after a full rollback. If reading or restoring fails, the run
    // stops and the marker remains for the next attempt.
    CORVANE_TRY(auto interrupted, read_marker(marker));
    CORVANE_TRY_STATUS(rollback_component_set(folder, interrupted));
    CORVANE_TRY_STATUS(platform::remove_file(marker));
  }

  std::vector<ReplacementRecord> records;
  std::set<std::string> planned;
  for (const auto& entry : plan) {
    if (entry.destination.parent_path() != folder)
      return Error("All replacement destinations must share one directory");
    const std::string name = entry.destination.filename().string();
    if (!is_bare_file_name(name)) return Error("Replacement destination has an invalid file name");
    if (!planned.insert(name).second) return Error("Duplicate replacement destination: " + name);
    // Leftovers of a replacement that died without a marker.
    const fs::path backup = preserved(folder, name);
    // With the marker settled, a lone backup is the only copy of the old file and is moved back. A
    // backup beside an existing destination is stale and must go, or a later rollback would
    // restore it over the wrong version.
    const bool has_destination = entry_exists(entry.destination);
    if (!has_destination && entry_exists(backup)) {
      CORVANE_TRY_STATUS(platform::rename_file(backup, entry.destination));
    } else if (has_destination && entry_exists(backup)) {
      CORVANE_TRY_STATUS(platform::remove_file(backup));
    }
    if (entry_exists(staged(folder, name))) CORVANE_TRY_STATUS(platform::remove_file(staged(folder, name)));
    // Looks again instead of using has_destination, because the rename above may just have brought
    // the file back.
    records.push_back({name, entry_exists(entry.destination)});
  }

  auto remove_staged = [&] {
    for (const auto& record : records) remove_quietly(staged(folder, record.name));
  };
  // No destination is touched yet, so a failure here only needs the staged copies removed. Each
  // plan entry added one record, so index i means the same file in both lists.
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (auto copied = copy_and_flush(plan[i].source, staged(folder, records[i].name)); !copied) {
      remove_staged();
      return Error("Failed to stage replacement from " + plan[i].source.string() + ": " +
                   copied.error().message());
    }
  }

  // Writing under another name and renaming keeps a half-written list from ever appearing as the
  // marker. The directory is synced before publication starts, so that a power loss cannot keep a
  // swap yet lose the marker that describes it.
  auto write_marker = [&]() -> Status {
    platform::OpenOptions create{
        .write = true, .create = true, .truncate = true, .follow_links = false, .mode = 0644};
    CORVANE_TRY(auto file, platform::File::open(writing, create));
    CORVANE_TRY_STATUS(file.write_all(component_marker_json(records)));
    CORVANE_TRY_STATUS(file.flush());
    CORVANE_TRY_STATUS(file.close());
    CORVANE_TRY_STATUS(platform::rename_file(writing, marker));
    return platform::sync_directory(folder);
  };
  if (auto written = write_marker(); !written) {
    remove_quietly(writing);
    remove_staged();
    return written;
  }

  // The marker goes only if the rollback succeeded; otherwise it stays, and the next run repeats
  // the rollback from it.
  if (auto committed = publish_staged_components(folder, records); !committed) {
    Status rollback = rollback_component_set(folder, records);
    if (rollback) remove_quietly(marker);
    return Error(committed.error().message() + "; rollback=" + rollback_outcome(rollback));
  }

  // The commit point.
  if (auto removed = platform::remove_file(marker); !removed) {
    Status rollback = rollback_component_set(folder, records);
    if (rollback) remove_quietly(marker);
    return Error("Failed to commit component update: " + removed.error().message() +
                 "; rollback=" + rollback_outcome(rollback));
  }

  // The new set already stands, so a backup that cannot be deleted is only reported. A later run
  // that plans the same name removes it.
  for (const auto& record : records) {
    if (!record.had_destination) continue;
    if (auto removed = platform::remove_file(preserved(folder, record.name)); !removed)
      report("Replacement succeeded but backup cleanup was deferred: " + removed.error().message() + "\n");
  }
  return {};
}

}  // namespace corvane::helper
