// AddFilePart + ComposeMessage of a 20 MiB attachment against Base64Encode of the same bytes.
// Goals: composing takes at most 2x the time of the plain encode, and the heap at its peak holds
// at most 4x the attachment. Heap figures count every live operator-new block at its usable
// size (so allocator rounding is included); peak RSS is the kernel's high-water mark, reset
// before each run.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>

#include "codec/maildate.h"
#include "codec/transfer.h"
#include "mime/mimemess.h"

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void Track(void* p) {
  if (p == nullptr) return;
  const long long now = g_live += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void Untrack(void* p) {
  if (p != nullptr) g_live -= static_cast<long long>(malloc_usable_size(p));
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  Track(p);
  return p;
}
void operator delete(void* p) noexcept {
  Untrack(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Untrack(p);
  std::free(p);
}

namespace {

constexpr std::size_t kAttachment = 20u << 20;  // 20 MiB

const std::string& AttachmentPath() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() /
                     ("qvx-compose-bench-" + std::to_string(::getpid()) + ".bin"))
                        .string();
    std::mt19937_64 random(42);
    std::string bytes(kAttachment, '\0');
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(&bytes[i], &v, 8);
    }
    std::ofstream(p, std::ios::binary) << bytes;
    std::atexit([] { std::remove(AttachmentPath().c_str()); });
    return p;
  }();
  return path;
}

long ProcStatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

void ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// cold: freed memory goes back to the system first, as in a fresh process, so the run pays
// for touching its pages and the RSS peak is its own; warm: the allocator's free lists are
// reused (RSS figures are then meaningless).
struct MemoryProbe {
  long long heapBase = g_live.load();
  long rssBase = ProcStatusKb("VmRSS");
  explicit MemoryProbe(bool cold) {
    if (cold) malloc_trim(0);
    ResetPeakRss();
    g_peak = g_live.load();
    heapBase = g_live.load();
    rssBase = ProcStatusKb("VmRSS");
  }
  void Report(benchmark::State& state) const {
    const double mib = 1024.0 * 1024.0;
    const double heapPeak = static_cast<double>(g_peak.load() - heapBase);
    const double rssPeak = static_cast<double>(ProcStatusKb("VmHWM") - rssBase) * 1024.0;
    state.counters["heap_peak_MiB"] = heapPeak / mib;
    state.counters["heap_peak_x"] = heapPeak / static_cast<double>(kAttachment);
    state.counters["rss_peak_MiB"] = rssPeak / mib;
    state.counters["rss_peak_x"] = rssPeak / static_cast<double>(kAttachment);
  }
};

void BM_Base64EncodeAlone(benchmark::State& state) {
  std::string bytes(kAttachment, '\0');
  std::ifstream(AttachmentPath(), std::ios::binary).read(bytes.data(), bytes.size());
  for (auto _ : state) {
    MemoryProbe probe(state.range(0) != 0);
    std::string encoded = qvx::Base64Encode(bytes);
    benchmark::DoNotOptimize(encoded.data());
    state.PauseTiming();
    probe.Report(state);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kAttachment);
}

std::unique_ptr<qvx::TMimeMess> NewTestMessage() {
  auto mess = std::make_unique<qvx::TMimeMess>();
  mess->Header().From = "tester@example.org";
  mess->Header().ToList.Add("rcpt@example.org");
  mess->Header().Date = qvx::EncodeDateTime(2024, 1, 7, 9, 5, 3);
  qvx::TMimePart& root = mess->AddMultipart("mixed", nullptr);
  qvx::TMimePart& alternative = mess->AddMultipart("alternative", &root);
  mess->AddTextPart(qvx::TStringList{"body line"}, &alternative);
  return mess;
}

// The measured step: AddFilePart and ComposeMessage; freeing the message is not timed.
void BM_AddFilePartAndCompose(benchmark::State& state) {
  AttachmentPath();
  for (auto _ : state) {
    state.PauseTiming();
    auto mess = NewTestMessage();
    MemoryProbe probe(state.range(0) != 0);
    state.ResumeTiming();
    mess->AddFilePart(AttachmentPath(), &mess->MessagePart());
    mess->ComposeMessage();
    benchmark::DoNotOptimize(mess->Lines().Count());
    state.PauseTiming();
    probe.Report(state);
    state.counters["lines"] = static_cast<double>(mess->Lines().Count());
    mess.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kAttachment);
}

// The two halves on their own: encoding the attachment, and assembling the lines again.
void BM_AddFilePartOnly(benchmark::State& state) {
  AttachmentPath();
  for (auto _ : state) {
    state.PauseTiming();
    auto mess = NewTestMessage();
    state.ResumeTiming();
    mess->AddFilePart(AttachmentPath(), &mess->MessagePart());
    state.PauseTiming();
    mess.reset();
    state.ResumeTiming();
  }
}

void BM_ComposeOnly(benchmark::State& state) {
  auto mess = NewTestMessage();
  mess->AddFilePart(AttachmentPath(), &mess->MessagePart());
  for (auto _ : state) {
    mess->ComposeMessage();
    benchmark::DoNotOptimize(mess->Lines().Count());
  }
}

}  // namespace

BENCHMARK(BM_Base64EncodeAlone)
    ->ArgName("cold")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_AddFilePartAndCompose)
    ->ArgName("cold")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_AddFilePartOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ComposeOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
