// What cvcli's OCR and speech-recognition command bodies hand to their service clients: tokens
// from the sign-in client (`AuthClient`, built from the same configuration) and the encrypted
// upload's object-store endpoint.
#pragma once

#include <optional>
#include <string_view>

#include "service_client/service_support.h"

namespace corvane::cvcli {

// Test-only: "http://localhost[:<port>]" (or https) of the object store the encrypted upload
// talks to (tests point it at the loopback fake COS, reached as "<bucket>.cos.<region>.localhost").
// Only the loopback name "localhost" is taken, so the variable can never send an upload and its
// signed requests to another host. Unset or anything else: the provider's public endpoint.
inline constexpr std::string_view kCosEndpointOverrideVariable = "CORVANE_TEST_COS_ENDPOINT";

// The endpoint for the variable's value (see above).
uploader::CosEndpoint cos_endpoint_for(std::optional<std::string_view> override_text);

ServiceClientDeps cli_service_deps();

}  // namespace corvane::cvcli
