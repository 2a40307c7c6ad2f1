// The encrypted upload pipeline against the limit this machine's primitives allow on one core,
// and the project's BLAKE3 against b3sum, in one run: every row is measured on wall-clock time,
// round by round interleaved with its reference (which goes first alternates), and reported as
// the ratio of each round, min/median/max. Each round's line gives the machine's 1 minute load
// average at its start; the rounds that started at a load of at most 8 are reported again on
// their own.
//
// The BLAKE3 rows give both sides the same input the same way; the files are page-cached:
//   blake3, hash only   the project's BLAKE3 over 1 GiB already in memory on one thread (one
//                       update), vs the user time of b3sum --num-threads 1 over the 1 GiB file
//                       (its hashing, without the mapping's page faults)
//   blake3, read()      the project's BLAKE3 over the 512 MiB file read with read() into a
//                       64 KiB buffer on one thread, vs b3sum --no-mmap (which reads 64 KiB at a
//                       time on one thread)
//   blake3, mapped      the project's BLAKE3 over the 512 MiB file mapped (platform::FileView) on
//                       one thread, vs b3sum --num-threads 1 (which maps it)
//   blake3, N threads   the project's BLAKE3 over the 1 GiB file mapped, on one thread per
//                       processor (each hashes the next 1 MiB stretch, the stretches joined in
//                       order), vs b3sum with its default threads (one per processor; it maps)
//   limit               1 / (1/AEAD + 4/BLAKE3): one AEAD pass and four BLAKE3 passes per byte
//                       (part and whole-file digests of plaintext and ciphertext) on one core, from
//                       libsodium's XChaCha20-Poly1305 over 8 MiB parts and the faster of the
//                       project's BLAKE3 over an 8 MiB buffer and b3sum --num-threads 1 over the
//                       512 MiB file, measured in the round
//   pipeline            run_encrypted_upload of the 512 MiB file in 8 MiB parts against the fake
//                       store on loopback, in a child process of its own (as cvcli runs it, after
//                       a first request has loaded the HTTP library):
//                       wall-clock and CPU throughput (the child's CPU time, all its threads) vs
//                       the limit, the cores it kept busy (CPU time / wall-clock time), and the
//                       child's peak RSS vs 8 parts + 16 MiB
//   part PUT            the transfer alone: signed 8 MiB part PUTs to the same fake store
//   pipeline threads    where each of the upload's threads spent its span (its start, the
//                       sender's: the call's, to the end of its last part): on a processor and
//                       waiting on the run queue (the kernel's /proc/thread-self/schedstat), asleep
//                       (the rest), and how long it waited at each hand-over of the pipeline (the
//                       pipeline's own account: for input, for a free buffer, for the store's answer
//                       to a part); a starved machine shows run-queue time, a pipeline that waits
//                       on itself hand-over waits. A wait lasts until the thread runs again (its
//                       wake-up delay included), and the sender's wait for an answer includes its
//                       own work of sending the part.
//
// Every digest the project computes is checked against b3sum's. Run on demand:
//   build/default/bin/upload_pipeline_bench [rounds]
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/blake3.h"
#include "bench_support/rounds.h"
#include "platform/file_system.h"
#include "platform/file_view.h"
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
constexpr std::uint64_t kWideFileSize = 1024 * kMiB;
constexpr std::uint64_t kMemorySize = 1024 * kMiB;
// Rounds that start at a load average of at most this are reported on their own as well.
constexpr double kQuietLoad = 8;
constexpr std::size_t kHashStretch = 1024 * 1024;
// The read() row's buffer: b3sum's, small enough to stay in the processor's cache.
constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::uint64_t kRssBudget = 8 * kDefaultPartSize + 16 * kMiB;
constexpr std::uint64_t kPartSize = kDefaultPartSize;
constexpr char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double mib_per_s(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / static_cast<double>(kMiB) / seconds;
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

// The project's BLAKE3 over a whole file mapped into memory, on `threads` threads: each takes
// the next stretch of the view and hashes it; the hasher then takes the stretches in order. The
// digest, or nothing when the file cannot be mapped.
std::optional<std::string> project_blake3_mapped(const std::filesystem::path& path, std::size_t threads) {
  auto opened = platform::File::open(path, platform::OpenOptions::for_read());
  if (!opened) return std::nullopt;
  auto view = platform::FileView::map(*opened);
  if (!view) return std::nullopt;
  const std::span<const std::uint8_t> bytes = view->bytes();
  if (threads <= 1) {
    Blake3Hasher hasher;
    hasher.update(bytes);
    return hasher.finalize_hex();
  }
  const std::size_t count = (bytes.size() + kHashStretch - 1) / kHashStretch;
  const Blake3Hasher plain_mode;
  std::vector<std::optional<Blake3Stretch>> stretches(count);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t k = next++; k < count; k = next++) {
      const std::size_t offset = k * kHashStretch;
      Blake3Stretch stretch(plain_mode, bytes.subspan(offset, std::min(kHashStretch, bytes.size() - offset)),
                            offset);
      for (std::size_t p = 0; p < stretch.piece_count(); ++p) stretch.hash_piece(p);
      stretches[k].emplace(std::move(stretch));
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& thread : pool) thread.join();
  Blake3Hasher hasher;
  for (const auto& stretch : stretches) {
    if (!hasher.update(*stretch)) return std::nullopt;
  }
  return hasher.finalize_hex();
}

