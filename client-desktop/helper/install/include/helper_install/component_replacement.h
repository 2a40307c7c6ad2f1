// Replacing the helper's component files of one folder as a unit.
//
// replace_component_set stages a copy of every new file beside its destination
// (".{name}.installing", flushed), writes the durable marker ".corvane-component-update.json"
// (through ".corvane-component-update.writing") listing the files it is about to change, swaps
// them in (old files kept as ".{name}.previous"), and removes the marker as its commit point.
// A run that dies in between leaves the marker, and the next run first rolls the folder back to
// the old set. Without a marker the folder holds a complete old or new set.
//
// Nothing is locked: the caller makes sure nobody else changes the folder (the install stops
// the helper service first). Failures while undoing another failure go to standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "files/component_publication.h"
#include "helper_contracts/component_files.h"

namespace corvane::helper {

inline constexpr std::uint64_t kComponentMarkerLimit = 16384;
inline constexpr std::size_t kComponentMarkerMaxRecords = 16;

struct ComponentReplacement {
  std::filesystem::path source;       // the new file
  std::filesystem::path destination;  // the file it replaces; all in one folder
};

// The marker's JSON: [{"name":"...","had_destination":true},...], compact.
std::string component_marker_json(const std::vector<ReplacementRecord>& records);

// Errors of the plan, the recovery and the swap as the installation reports them, e.g.
// "Component update marker contains unsafe artifact names", "Duplicate replacement destination:
// {name}", "Failed to stage replacement from {source}: {e}", "{commit error}; rollback=None".
Status replace_component_set(const std::vector<ComponentReplacement>& plan);

// Undoes a replacement in reverse record order; rolling back twice is harmless. Error:
// "component rollback incomplete: {notes joined by "; "}".
Status rollback_component_set(const std::filesystem::path& folder,
                              const std::vector<ReplacementRecord>& records);

}  // namespace corvane::helper
