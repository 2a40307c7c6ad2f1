/*
 * Builds the list of update file names: the two marker names first, then a staged name for each
 * helper component.
 */
#include "helper_contracts/component_files.h"

#include "files/component_publication.h"

namespace corvane::helper {

std::vector<std::string> component_update_marker_names() {
  std::vector<std::string> names = {kComponentMarkerName, kComponentMarkerWritingName};
  for (auto component : kHelperComponentNames) names.push_back(staged_component_name(std::string(component)));
  return names;
}

}  // namespace corvane::helper
