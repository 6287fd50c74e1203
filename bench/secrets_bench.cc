// Masking texts of 10 MB, each built to defeat a masking that searches again
// for every part of it: a chain of assignments, URLs without a user part,
// quotes that never close, keys and options without end, brackets nested
// without end, and an ordinary log text. The time per byte should be about
// the same for every shape.
#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace

BENCHMARK_MAIN();
