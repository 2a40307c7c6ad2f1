// The encrypted upload pipeline against the limit this machine's primitives allow, in one run:
// every row is measured on wall-clock time, interleaved round by round with its reference, and
// reported as a ratio to it (medians over the rounds).
//
//   blake3            the project's BLAKE3 (widest backend) over 512 MiB in memory
//                     vs b3sum --num-threads 1 over a 512 MiB file (page-cached)
//   xchacha20poly1305 libsodium's AEAD (after sodium_init) over 8 MiB parts, 512 MiB in all
//   limit             1 / (1/AEAD + 4/BLAKE3 best): one AEAD pass and four BLAKE3 passes per byte
//                     (part and whole-file digests of plaintext and ciphertext), on one core
//   pipeline          run_encrypted_upload of a 512 MiB file in 8 MiB parts against the fake
//                     store on loopback, in a child process of its own (as cvcli runs it):
//                     wall-clock and CPU throughput (the child's CPU time, all its threads),
//                     and the child's peak RSS against 4 parts + 16 MiB
//   part PUT          the transfer alone: signed 8 MiB part PUTs to the same fake store
//
// Run on demand: build/default/bin/upload_pipeline_bench [rounds]
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/blake3.h"
#include "platform/process.h"
#include "platform/testing/temp_folder.h"
#include "testkit/fake_cos.h"
#include "testkit/fake_upload_session_service.h"
#include "uploader/cos_client.h"
#include "uploader/cos_multipart.h"
#include "uploader/upload_auth_client.h"
#include "uploader/upload_pipeline.h"

