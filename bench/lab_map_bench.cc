// Clean-generated configuration at scale: N fragments of 20 keys validated
// into a collector, merged onto a 2,000-device base and written as both
// artifacts. Pairs of fragments share a device, so the overlay meets equal
// values, new keys and one conflicting leaf per fragment; conflict warnings
// are filtered by level so that the figures measure the work, not the screen.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/value/value.h"
#include "purgo/lab_map.h"

namespace {

using korvo::Value;
namespace lab_map = korvo::purgo::lab_map;

constexpr int kBaseDevices = 2000;
constexpr int kKeys = 20;

std::string device_name(int i) { return "R" + std::to_string(i % kBaseDevices); }

Value make_base() {
  Value devices = Value::dict();
  for (int d = 0; d < kBaseDevices; ++d) {
    Value dev = Value::dict();
    for (int k = 0; k < kKeys; ++k) dev.set("k" + std::to_string(k), "base-" + std::to_string(k));
    devices.set(device_name(d), dev);
  }
  return Value::dict({{"testbed", Value::dict({{"name", "bench"}})}, {"devices", devices}});
}

// 15 keys equal to the base, 4 new keys (equal again for the second fragment
// on the same device) and 1 conflicting leaf.
std::vector<Value> make_fragments(int n) {
  std::vector<Value> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    Value dev = Value::dict();
    for (int k = 0; k < 15; ++k) dev.set("k" + std::to_string(k), "base-" + std::to_string(k));
    for (int k = 15; k < 19; ++k) dev.set("n" + std::to_string(k), k);
    dev.set("k19", "frag-" + std::to_string(i));
    out.push_back(Value::dict({{"devices", Value::dict({{device_name(i / 2), dev}})}}));
  }
  return out;
}

Value source_of(int i) {
  return Value::dict({{"device", device_name(i / 2)},
                      {"cleaner", "BenchCleaner"},
                      {"taskid", Value()},
                      {"pid", 1000 + i}});
}

korvo::log::Logger& quiet_logger() {
  auto& l = korvo::log::get_logger("korvo.bench.lab_map");
  l.set_level(korvo::log::CRITICAL);
  return l;
}

std::string g_dir;

void fill(lab_map::LabMapCollector& c, const std::vector<Value>& fragments) {
  for (std::size_t i = 0; i < fragments.size(); ++i)
    c.add(fragments[i], source_of(static_cast<int>(i)));
}

void BM_Collect(benchmark::State& state) {
  const auto fragments = make_fragments(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    lab_map::LabMapCollector c;
    fill(c, fragments);
    benchmark::DoNotOptimize(c.size());
  }
  state.SetComplexityN(state.range(0));
}

void BM_Merge(benchmark::State& state) {
  const Value base = make_base();
  lab_map::LabMapCollector c;
  fill(c, make_fragments(static_cast<int>(state.range(0))));
  auto& lg = quiet_logger();
  for (auto _ : state) benchmark::DoNotOptimize(lab_map::merge_lab_map(base, c, lg));
  state.SetComplexityN(state.range(0));
}

void BM_WriteGenerated(benchmark::State& state) {
  lab_map::LabMapCollector c;
  fill(c, make_fragments(static_cast<int>(state.range(0))));
  const std::string path = g_dir + "/g.yaml";
  for (auto _ : state) lab_map::write_generated_lab_map(c, path);
  state.SetComplexityN(state.range(0));
}

// The whole publication: collect, write generated, merge, write merged.
void BM_Publish(benchmark::State& state) {
  const Value base = make_base();
  const auto fragments = make_fragments(static_cast<int>(state.range(0)));
  auto& lg = quiet_logger();
  const auto [generated, merged] = lab_map::generated_testbed_artifact_paths(g_dir);
  for (auto _ : state) {
    lab_map::LabMapCollector c;
    fill(c, fragments);
    lab_map::write_generated_lab_map(c, generated);
    lab_map::write_merged_lab_map(lab_map::merge_lab_map(base, c, lg), merged);
  }
  state.SetComplexityN(state.range(0));
}

#define SIZES ->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Collect) SIZES->Complexity(benchmark::oN);
BENCHMARK(BM_Merge) SIZES->Complexity(benchmark::oN);
BENCHMARK(BM_WriteGenerated) SIZES->Complexity(benchmark::oN);
BENCHMARK(BM_Publish) SIZES->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lab_map_bench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = tmpl;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_dir);
  return 0;
}
