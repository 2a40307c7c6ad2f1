// The upload keys of the upload tests, shared by the tests and their child program.
#pragma once

namespace corvane::uploader::testing {

inline constexpr char kWrappingKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline constexpr char kManifestKeyHex[] = "2021222324252627282930313233343536373839404142434445464748494a4b";
inline constexpr char kStateKeyHex[] = "5051525354555657585960616263646566676869707172737475767778797a7b";

}  // namespace corvane::uploader::testing
