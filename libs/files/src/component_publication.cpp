/*
 * Puts staged components into place within one folder by renames alone. publish_staged_components
 * first moves every recorded old destination to its preserved name, then moves every staged name
 * to its final one. A failed rename returns at once, and the renames before it stay in effect.
 */
#include "files/component_publication.h"

#include "platform/file_system.h"

namespace corvane {

std::string staged_component_name(const std::string& name) {
  return "." + name + ".installing";
}

std::string preserved_component_name(const std::string& name) {
  return "." + name + ".previous";
}

Status publish_staged_components(const std::filesystem::path& folder,
                                 std::span<const ReplacementRecord> records) {
  for (const ReplacementRecord& record : records) {
    // Nothing was there before, so there is nothing to preserve and a rename would fail.
    if (!record.had_destination) continue;
    const auto destination = folder / record.name;
    if (auto moved = platform::rename_file(destination, folder / preserved_component_name(record.name));
        !moved) {
      return Error("Failed to preserve " + destination.string() + ": " + moved.error().message(),
                   moved.error().os_code());
    }
  }
  // Starts after the whole first pass, so a failure to preserve leaves no new component published.
  // For "tool", the file "tool" has become ".tool.previous", and now ".tool.installing" becomes
  // "tool".
  for (const ReplacementRecord& record : records) {
    const auto destination = folder / record.name;
    if (auto moved = platform::rename_file(folder / staged_component_name(record.name), destination);
        !moved) {
      return Error("Failed to publish " + destination.string() + ": " + moved.error().message(),
                   moved.error().os_code());
    }
  }
  return {};
}

}  // namespace corvane