// The project's BLAKE3 over a whole file read with read() into one small buffer, one thread.
std::optional<std::string> project_blake3_read(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::OpenOptions::for_read());
  if (!file) return std::nullopt;
  std::vector<char> buffer(kReadBuffer);
  Blake3Hasher hasher;
  while (true) {
    auto n = file->read(buffer);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    hasher.update(std::string_view(buffer.data(), *n));
  }
  return hasher.finalize_hex();
}

// Everything a child writes to its standard output, until it closes it.
std::string read_output(platform::ChildProcess& child) {
  std::string output;
  char buffer[256];
  while (true) {
    auto n = child.stdout_pipe().read(buffer);
    if (!n || *n == 0) break;
    output.append(buffer, *n);
  }
  return output;
}

struct B3sumRun {
  std::string digest;
  double user_seconds = 0;  // its processor time in user mode
};

// b3sum over a file, mapping it (its default) or reading it (`read`: --no-mmap, one thread); its
// digest, or nothing when it failed.
std::optional<B3sumRun> b3sum_file(const std::filesystem::path& path, std::optional<unsigned> threads,
                                   bool read = false) {
  platform::ProcessOptions options;
  options.program = "/usr/bin/b3sum";
  if (threads) options.args = {"--num-threads", std::to_string(*threads)};
  if (read) options.args.push_back("--no-mmap");
  options.args.push_back("--no-names");
  options.args.push_back(path.string());
  options.stdout_mode = platform::StdioMode::pipe;
  auto child = platform::spawn_process(options);
  if (!child) return std::nullopt;
  std::string output = read_output(*child);
  auto status = child->wait();
  if (!status || !status->success() || !child->cpu_times()) return std::nullopt;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return B3sumRun{output, std::chrono::duration<double>(child->cpu_times()->user).count()};
}

constexpr char kObjectKey[] = "bench/input.bin";

// The calling thread's processor time and run-queue time so far, in nanoseconds, and the number
// of times it was given a processor (/proc/thread-self/schedstat); zeros when unknown.
struct SchedTimes {
  std::uint64_t run = 0;
  std::uint64_t queued = 0;
  std::uint64_t slices = 0;
};
SchedTimes thread_sched_times() {
  SchedTimes times;
  std::ifstream stat("/proc/thread-self/schedstat");
  stat >> times.run >> times.queued >> times.slices;
  return times;
}

// The processor and run-queue time of this process's threads but the calling one, summed, and
// their count: in the bench's own process, the fake store's threads.
SchedTimes other_threads_sched_times(int* threads) {
  SchedTimes sum;
  *threads = 0;
  const std::string self = std::to_string(platform::current_process_id());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (entry.path().filename() == self) continue;
    std::ifstream stat(entry.path() / "schedstat");
    SchedTimes times;
    if (stat >> times.run >> times.queued >> times.slices) {
      ++*threads;
      sum.run += times.run;
      sum.queued += times.queued;
      sum.slices += times.slices;
    }
  }
  return sum;
}

const char* stage_name(UploadThreadAccount::Stage stage) {
  switch (stage) {
    case UploadThreadAccount::Stage::sending:
      return "sending";
    case UploadThreadAccount::Stage::preparing:
      return "preparing";
    case UploadThreadAccount::Stage::saving:
      return "saving";
  }
  return "unknown";
}

