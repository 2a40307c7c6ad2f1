/*
 * Builds a view of the generated records once and answers lookups and expansions from it. index()
 * holds the entries and kept_expansions() a parallel vector, so an entry's position in the first
 * picks its slot in the second. Both are function-local statics, initialised thread-safely, and
 * neither is resized afterwards, so pointers to entries stay valid.
 */
#include "web_assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "asset_records.h"

namespace corvane::client::web_assets {
namespace {

std::vector<EmbeddedAsset> build_index() {
  std::vector<EmbeddedAsset> assets;
  assets.reserve(generated::kAssetRecordCount);
  for (std::size_t i = 0; i < generated::kAssetRecordCount; ++i) {
    const generated::AssetRecord& record = generated::kAssetRecords[i];
    assets.push_back(
        {record.path,
         std::span<const std::uint8_t>(corvane_web_assets_blob + record.offset, record.compressed_size),
         record.expanded_size});
  }
  return assets;
}

const std::vector<EmbeddedAsset>& index() {
  static const std::vector<EmbeddedAsset> assets = build_index();
  return assets;
}

// One kept expansion per entry of the table, filled on first use (null when it failed).
struct KeptExpansion {
  std::once_flag once;
  std::shared_ptr<const std::string> body;
};

std::vector<KeptExpansion>& kept_expansions() {
  // A once_flag can be neither copied nor moved, so the slots are made in place at full size.
  static std::vector<KeptExpansion> kept(index().size());
  return kept;
}

}  // namespace

std::span<const EmbeddedAsset> embedded_assets() {
  return index();
}

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  const std::vector<EmbeddedAsset>& assets = index();
  // The binary search relies on the records being generated in path order; nothing here sorts
  // them.
  auto it =
      std::lower_bound(assets.begin(), assets.end(), path,
                       [](const EmbeddedAsset& asset, std::string_view key) { return asset.path < key; });
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

Result<std::string> expand_asset(const EmbeddedAsset& asset) {
  std::string out(asset.expanded_size, '\0');
  // In: the room in `out`; out: the bytes written. A body longer than recorded fails to decode,
  // and a shorter one is caught by the size comparison.
  std::size_t size = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.compressed.size(), asset.compressed.data(), &size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.expanded_size) {
    return Error("embedded asset " + std::string(asset.path) + " cannot be expanded");
  }
  return out;
}

Result<std::shared_ptr<const std::string>> expanded_body(const EmbeddedAsset& asset) {
  const std::vector<EmbeddedAsset>& assets = index();
  // An entry is known by its address, not its contents, because the address gives the slot; a copy
  // is refused.
  if (assets.empty() || &asset < assets.data() || &asset >= assets.data() + assets.size()) {
    return Error("embedded asset " + std::string(asset.path) + " is not an entry of the table");
  }
  KeptExpansion& kept = kept_expansions()[static_cast<std::size_t>(&asset - assets.data())];
  // Threads arriving during the first expansion wait here. A failed expansion also returns
  // normally, so it counts as done and is not retried.
  std::call_once(kept.once, [&] {
    if (auto body = expand_asset(asset)) kept.body = std::make_shared<const std::string>(std::move(*body));
  });
  if (!kept.body) return Error("embedded asset " + std::string(asset.path) + " cannot be expanded");
  return kept.body;
}

std::string_view global_script_hash() {
  return generated::kGlobalScriptHash;
}

std::span<const std::string_view> page_script_hashes(std::string_view) {
  return {};
}

std::size_t expanded_total_size() {
  return generated::kExpandedTotal;
}

}  // namespace corvane::client::web_assets
