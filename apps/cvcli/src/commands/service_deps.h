// What cvcli's OCR and speech-recognition command bodies hand to their service clients: tokens
// from the sign-in client (`AuthClient`, built from the same configuration) and the encrypted
// upload's object-store endpoint.
#pragma once

#include <string_view>

#include "service_client/service_support.h"

namespace corvane::cvcli {

// Test-only: "<scheme>://<domain>:<port>" of the object store the encrypted upload talks to
// (tests point it at the loopback fake COS). Unset: the provider's public endpoint.
inline constexpr std::string_view kCosEndpointOverrideVariable = "CORVANE_TEST_COS_ENDPOINT";

ServiceClientDeps cli_service_deps();

}  // namespace corvane::cvcli