// The child: one upload, then "<wall MiB/s> <cpu MiB/s> <peak RSS bytes>" or "error <text>", then
// one line per thread of the upload: "thread <stage> <span> <run> <queued> <slices> <first part>
// <input> <buffer> <answer>", in nanoseconds but the count of slices.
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
  std::mutex accounts_mutex;
  std::vector<std::string> accounts;
  SchedTimes sender_before;
  plan.observe_threads = [&](const UploadThreadAccount& account) {
    SchedTimes times = thread_sched_times();
    if (account.stage == UploadThreadAccount::Stage::sending) {
      times.run -= std::min(times.run, sender_before.run);
      times.queued -= std::min(times.queued, sender_before.queued);
      times.slices -= std::min(times.slices, sender_before.slices);
    }
    char line[256];
    std::snprintf(line, sizeof line, "thread %s %lld %llu %llu %llu %lld %lld %lld %lld\n",
                  stage_name(account.stage), static_cast<long long>(account.span.count()),
                  static_cast<unsigned long long>(times.run), static_cast<unsigned long long>(times.queued),
                  static_cast<unsigned long long>(times.slices),
                  static_cast<long long>(account.waited_for_first_part.count()),
                  static_cast<long long>(account.waited_for_input.count()),
                  static_cast<long long>(account.waited_for_buffer.count()),
                  static_cast<long long>(account.waited_for_answer.count()));
    const std::lock_guard lock(accounts_mutex);
    accounts.emplace_back(line);
  };
  // cvcli asks the upload-session service for a session before the upload starts, so the HTTP
  // library is loaded by then: one request on a client of its own (the upload's client still
  // opens its own connection) keeps that loading out of the upload's time.
  (void)client_for(testkit::FakeCosOptions{}, port, kObjectKey)
      ->send_bytes("GET", "bench/before-the-upload", {}, {}, std::nullopt, {});
  sender_before = thread_sched_times();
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
  for (const auto& line : accounts) std::fputs(line.c_str(), stdout);
  return 0;
}

// The upload's threads of one stage, summed over the threads (nanoseconds).
struct StageTimes {
  int threads = 0;
  double span = 0, run = 0, queued = 0, slices = 0, first = 0, input = 0, buffer = 0, answer = 0;
  // `part` as a share of the span, in percent.
  double percent(double StageTimes::*part) const { return span > 0 ? 100.0 * this->*part / span : 0; }
  double asleep() const { return std::max(0.0, span - run - queued); }
  // The mean wait on the run queue before each time on a processor, in microseconds.
  double queued_per_slice_us() const { return slices > 0 ? queued / slices / 1e3 : 0; }
};
constexpr int kStages = 3;  // UploadThreadAccount::Stage, in order; then the store's threads

class Bench {
 public:
  Bench() {
    write_input(input_, kFileSize);
    write_input(wide_input_, kWideFileSize);
    // The in-memory bytes: those of the 1 GiB file.
    const auto part = pseudo_random(kPartSize);
    memory_input_.reserve(kMemorySize);
    for (std::uint64_t filled = 0; filled < kMemorySize; filled += kPartSize) {
      memory_input_.insert(memory_input_.end(), part.begin(), part.end());
    }
    testkit::FakeCosOptions cos_options;
    cos_options.keep_bodies = false;
    cos_ = testkit::FakeCos::start(cos_options);
    if (cos_) client_ = client_for(cos_options, cos_->port(), kObjectKey);
  }

  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  bool ready() const { return cos_ != nullptr; }

  // Each digest once, to check the project's against b3sum's.
  std::string check_digests() {
    const auto reference = b3sum_file(input_, std::nullopt);
    const auto read_reference = b3sum_file(input_, std::nullopt, true);
    const auto wide_reference = b3sum_file(wide_input_, std::nullopt);
    if (!reference || !read_reference || !wide_reference) return "b3sum failed";
    if (read_reference->digest != reference->digest) return "b3sum's digests of the 512 MiB file differ";
    if (project_blake3_read(input_) != reference->digest)
      return "the project's digest of the 512 MiB file read with read() differs";
    if (project_blake3_mapped(input_, 1) != reference->digest)
      return "the project's digest of the 512 MiB file mapped differs";
    if (project_blake3_mapped(wide_input_, threads()) != wide_reference->digest)
      return "the project's digest of the 1 GiB file on threads differs";
    const auto buffer = pseudo_random(kPartSize);
    Blake3Hasher in_memory;
    for (std::uint64_t done = 0; done < kFileSize; done += kPartSize) in_memory.update(buffer);
    if (in_memory.finalize_hex() != reference->digest) return "the project's digest in memory differs";
    if (blake3_hex(std::string_view(reinterpret_cast<const char*>(memory_input_.data()),
                                    memory_input_.size())) != wide_reference->digest)
      return "the project's digest of 1 GiB in memory differs";
    return {};
  }

