// The fixed texts that keep the uses of the upload's primitives apart, and the scheme
// identifiers recorded in the key material and the manifest. Every writer and verifier of
// uploads uses these exact bytes; changing one makes earlier uploads unverifiable.
#pragma once

#include <string_view>

namespace corvane::uploader {

// Six domain-separation labels: product word, purpose word and version, colon-separated. The two
// associated-data prefixes end in one more colon.
inline constexpr std::string_view kFileFingerprintLabel = "corvazuro:file-fingerprint:v1";
inline constexpr std::string_view kPartNonceLabel = "corvazuro:part-nonce:v1";
inline constexpr std::string_view kPartAadPrefix = "corvazuro:part:v1:";
inline constexpr std::string_view kDataKeyWrapAadPrefix = "corvazuro:data-key-wrap:v1:";
inline constexpr std::string_view kSessionStateMacLabel = "corvazuro:session-state-mac:v1";
inline constexpr std::string_view kManifestMacLabel = "corvazuro:manifest-mac:v1";

static_assert(kFileFingerprintLabel.size() == 29);
static_assert(kPartNonceLabel.size() == 23);
static_assert(kPartAadPrefix.size() == 18);
static_assert(kDataKeyWrapAadPrefix.size() == 27);
static_assert(kSessionStateMacLabel.size() == 30);
static_assert(kManifestMacLabel.size() == 25);

// Scheme identifiers.
inline constexpr std::string_view kDataKeyWrapAlgorithm = "XChaCha20-Poly1305:data-key-wrap:v1";
inline constexpr std::string_view kPartsAlgorithm = "XChaCha20-Poly1305:parts:v1";

static_assert(kDataKeyWrapAlgorithm.size() == 35);
static_assert(kPartsAlgorithm.size() == 27);

}  // namespace corvane::uploader
