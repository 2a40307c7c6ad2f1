// The tunnel program's Windows Unicode path capability, read from the executable's own bytes.
//
// A build of ziti-edge-tunnel.exe that handles non-ASCII paths declares it with the marker
// "CORVANE_ZITI_WINDOWS_UNICODE_PATHS=<digits>". inspect_ziti_sidecar scans the file once in
// windows of 1 MiB + 128 bytes (the last 128 bytes of a window start the next one): per window
// the first marker counts, with the digits that follow it up to a non-digit or the end of the
// file; digits that run to the window's end are read again whole in the next window, so a number
// split across two reads never counts in part. The capability is the largest value seen (a value
// above 4294967295 counts nothing); a file that declares nothing above 0 but carries both import
// names CommandLineToArgvW and WideCharToMultiByte has capability 1. Results are cached per path
// (as given) while the file's size and last-write time stay the same.
//
// Shared by the helper's installation and the desktop client's check of the program it ships.
// Blocking (reads up to 64 MiB); may be called from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace corvane::helper {

inline constexpr std::uint64_t kSidecarSizeLimit = 67108864;
inline constexpr std::size_t kSidecarScanCarry = 128;
inline constexpr std::size_t kSidecarScanWindow = 1048576 + kSidecarScanCarry;
inline constexpr std::uint32_t kRequiredSidecarCapability = 1;

// Errors: "inspect Ziti sidecar {path}: {os error}", "Ziti sidecar is not a regular file: {path}",
// "Ziti sidecar exceeds 67108864 bytes: {path}", "read Ziti sidecar {path}: {os error}".
Result<std::uint32_t> inspect_ziti_sidecar(const std::filesystem::path& path);

// The installation check: the bundled program needs capability 1 or more ("Ziti sidecar lacks
// required Windows Unicode path capability 1: {path}; repair or upgrade Corvane Zuro"), and an
// installed program (a file, read through links) must not have a higher one ("refusing to
// downgrade installed Ziti Unicode path capability {installed} to bundled capability
// {bundled}"). Gives the bundled capability; an inspection error is returned as is.
Result<std::uint32_t> check_bundled_sidecar(const std::filesystem::path& bundled,
                                            const std::filesystem::path& installed);

// How many times the scan actually read a file (cache misses), for tests.
std::uint64_t sidecar_scan_count_for_testing();

}  // namespace corvane::helper