  static unsigned threads() { return std::max(1u, std::thread::hardware_concurrency()); }

  // The project's BLAKE3 over 1 GiB in memory, one update.
  double blake3_hash_only() {
    const auto start = Clock::now();
    Blake3Hasher hasher;
    hasher.update(memory_input_);
    volatile auto sink = hasher.finalize()[0];
    (void)sink;
    return mib_per_s(kMemorySize, seconds_since(start));
  }
  // b3sum --num-threads 1 over the same bytes in the 1 GiB file: its user time.
  double blake3_hash_only_b3sum() {
    const auto run = b3sum_file(wide_input_, 1u);
    return run && run->user_seconds > 0 ? mib_per_s(kMemorySize, run->user_seconds) : 0;
  }

  double blake3_read_project() {
    const auto start = Clock::now();
    if (!project_blake3_read(input_)) return 0;
    return mib_per_s(kFileSize, seconds_since(start));
  }
  double blake3_read_b3sum() {
    const auto start = Clock::now();
    if (!b3sum_file(input_, std::nullopt, true)) return 0;
    return mib_per_s(kFileSize, seconds_since(start));
  }

  double blake3_mapped_project(bool wide) {
    const auto start = Clock::now();
    if (!project_blake3_mapped(wide ? wide_input_ : input_, wide ? threads() : 1)) return 0;
    return mib_per_s(wide ? kWideFileSize : kFileSize, seconds_since(start));
  }
  double blake3_mapped_b3sum(bool wide) {
    const auto start = Clock::now();
    if (!b3sum_file(wide ? wide_input_ : input_, wide ? std::nullopt : std::optional<unsigned>(1))) return 0;
    return mib_per_s(wide ? kWideFileSize : kFileSize, seconds_since(start));
  }

  // The project's BLAKE3 over 512 MiB in memory (8 MiB buffer, hashed again and again): the
  // hashing speed the pipeline's own passes have.
  double blake3_memory() {
    const auto buffer = pseudo_random(kPartSize);
    const auto start = Clock::now();
    Blake3Hasher hasher;
    for (std::uint64_t done = 0; done < kFileSize; done += kPartSize) hasher.update(buffer);
    volatile auto sink = hasher.finalize()[0];
    (void)sink;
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
    StageTimes stages[kStages + 1];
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
    int store_threads = 0;
    const SchedTimes store_before = other_threads_sched_times(&store_threads);
    const auto started = Clock::now();
    auto child = platform::spawn_process(options);
    if (!child) {
      run.error = child.error().message();
      return run;
    }
    const std::string output = read_output(*child);
    (void)child->wait();
    // The fake store's threads over the child's life, together.
    const SchedTimes store_after = other_threads_sched_times(&store_threads);
    StageTimes& store = run.stages[kStages];
    store.threads = store_threads;
    store.span = seconds_since(started) * 1e9;
    store.run = static_cast<double>(store_after.run - std::min(store_after.run, store_before.run));
    store.queued =
        static_cast<double>(store_after.queued - std::min(store_after.queued, store_before.queued));
    store.slices =
        static_cast<double>(store_after.slices - std::min(store_after.slices, store_before.slices));
    unsigned long long peak = 0;
    if (std::sscanf(output.c_str(), "%lf %lf %llu", &run.wall, &run.cpu, &peak) != 3) {
      run.error = "upload child: " + output;
    }
    run.peak = peak;
    for (std::size_t at = output.find("\nthread "); at != std::string::npos;
         at = output.find("\nthread ", at + 1)) {
      char stage[16] = {};
      double span = 0, ran = 0, queued = 0, slices = 0, first = 0, input = 0, buffer = 0, answer = 0;
      if (std::sscanf(output.c_str() + at + 1, "thread %15s %lf %lf %lf %lf %lf %lf %lf %lf", stage, &span,
                      &ran, &queued, &slices, &first, &input, &buffer, &answer) != 9)
        continue;
      for (int k = 0; k < kStages; ++k) {
        if (std::string(stage) != stage_name(static_cast<UploadThreadAccount::Stage>(k))) continue;
        StageTimes& times = run.stages[k];
        ++times.threads;
        times.span += span;
        times.run += ran;
        times.queued += queued;
        times.slices += slices;
        times.first += first;
        times.input += input;
        times.buffer += buffer;
        times.answer += answer;
      }
    }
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
  // `size` bytes of one pseudo-random part repeated.
  static void write_input(const std::filesystem::path& path, std::uint64_t size) {
    const auto part = pseudo_random(kPartSize);
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t written = 0; written < size; written += kPartSize) {
      out.write(reinterpret_cast<const char*>(part.data()), static_cast<std::streamsize>(kPartSize));
    }
  }

