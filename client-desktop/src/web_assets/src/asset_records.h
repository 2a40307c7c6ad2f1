// The generated asset table's records (see tools/pack_web_assets.cpp).
#pragma once

#include <cstddef>

// The compressed bodies lie in one byte blob, and each record finds its own by offset and size, so
// entries can point into the blob without copying it.
extern "C" const unsigned char corvane_web_assets_blob[];

namespace corvane::client::web_assets::generated {

struct AssetRecord {
  const char* path;
  std::size_t offset;
  std::size_t compressed_size;
  std::size_t expanded_size;
};

extern const AssetRecord kAssetRecords[];
extern const std::size_t kAssetRecordCount;
extern const std::size_t kBlobSize;
extern const std::size_t kExpandedTotal;
extern const char kGlobalScriptHash[];

}  // namespace corvane::client::web_assets::generated
