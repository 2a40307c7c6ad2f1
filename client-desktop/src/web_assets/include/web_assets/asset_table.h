// The embedded web interface: one Brotli-compressed entry per file of the built interface, keyed
// by its absolute path ("/index.html", "/assets/index-<hash>.js", ...), generated at build time
// from the Vite output and linked into the program. The table also carries the content-security
// policy hashes of the served pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::client::web_assets {

struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> compressed;
  std::size_t expanded_size = 0;
};

// Every entry, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// Exact lookup by path; null when the table has no such entry.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

// The asset's expanded bytes. Fails when the compressed body is damaged or its expanded size
// differs from the recorded one.
Result<std::string> expand_asset(const EmbeddedAsset& asset);

// The expanded bytes of an entry of the table: expanded on first use, once, and kept for the
// life of the process, so later requests cost no expansion; every caller shares the one copy,
// which never changes. Safe from any thread. Fails like expand_asset, and for an asset that is
// not an entry of the table.
Result<std::shared_ptr<const std::string>> expanded_body(const EmbeddedAsset& asset);

// The global script hash (a SHA-256 source expression, "'sha256-<base64>'") that the shell adds
// to the script sources of every page: the hash of the interface's entry script.
std::string_view global_script_hash();

// Further script hashes of one page; "/index.html" has none.
std::span<const std::string_view> page_script_hashes(std::string_view page_path);

// Sum of the expanded sizes.
std::size_t expanded_total_size();

}  // namespace corvane::client::web_assets