  platform::testing::TempFolder temp_;
  std::filesystem::path input_ = temp_ / "input.bin";
  std::filesystem::path wide_input_ = temp_ / "wide.bin";
  std::vector<std::uint8_t> memory_input_;
  std::unique_ptr<testkit::FakeCos> cos_;
  std::unique_ptr<CosClient> client_;
};

// Runs `subject` and `reference` one after the other, which first alternating by round.
void interleaved(int round, const std::function<void()>& subject, const std::function<void()>& reference) {
  if (round % 2 == 0) {
    subject();
    reference();
  } else {
    reference();
    subject();
  }
}

// One round's figures (MiB/s unless said otherwise).
struct Round {
  double load = -1;  // the 1 minute load average at the round's start
  double hash_only = 0, hash_only_ref = 0, read = 0, read_ref = 0;
  double narrow = 0, narrow_ref = 0, wide = 0, wide_ref = 0;
  double memory = 0, aead = 0, limit = 0;
  double wall = 0, cpu = 0, peak_mib = 0, put = 0;
  StageTimes stages[kStages + 1];
};

// "run 31% queued 4% asleep 65% | input 5% buffer 0% answer 80%" of one stage.
std::string stage_text(const StageTimes& t) {
  char text[200];
  std::snprintf(
      text, sizeof text,
      "run %.0f%% queued %.0f%% (%.0f us a slice) asleep %.0f%% | first part %.0f%% input %.0f%% buffer "
      "%.0f%% answer %.0f%%",
      t.percent(&StageTimes::run), t.percent(&StageTimes::queued), t.queued_per_slice_us(),
      t.span > 0 ? 100.0 * t.asleep() / t.span : 0, t.percent(&StageTimes::first),
      t.percent(&StageTimes::input), t.percent(&StageTimes::buffer), t.percent(&StageTimes::answer));
  return text;
}

