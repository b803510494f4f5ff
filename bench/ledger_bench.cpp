// The clip ledger's two hot paths, each beside a baseline measured in the same run:
// - fingerprinting: `scan` of a folder of 200 clips against `sha1sum` over the same first MiB of
//   each file (one process, 200 files already cut to their first MiB);
// - `workflow_inventory` of 1,000 clips with 10 moments each (the clip list request) against
//   one `save` of the same ledger (what any change costs), with the peak heap of one call.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>

#include "core/heap.h"
#include "core/json.h"
#include "core/process.h"
#include "director/candidates.h"
#include "library/library.h"

// Heap accounting for the peak-memory figure: every allocation of the process goes through here.
// It is switched on only around the one call that measures the peak: two atomic updates per
// allocation cost about a sixth of the inventory's own time, which the timed calls must not carry.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<long long> g_heap_now{0};
std::atomic<long long> g_heap_peak{0};

void* counted_alloc(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (!g_counting.load(std::memory_order_relaxed)) return p;
  long long now = g_heap_now += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void counted_free(void* p) {
  if (!p) return;
  if (g_counting.load(std::memory_order_relaxed))
    g_heap_now -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

namespace fs = std::filesystem;
using rvn::Json;
using rvn::library::Library;

constexpr int SCAN_CLIPS = 200;
constexpr size_t MIB = 1048576;

fs::path bench_root() {
  static fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("rvn-ledger-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("rvn-ledger-bench-" + std::to_string(::getpid())),
                     ec);
    });
    return p;
  }();
  return root;
}

void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// 200 clips of 1.25 MiB of random bytes, and beside them the first MiB of each for sha1sum.
struct ScanSet {
  fs::path clips = bench_root() / "scan_clips";
  fs::path heads = bench_root() / "scan_heads";
  std::vector<std::string> head_files;
  std::unique_ptr<Library> library;

  ScanSet() {
    fs::create_directories(clips);
    fs::create_directories(heads);
    std::mt19937_64 random(7);
    std::string bytes(MIB + MIB / 4, '\0');
    for (int i = 0; i < SCAN_CLIPS; ++i) {
      for (size_t k = 0; k + 8 <= bytes.size(); k += 8) {
        uint64_t v = random();
        std::memcpy(&bytes[k], &v, 8);
      }
      std::string name = "clip" + std::to_string(i);
      write_bytes(clips / (name + ".mp4"), bytes);
      write_bytes(heads / (name + ".bin"), bytes.substr(0, MIB));
      head_files.push_back((heads / (name + ".bin")).string());
    }
    library = std::make_unique<Library>(clips);
    library->scan();  // first registration (durations) is not what is measured
  }
};

ScanSet& scan_set() {
  static ScanSet set;
  return set;
}