namespace corvane::uploader {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFileSize = 512 * kMiB;
constexpr std::uint64_t kPartSize = kDefaultPartSize;
constexpr std::uint64_t kHashBuffer = 64 * kMiB;
constexpr char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double mib_per_s(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / static_cast<double>(kMiB) / seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<std::uint8_t> pseudo_random(std::size_t size) {
  std::vector<std::uint8_t> buffer(size);
  std::uint32_t seed = 7;
  for (auto& b : buffer) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return buffer;
}

// Peak resident memory (VmHWM) since the last reset, in bytes; 0 when unknown.
std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The store's session as the fake grants it (its default options), for the store on `port`.
std::unique_ptr<CosClient> client_for(const testkit::FakeCosOptions& o, std::uint16_t port,
                                      const std::string& object_key) {
  const CreateUploadSessionResponse session{
      o.bucket,    o.region, object_key, o.secret_id, o.secret_key, o.session_token, "2099-01-01T00:00:00Z",
      std::nullopt};
  return std::make_unique<CosClient>(
      *cos_target_from_session(session, CosEndpoint{"http", "localhost", port}));
}

constexpr char kObjectKey[] = "bench/input.bin";

// The child: one upload, then "<wall MiB/s> <cpu MiB/s> <peak RSS bytes>" or "error <text>".
int upload_child(std::uint16_t port, const std::filesystem::path& input,
                 const std::filesystem::path& sessions) {
  const auto client = client_for(testkit::FakeCosOptions{}, port, kObjectKey);
  UploadPlan plan;
  plan.object_key = kObjectKey;
  plan.session_folder = sessions;
  plan.part_size = kPartSize;
  plan.wrapping_key = *decode_key_hex32(kKeyHex);
  plan.manifest_mac_key = *decode_key_hex32(kKeyHex);
  plan.state_mac_key = *decode_key_hex32(kKeyHex);
  const std::clock_t cpu_start = std::clock();
  const auto start = Clock::now();
  auto outcome = run_encrypted_upload(input, std::move(plan), *client);
  const double wall = mib_per_s(kFileSize, seconds_since(start));
  const double cpu = mib_per_s(kFileSize, static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
  if (!outcome) {
    std::printf("error %s\n", outcome.error().message().c_str());
    return 1;
  }
  std::printf("%.3f %.3f %llu\n", wall, cpu, static_cast<unsigned long long>(peak_rss()));
  return 0;
}

class Bench {
 public:
  Bench() {
    {
      const auto part = pseudo_random(kPartSize);
      std::ofstream out(input_, std::ios::binary);
      for (std::uint64_t written = 0; written < kFileSize; written += kPartSize) {
        out.write(reinterpret_cast<const char*>(part.data()), static_cast<std::streamsize>(kPartSize));
      }
    }
    testkit::FakeCosOptions cos_options;
    cos_options.keep_bodies = false;
    cos_ = testkit::FakeCos::start(cos_options);
    if (cos_) client_ = client_for(cos_options, cos_->port(), kObjectKey);
  }

  bool ready() const { return cos_ != nullptr; }

  double blake3_project() {
    const auto buffer = pseudo_random(kHashBuffer);
    const auto start = Clock::now();
    Blake3Hasher hasher;
    for (std::uint64_t done = 0; done < kFileSize; done += kHashBuffer) hasher.update(buffer);
    volatile auto sink = hasher.finalize()[0];
    (void)sink;
    return mib_per_s(kFileSize, seconds_since(start));
  }

  double blake3_b3sum() {
    const std::string command = "b3sum --num-threads 1 --no-names '" + input_.string() + "' > /dev/null";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) return 0;
    return mib_per_s(kFileSize, seconds_since(start));
  }

  double aead() {
    const auto plain = pseudo_random(kPartSize);
    std::vector<std::uint8_t> out(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    const std::uint8_t key[32] = {1};
    const std::uint8_t nonce[24] = {2};
    const auto start = Clock::now();
    for (std::uint64_t done = 0; done < kFileSize; done += kPartSize) {
      unsigned long long len = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr, 0,
                                                 nullptr, nonce, key);
    }
    return mib_per_s(kFileSize, seconds_since(start));
  }

  struct PipelineRun {
    double wall = 0;
    double cpu = 0;
    std::uint64_t peak = 0;
    std::string error;
  };

  PipelineRun pipeline() {
    PipelineRun run;
    auto self = platform::current_executable_path();
    if (!self) {
      run.error = self.error().message();
      return run;
    }
    platform::ProcessOptions options;
    options.program = *self;
    options.args = {"--upload-child", std::to_string(cos_->port()), input_.string(),
                    (temp_ / "sessions").string()};
    options.stdout_mode = platform::StdioMode::pipe;
    options.stderr_mode = platform::StdioMode::inherit;
    auto child = platform::spawn_process(options);
    if (!child) {
      run.error = child.error().message();
      return run;
    }
    std::string output;
    char buffer[256];
    while (true) {
      auto n = child->stdout_pipe().read(buffer);
      if (!n || *n == 0) break;
      output.append(buffer, *n);
    }
    (void)child->wait();
    unsigned long long peak = 0;
    if (std::sscanf(output.c_str(), "%lf %lf %llu", &run.wall, &run.cpu, &peak) != 3) {
      run.error = "upload child: " + output;
    }
    run.peak = peak;
    return run;
  }

  double part_put() {
    const auto part = pseudo_random(kPartSize);
    const auto upload_id = initiate_multipart_upload(*client_, kObjectKey);
    if (!upload_id) return 0;
    constexpr int kParts = 16;
    const auto start = Clock::now();
    for (std::uint32_t number = 1; number <= kParts; ++number) {
      if (!upload_part(*client_, kObjectKey, *upload_id, number, part)) return 0;
    }
    return mib_per_s(kParts * kPartSize, seconds_since(start));
  }

 private:
  platform::testing::TempFolder temp_;
  std::filesystem::path input_ = temp_ / "input.bin";
  std::unique_ptr<testkit::FakeCos> cos_;
  std::unique_ptr<CosClient> client_;
};

int run(int rounds) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "sodium_init failed\n");
    return 1;
  }
  Bench bench;
  if (!bench.ready()) {
    std::fprintf(stderr, "the fake store did not start\n");
    return 1;
  }
  std::vector<double> project, b3sum, portable, aead, limit, wall, cpu, put;
  std::vector<double> peak;
  for (int round = 0; round < rounds; ++round) {
    project.push_back(bench.blake3_project());
    b3sum.push_back(bench.blake3_b3sum());
    aead.push_back(bench.aead());
    const double best_blake3 = std::max(project.back(), b3sum.back());
    limit.push_back(1.0 / (1.0 / aead.back() + 4.0 / best_blake3));
    const auto run = bench.pipeline();
    if (!run.error.empty()) {
      std::fprintf(stderr, "pipeline failed: %s\n", run.error.c_str());
      return 1;
    }
    wall.push_back(run.wall);
    cpu.push_back(run.cpu);
    peak.push_back(static_cast<double>(run.peak) / static_cast<double>(kMiB));
    put.push_back(bench.part_put());
    std::fprintf(stderr,
                 "round %d: blake3 %.0f, b3sum %.0f, aead %.0f, limit %.0f, pipeline wall %.0f cpu %.0f "
                 "MiB/s, peak %.1f MiB\n",
                 round + 1, project.back(), b3sum.back(), aead.back(), limit.back(), run.wall, run.cpu,
                 peak.back());
  }
  const double rss_budget = static_cast<double>(4 * kPartSize + 16 * kMiB) / static_cast<double>(kMiB);
  std::printf("%d rounds, medians; BLAKE3 backend: %s\n", rounds, blake3_backend_name(blake3_best_backend()));
  std::printf("%-44s %10s   %-36s %10s %7s  %s\n", "row", "value", "reference", "value", "ratio", "target");
  const auto line = [](const char* row, double value, const char* reference, double ref, const char* target) {
    std::printf("%-44s %10.1f   %-36s %10.1f %7.2f  %s\n", row, value, reference, ref, value / ref, target);
  };
  line("blake3, project (MiB/s)", median(project), "b3sum --num-threads 1 (MiB/s)", median(b3sum), ">= 0.70");
  line("xchacha20-poly1305, libsodium (MiB/s)", median(aead), "-", median(aead), "");
  line("pipeline 512 MiB, wall clock (MiB/s)", median(wall), "limit of the primitives (MiB/s)", median(limit),
       ">= 0.40");
  line("pipeline 512 MiB, CPU time (MiB/s)", median(cpu), "limit of the primitives (MiB/s)", median(limit),
       ">= 0.60");
  line("pipeline 512 MiB, peak RSS (MiB)", median(peak), "4 x part size + 16 MiB (MiB)", rss_budget,
       "<= 1.00");
  line("8 MiB part PUT on loopback (MiB/s)", median(put), "limit of the primitives (MiB/s)", median(limit),
       "");
  return 0;
}

}  // namespace
}  // namespace corvane::uploader

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--upload-child") {
    return corvane::uploader::upload_child(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4]);
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  return corvane::uploader::run(rounds);
}