// The table of the rounds given: values are medians, ratios min/median/max.
void report(const std::vector<Round>& rounds) {
  const auto column = [&](double Round::*field) {
    std::vector<double> values;
    for (const auto& r : rounds) values.push_back(r.*field);
    return values;
  };
  const auto ratios = [&](const std::function<double(const Round&)>& of) {
    std::vector<double> values;
    for (const auto& r : rounds) values.push_back(of(r));
    return values;
  };
  const auto median = [](const std::vector<double>& values) { return bench::percentile(values, 0.5); };
  const auto ratio = [](double value, double reference) { return reference > 0 ? value / reference : 0; };
  const double rss_budget = static_cast<double>(kRssBudget) / static_cast<double>(kMiB);
  std::printf("%-42s %9s   %-38s %9s  %-17s %s\n", "row", "value", "reference", "value", "ratio", "target");
  const auto line = [&](const std::string& row, double value, const std::string& reference, double ref,
                        const std::vector<double>& spread, const char* target) {
    std::printf("%-42s %9.1f   %-38s %9.1f  %-17s %s\n", row.c_str(), value, reference.c_str(), ref,
                bench::spread_text(bench::spread_of(spread)).c_str(), target);
  };
  const std::string threads = std::to_string(Bench::threads());
  line("blake3, hash only, 1 thread, 1 GiB (MiB/s)", median(column(&Round::hash_only)),
       "b3sum --num-threads 1, user time (MiB/s)", median(column(&Round::hash_only_ref)),
       ratios([&](const Round& r) { return ratio(r.hash_only, r.hash_only_ref); }), ">= 0.95");
  line("blake3, read(), 1 thread, 512 MiB (MiB/s)", median(column(&Round::read)), "b3sum --no-mmap (MiB/s)",
       median(column(&Round::read_ref)), ratios([&](const Round& r) { return ratio(r.read, r.read_ref); }),
       ">= 0.95");
  line("blake3, mapped, 1 thread, 512 MiB (MiB/s)", median(column(&Round::narrow)),
       "b3sum --num-threads 1 (MiB/s)", median(column(&Round::narrow_ref)),
       ratios([&](const Round& r) { return ratio(r.narrow, r.narrow_ref); }), ">= 0.95");
  line("blake3, mapped, " + threads + " threads, 1 GiB (MiB/s)", median(column(&Round::wide)),
       "b3sum, " + threads + " threads (MiB/s)", median(column(&Round::wide_ref)),
       ratios([&](const Round& r) { return ratio(r.wide, r.wide_ref); }), ">= 1.00");
  const double limit = median(column(&Round::limit));
  line("pipeline 512 MiB, wall clock (MiB/s)", median(column(&Round::wall)),
       "one-core limit of the primitives", limit,
       ratios([&](const Round& r) { return ratio(r.wall, r.limit); }), ">= 2.50");
  line("pipeline 512 MiB, CPU time (MiB/s)", median(column(&Round::cpu)), "one-core limit of the primitives",
       limit, ratios([&](const Round& r) { return ratio(r.cpu, r.limit); }), ">= 0.60");
  const auto cores = ratios([&](const Round& r) { return ratio(r.wall, r.cpu); });
  line("pipeline 512 MiB, cores used (CPU/wall)", median(cores), "one core", 1.0, cores, ">= 3.00");
  line("pipeline 512 MiB, peak RSS (MiB)", median(column(&Round::peak_mib)), "8 x part size + 16 MiB (MiB)",
       rss_budget, ratios([&](const Round& r) { return ratio(r.peak_mib, rss_budget); }), "<= 1.00");
  line("8 MiB part PUT on loopback (MiB/s)", median(column(&Round::put)), "one-core limit of the primitives",
       limit, ratios([&](const Round& r) { return ratio(r.put, r.limit); }), "");
  std::printf("the limit's inputs (medians, MiB/s): xchacha20-poly1305 %.1f, blake3 in memory %.1f\n",
              median(column(&Round::aead)), median(column(&Round::memory)));
  std::printf(
      "pipeline threads, shares of each stage's span (medians; the store's threads together, over the upload "
      "child's life):\n");
  std::printf("  %-10s %7s %8s %6s %7s %9s %7s %7s %7s %7s %7s\n", "stage", "threads", "span ms", "run",
              "queued", "us/slice", "asleep", "first", "input", "buffer", "answer");
  for (int k = 0; k <= kStages; ++k) {
    const auto share = [&](const std::function<double(const StageTimes&)>& of) {
      return median(ratios([&](const Round& r) { return of(r.stages[k]); }));
    };
    const auto percent = [&](double StageTimes::*part) {
      return share([part](const StageTimes& t) { return t.percent(part); });
    };
    std::printf("  %-10s %7.0f %8.1f %5.0f%% %6.0f%% %9.0f %6.0f%% %6.0f%% %6.0f%% %6.0f%% %6.0f%%\n",
                k < kStages ? stage_name(static_cast<UploadThreadAccount::Stage>(k)) : "store",
                share([](const StageTimes& t) { return t.threads; }),
                // The store's span is the child's life, its shares those of its threads together.
                share([k](const StageTimes& t) {
                  return t.threads > 0 ? t.span / (k < kStages ? t.threads : 1) / 1e6 : 0;
                }),
                percent(&StageTimes::run), percent(&StageTimes::queued),
                share([](const StageTimes& t) { return t.queued_per_slice_us(); }),
                share([](const StageTimes& t) { return t.span > 0 ? 100.0 * t.asleep() / t.span : 0; }),
                percent(&StageTimes::first), percent(&StageTimes::input), percent(&StageTimes::buffer),
                percent(&StageTimes::answer));
  }
}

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
  if (const std::string wrong = bench.check_digests(); !wrong.empty()) {
    std::fprintf(stderr, "%s\n", wrong.c_str());
    return 1;
  }
  bench::print_load("at start");
  std::vector<Round> all;
  for (int index = 0; index < rounds; ++index) {
    Round r;
    r.load = bench::load_one_minute();
    interleaved(
        index, [&] { r.hash_only = bench.blake3_hash_only(); },
        [&] { r.hash_only_ref = bench.blake3_hash_only_b3sum(); });
    interleaved(
        index, [&] { r.read = bench.blake3_read_project(); },
        [&] { r.read_ref = bench.blake3_read_b3sum(); });
    interleaved(
        index, [&] { r.narrow = bench.blake3_mapped_project(false); },
        [&] { r.narrow_ref = bench.blake3_mapped_b3sum(false); });
    interleaved(
        index, [&] { r.wide = bench.blake3_mapped_project(true); },
        [&] { r.wide_ref = bench.blake3_mapped_b3sum(true); });
    // The limit of the round, measured next to the pipeline.
    Bench::PipelineRun run;
    interleaved(
        index, [&] { run = bench.pipeline(); },
        [&] {
          r.memory = bench.blake3_memory();
          r.aead = bench.aead();
        });
    if (!run.error.empty()) {
      std::fprintf(stderr, "pipeline failed: %s\n", run.error.c_str());
      return 1;
    }
    const double best_blake3 = std::max(r.memory, r.narrow_ref);
    r.limit = 1.0 / (1.0 / r.aead + 4.0 / best_blake3);
    r.wall = run.wall;
    r.cpu = run.cpu;
    r.peak_mib = static_cast<double>(run.peak) / static_cast<double>(kMiB);
    r.put = bench.part_put();
    std::copy(std::begin(run.stages), std::end(run.stages), std::begin(r.stages));
    std::fprintf(
        stderr,
        "round %d, load %.2f: blake3 hash only %.0f (b3sum user time %.0f), read() %.0f (b3sum --no-mmap "
        "%.0f), mapped %.0f (b3sum %.0f), %u threads %.0f (b3sum %.0f); 8 MiB in memory %.0f, aead %.0f, "
        "limit %.0f; pipeline "
        "wall %.0f cpu %.0f MiB/s (%.2f cores, %.2f x limit), peak %.1f MiB; part PUT %.0f MiB/s\n"
        "  sending: %s\n  preparing (%d): %s\n  saving: %s\n  store's %d threads together: run %.0f%% queued "
        "%.0f%% (%.0f "
        "us a slice) of the child's life\n",
        index + 1, r.load, r.hash_only, r.hash_only_ref, r.read, r.read_ref, r.narrow, r.narrow_ref,
        Bench::threads(), r.wide, r.wide_ref, r.memory, r.aead, r.limit, r.wall, r.cpu,
        r.cpu > 0 ? r.wall / r.cpu : 0, r.limit > 0 ? r.wall / r.limit : 0, r.peak_mib, r.put,
        stage_text(r.stages[0]).c_str(), r.stages[1].threads, stage_text(r.stages[1]).c_str(),
        stage_text(r.stages[2]).c_str(), r.stages[kStages].threads,
        r.stages[kStages].percent(&StageTimes::run), r.stages[kStages].percent(&StageTimes::queued),
        r.stages[kStages].queued_per_slice_us());
    all.push_back(r);
  }
  bench::print_load("at end");
  std::printf("%d rounds; values are medians, ratios min/median/max over the rounds; BLAKE3 backend: %s\n",
              rounds, blake3_backend_name(blake3_best_backend()));
  report(all);
  std::vector<Round> quiet;
  for (const auto& r : all) {
    if (r.load >= 0 && r.load <= kQuietLoad) quiet.push_back(r);
  }
  if (quiet.empty()) {
    std::printf("\nno round started at a load average of at most %.0f\n", kQuietLoad);
  } else {
    std::printf("\nthe %zu rounds that started at a load average of at most %.0f:\n", quiet.size(),
                kQuietLoad);
    report(quiet);
  }
  return 0;
}

}  // namespace
}  // namespace corvane::uploader

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--upload-child") {
    return corvane::uploader::upload_child(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4]);
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  return corvane::uploader::run(rounds);
}