double seconds_of_sha1sum(const ScanSet& set) {
  rvn::core::SpawnOptions options;
  options.executable = "sha1sum";
  options.arguments = set.head_files;
  auto t0 = std::chrono::steady_clock::now();
  auto result = rvn::core::run_process(options);
  auto t1 = std::chrono::steady_clock::now();
  if (!result.ok()) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

void scan_200_clips(benchmark::State& state) {
  ScanSet& set = scan_set();
  double best_scan = 1e9;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(set.library->scan());
    best_scan = std::min(
        best_scan, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(state.iterations() * SCAN_CLIPS * static_cast<int64_t>(MIB));
  // Baseline in the same run: the best of five sha1sum passes over the same bytes.
  double best_sha1sum = 1e9;
  for (int i = 0; i < 5; ++i) best_sha1sum = std::min(best_sha1sum, seconds_of_sha1sum(set));
  state.counters["sha1sum_MBps"] = SCAN_CLIPS * MIB / best_sha1sum / 1e6;
  state.counters["scan_speed_vs_sha1sum"] = best_sha1sum / best_scan;
}
BENCHMARK(scan_200_clips)
    ->Name("ledger/scan 200 clips (fingerprint + save)")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void sha1sum_200_heads(benchmark::State& state) {
  ScanSet& set = scan_set();
  for (auto _ : state) {
    if (seconds_of_sha1sum(set) < 0) state.SkipWithError("sha1sum failed");
  }
  state.SetBytesProcessed(state.iterations() * SCAN_CLIPS * static_cast<int64_t>(MIB));
}
BENCHMARK(sha1sum_200_heads)
    ->Name("ledger/baseline: sha1sum of the 200 first MiBs")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// 1,000 small clips, each with 10 saved moments: reviews seeded, a few accepted and pending uses.
constexpr int INVENTORY_CLIPS = 1000;
constexpr int MOMENTS = 10;

struct InventorySet {
  fs::path folder = bench_root() / "inventory_clips";
  std::unique_ptr<Library> library;

  InventorySet() {
    fs::create_directories(folder);
    Json clips = Json::object();
    for (int i = 0; i < INVENTORY_CLIPS; ++i) {
      fs::path file = folder / ("clip" + std::to_string(i) + ".mp4");
      write_bytes(file, std::string(4096, static_cast<char>('a' + i % 26)) + std::to_string(i));
      std::string id = rvn::library::fingerprint(file);
      Json segments = Json::array();
      Json history = Json::object();
      for (int m = 0; m < MOMENTS; ++m) {
        double kill = 3.0 + 4.0 * m;
        std::string sid = id + ":" + std::to_string(static_cast<int>(kill)) + ".00";
        const char* kind = m % 4 == 3 ? "knock" : "elim";
        Json evidence = {
            {"source", "xp_popup"}, {"text", "+100 XP ELIMINATED"}, {"banner_time", kill - 0.2}};
        segments.push_back({{"start", kill - 2.5},
                            {"kill", kill},
                            {"end", kill + 1.5},
                            {"kind", kind},
                            {"source", "xp_popup"},
                            {"confidence", 0.9},
                            {"evidence", evidence},
                            {"segment_id", sid}});
        Json uses = Json::array();
        if (m % 3 == 0) {
          uses.push_back({{"job_id", "job" + std::to_string(i)},
                          {"montage", "montage.mp4"},
                          {"style", "PRISTINE"},
                          {"status", m % 2 ? "pending" : "accepted"},
                          {"rendered_at", "2025-01-31T12:34:56+00:00"},
                          {"output", "/home/user/Desktop/montage.mp4"}});
        }
        history[sid] = {{"start", kill - 2.5},
                        {"kill", kill},
                        {"end", kill + 1.5},
                        {"kind", kind},
                        {"source", "xp_popup"},
                        {"confidence", 0.9},
                        {"evidence", evidence},
                        {"uses", uses},
                        {"review",
                         {{"status", "Available"},
                          {"reason", "Saved visual kill evidence."},
                          {"source", "xp_popup"},
                          {"confidence", 0.9},
                          {"kind", kind},
                          {"evidence", evidence}}}};
      }
      clips[id] = {{"id", id},
                   {"name", file.filename().string()},
                   {"path", file.string()},
                   {"added", "2025-01-31T12:34:56+00:00"},
                   {"duration", 42.0},
                   {"segments", segments},
                   {"used_in", Json::array({"montage.mp4"})},
                   {"segment_history", history},
                   {"external", false},
                   {"meta", {{"score", 0.6}, {"kind", "elim"}, {"hook", "clean"}, {"alive", 12}}}};
    }
    rvn::core::write_file_atomic(folder / "library.json",
                                 rvn::core::dump_pretty(Json{{"clips", clips}}));
    library = std::make_unique<Library>(folder);
  }
};

InventorySet& inventory_set() {
  static InventorySet set;
  return set;
}

// The peak heap of one call: what a listing holds at once (the answer and its working copies).
// Memory freed during the call was never counted as held, so only the growth is measured.
long long inventory_peak_heap(Library& library) {
  g_heap_now = 0;
  g_heap_peak = 0;
  g_counting = true;
  long long peak = 0;
  {
    Json inventory = library.workflow_inventory();
    benchmark::DoNotOptimize(inventory);
    peak = g_heap_peak.load();
  }
  g_counting = false;
  return peak;
}

void use_heap(bool service) {
  if (service) {
    rvn::core::tune_heap_for_service();
  } else {
    rvn::core::default_heap();
  }
}

// Argument 1: the service's heap settings (`tune_heap_for_service`); 0: the C library's defaults.
void workflow_inventory_1000x10(benchmark::State& state) {
  InventorySet& set = inventory_set();
  use_heap(state.range(0) != 0);
  for (auto _ : state) {
    Json inventory = set.library->workflow_inventory();
    benchmark::DoNotOptimize(inventory);
  }
  state.counters["peak_heap_MB"] = static_cast<double>(inventory_peak_heap(*set.library)) / 1e6;
  state.counters["ledger_MB"] =
      static_cast<double>(fs::file_size(set.folder / "library.json")) / 1e6;
}
BENCHMARK(workflow_inventory_1000x10)
    ->Name("ledger/workflow_inventory 1000 clips x 10 moments, service heap")
    ->ArgName("on")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The two halves of the listing (service heap), so a change can be credited to the right one: the
// listing of the folder with the copy of every entry out of the ledger, and the candidates built
// from the copies.
void inventory_scan_1000x10(benchmark::State& state) {
  InventorySet& set = inventory_set();
  use_heap(true);
  for (auto _ : state) {
    std::vector<Json> entries = set.library->scan();
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(inventory_scan_1000x10)
    ->Name("ledger/workflow_inventory part: scan and copy the entries")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void inventory_candidates_1000x10(benchmark::State& state) {
  InventorySet& set = inventory_set();
  use_heap(true);
  const std::vector<Json> entries = set.library->scan();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Json> copy = entries;
    state.ResumeTiming();
    Json inventory = rvn::director::inventory(std::move(copy));
    benchmark::DoNotOptimize(inventory);
  }
}
BENCHMARK(inventory_candidates_1000x10)
    ->Name("ledger/workflow_inventory part: candidates and the answer")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void save_1000x10(benchmark::State& state) {
  InventorySet& set = inventory_set();
  use_heap(state.range(0) != 0);
  for (auto _ : state) set.library->save();
}
BENCHMARK(save_1000x10)
    ->Name("ledger/baseline: one save of the same ledger, service heap")
    ->ArgName("on")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
