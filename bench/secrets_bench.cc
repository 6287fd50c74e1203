// Masking texts of 10 MB, each built to defeat a masking that searches again
// for every part of it: a chain of assignments, URLs without a user part,
// quotes that never close, keys and options without end, brackets nested
// without end, and an ordinary log text. The time per byte should be about
// the same for every shape. Then the cost of one log record as the log
// masks it, with 0, 10 and 2,000 secrets known by value (a testbed of 2,000
// devices, each with its own password): one pass whatever their number.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/secrets/secrets.h"

namespace {

constexpr std::size_t kSize = 10 << 20;

std::string repeated(const std::string& unit) {
  std::string out;
  out.reserve(kSize + unit.size());
  while (out.size() < kSize) out += unit;
  return out;
}

void mask(benchmark::State& state, const std::string& unit) {
  const std::string text = repeated(unit);
  for (auto _ : state) benchmark::DoNotOptimize(korvo::secrets::mask_command_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(mask, log_text,
                  "2026-12-18T01:47:21: %korvo.purgo.worker-INFO: Finished cleaning device 'R3' "
                  "using 'DemoCleaner' with --user a, {'os': 'x'}\n")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mask, assignments, "a=")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mask, urls, "h://")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mask, open_quotes, "password='a ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mask, glued_quotes, "x='a'")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mask, keys, "token: a ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mask, options, "--password a ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mask, brackets, "{\"auth\":[")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mask, one_word, "x")->Unit(benchmark::kMillisecond);

// A log record of a clean, masked with `state.range(0)` secrets known.
void log_record(benchmark::State& state) {
  korvo::secrets::forget_known();
  std::vector<std::string> known;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    known.push_back("Dev" + std::to_string(i) + "-pw-" + std::to_string(i * 7919 % 100003));
  korvo::secrets::remember(known);
  const std::string record =
      "2026-12-18T01:47:21: %korvo.purgo.worker-INFO: Finished cleaning device 'R3' using "
      "'DemoCleaner' with --user a, {'os': 'x', 'image': '/images/demo-os-18.0.bin'}";
  for (auto _ : state) benchmark::DoNotOptimize(korvo::secrets::mask_command_text(record));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
  korvo::secrets::forget_known();
}
BENCHMARK(log_record)->Arg(0)->Arg(10)->Arg(2000)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
