// Swapping staged files of an installation in, keeping the previous ones for roll-back.
//
// The helper's component update places each new file beside its destination as
// ".{name}.installing" and records the replacements. publish_staged_components first moves every
// existing destination aside to ".{name}.previous" (replacing an older one), then moves every
// staged file onto its destination. It stops at the first failing move; moves already done stay
// done and the preserved files keep the previous contents: rolling back is the caller's business.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "base/result.h"

namespace corvane {

struct ReplacementRecord {
  std::string name;              // the destination's file name within the folder
  bool had_destination = false;  // a file of that name existed before the update
};

std::string staged_component_name(const std::string& name);     // ".{name}.installing"
std::string preserved_component_name(const std::string& name);  // ".{name}.previous"

// Errors: "Failed to preserve {destination path}: {os error}",
// "Failed to publish {destination path}: {os error}".
Status publish_staged_components(const std::filesystem::path& folder,
                                 std::span<const ReplacementRecord> records);

}  // namespace corvane
