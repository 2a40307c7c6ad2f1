// Upload pipeline throughput on a 512 MiB file (8 MiB parts) against the fake COS on loopback,
// and the raw speed of the same machine's encryption and hashing on the same part size. The
// pipeline's own work per byte is one AEAD pass and four BLAKE3 passes (part digests and
// whole-file digests) plus the loopback transfer; compare its bytes/s with the raw rows.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/blake3.h"
#include "platform/testing/temp_folder.h"
#include "testkit/fake_cos.h"
#include "testkit/fake_upload_session_service.h"
#include "uploader/cos_client.h"
#include "uploader/cos_multipart.h"
#include "uploader/upload_auth_client.h"
#include "uploader/upload_pipeline.h"

namespace corvane::uploader {
namespace {

constexpr std::uint64_t kFileSize = 512ull * 1024 * 1024;
constexpr std::uint64_t kPartSize = kDefaultPartSize;
constexpr char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::vector<std::uint8_t> part_buffer() {
  std::vector<std::uint8_t> buffer(kPartSize);
  std::uint32_t seed = 7;
  for (auto& b : buffer) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return buffer;
}

void BM_UploadPipeline512MiB(benchmark::State& state) {
  platform::testing::TempFolder temp;
  const auto input = temp / "input.bin";
  {
    const auto buffer = part_buffer();
    std::ofstream out(input, std::ios::binary);
    for (std::uint64_t written = 0; written < kFileSize; written += kPartSize) {
      out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(kPartSize));
    }
  }
  testkit::FakeCosOptions cos_options;
  cos_options.keep_bodies = false;
  auto cos = testkit::FakeCos::start(cos_options);
  if (!cos) {
    state.SkipWithError("fake COS did not start");
    return;
  }
  const auto grant = testkit::grant_for(*cos);
  const CreateUploadSessionResponse session{grant.bucket,    grant.region,     grant.object_key,
                                            grant.secret_id, grant.secret_key, grant.session_token,
                                            grant.expires_at, std::nullopt};
  const CosClient client(*cos_target_from_session(session, CosEndpoint{"http", "localhost", cos->port()}));
  for (auto _ : state) {
    UploadPlan plan;
    plan.object_key = grant.object_key;
    plan.session_folder = temp / "sessions";
    plan.part_size = kPartSize;
    plan.wrapping_key = *decode_key_hex32(kKeyHex);
    plan.manifest_mac_key = *decode_key_hex32(kKeyHex);
    plan.state_mac_key = *decode_key_hex32(kKeyHex);
    auto outcome = run_encrypted_upload(input, std::move(plan), client);
    if (!outcome) {
      state.SkipWithError(outcome.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(outcome->ciphertext_hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_UploadPipeline512MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The transfer alone: signed 8 MiB part PUTs to the same fake store, without encryption.
void BM_LoopbackPartPut(benchmark::State& state) {
  testkit::FakeCosOptions cos_options;
  cos_options.keep_bodies = false;
  auto cos = testkit::FakeCos::start(cos_options);
  const auto grant = testkit::grant_for(*cos);
  const CreateUploadSessionResponse session{grant.bucket,    grant.region,     grant.object_key,
                                            grant.secret_id, grant.secret_key, grant.session_token,
                                            grant.expires_at, std::nullopt};
  const CosClient client(*cos_target_from_session(session, CosEndpoint{"http", "localhost", cos->port()}));
  const auto part = part_buffer();
  const auto upload_id = initiate_multipart_upload(client, grant.object_key);
  std::uint32_t number = 1;
  for (auto _ : state) {
    auto uploaded = upload_part(client, grant.object_key, *upload_id, number++, part);
    if (!uploaded) {
      state.SkipWithError(uploaded.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * part.size()));
}
BENCHMARK(BM_LoopbackPartPut)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawXChaCha20Poly1305(benchmark::State& state) {
  const auto plain = part_buffer();
  std::vector<std::uint8_t> out(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  std::uint8_t key[32] = {1};
  std::uint8_t nonce[24] = {2};
  for (auto _ : state) {
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                               nonce, key);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_RawXChaCha20Poly1305)->Unit(benchmark::kMillisecond);

void BM_RawBlake3(benchmark::State& state) {
  const auto plain = part_buffer();
  for (auto _ : state) benchmark::DoNotOptimize(blake3(plain));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_RawBlake3)->Unit(benchmark::kMillisecond);

// The pipeline's CPU work per part without I/O: encrypt_part (AEAD and two digests) plus the two
// whole-file digests.
void BM_EncryptAndHashPart(benchmark::State& state) {
  const auto plain = part_buffer();
  const UploadCipher cipher("file", "object", generate_data_key());
  Blake3Hasher whole_plain, whole_cipher;
  for (auto _ : state) {
    whole_plain.update(plain);
    auto part = cipher.encrypt_part(1, plain);
    whole_cipher.update(part->ciphertext);
    benchmark::DoNotOptimize(part->ciphertext_hash_hex);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_EncryptAndHashPart)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::uploader

BENCHMARK_MAIN();
