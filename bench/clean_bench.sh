#!/usr/bin/env bash
# What a clean run costs beside the bare cost of its processes:
#   bench/clean_bench.sh [BUILD_DIR] [DEVICES] [ROUNDS]   (build, 200, 9)
# Runs `korvo clean` with a cleaner that does nothing on a testbed of DEVICES
# simulated devices and on one of a single device (the fixed start-up), and
# forks DEVICES bare children that each send one message through a pipe
# (bench/fork_baseline.cc), once from a bare process and once from one that
# has loaded the same shared libraries as korvo (fork cost grows with the
# mappings a process holds), and times `korvo clean --help` (start-up). Each
# figure is the median of ROUNDS rounds, the ratios taken round by round. The
# target is set against the floor with the libraries loaded: that is what a
# fork of korvo cannot go below.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
devices=${2:-200}
rounds=${3:-9}
if ! [[ "$devices" =~ ^[0-9]+$ && "$devices" -ge 2 && "$rounds" =~ ^[0-9]+$ && "$rounds" -ge 1 ]]; then
  echo "usage: $0 [BUILD_DIR] [DEVICES >= 2] [ROUNDS >= 1]" >&2
  exit 2
fi

korvo="$build/bin/korvo"
if [ ! -x "$korvo" ] || [ ! -f "$build/plugins/examples/noop_cleaner.so" ]; then
  echo "clean_bench: $korvo or the noop cleaner plug-in is missing; run 'make build' first" >&2
  exit 2
fi

# The floor, built with the project (bench/CMakeLists.txt).
baseline="$build/bench/fork_baseline"
if [ ! -x "$baseline" ]; then
  echo "clean_bench: $baseline is missing; build the fork_baseline target (benchmarks on)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/clean_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# testbed_and_clean N: writes $work/testbed_N.yaml and $work/clean_N.yaml.
testbed_and_clean() {
  local n=$1 i names=""
  {
    printf 'testbed:\n  name: bench%s\ndevices:\n' "$n"
    for ((i = 1; i <= n; i++)); do printf '  D%s:\n    type: router\n' "$i"; done
  } >"$work/testbed_$n.yaml"
  for ((i = 1; i <= n; i++)); do names+="${names:+, }D$i"; done
  printf 'cleaners:\n  Noop:\n    class: examples.noop_cleaner.NoopCleaner\n    devices: [%s]\ndevices: {}\n' \
    "$names" >"$work/clean_$n.yaml"
}

# Times are taken in microseconds from the shell itself ($EPOCHREALTIME), which
# starts no process of its own between the two readings.

# korvo_once N: the wall time (s) of one `korvo clean` on N devices.
korvo_once() {
  local n=$1 start end
  rm -rf "$work/runs" "$work/prefix"
  mkdir -p "$work/prefix"
  start=${EPOCHREALTIME/[.,]/}
  if ! KORVO_PLUGIN_PATH="$build/plugins" KORVO_PREFIX="$work/prefix" TMPDIR="$work" \
    "$korvo" clean --testbed-file "$work/testbed_$n.yaml" --clean-file "$work/clean_$n.yaml" \
    --runinfo-dir "$work/runs" --no-mail --no-upload >"$work/out.txt" 2>&1; then
    echo "clean_bench: korvo clean on $n device(s) failed:" >&2
    tail -n 30 "$work/out.txt" >&2
    exit 1
  fi
  end=${EPOCHREALTIME/[.,]/}
  awk -v t="$((end - start))" 'BEGIN { print t / 1e6 }'
}

# help_once: the wall time (s) of `korvo clean --help`, the program's start-up.
help_once() {
  local start end
  start=${EPOCHREALTIME/[.,]/}
  "$korvo" clean --help >/dev/null 2>&1
  end=${EPOCHREALTIME/[.,]/}
  awk -v t="$((end - start))" 'BEGIN { print t / 1e6 }'
}

testbed_and_clean "$devices"
testbed_and_clean 1
mapfile -t libraries < <(ldd "$korvo" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }')

# The measures of one round are taken one after the other, so that a shared
# machine's drift hits the run and its floor alike; the ratio is taken per round
# and the median of the rounds is the figure to quote.
rows=()
for ((r = 0; r < rounds; r++)); do
  rows+=("$(korvo_once "$devices") $(korvo_once 1) $("$baseline" "$devices" 1) $("$baseline" 1 1) \
$("$baseline" "$devices" 1 "${libraries[@]}") $("$baseline" 1 1 "${libraries[@]}") $(help_once)")
done

printf '%s\n' "${rows[@]}" | awk -v n="$devices" -v rounds="$rounds" -v nlibs="${#libraries[@]}" '
function median(a, k,   i, j, t) {
  for (i = 2; i <= k; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
  return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
}
function sorted_range(a, k,   i, lo, hi) {
  lo = hi = a[1]
  for (i = 2; i <= k; i++) { if (a[i] < lo) lo = a[i]; if (a[i] > hi) hi = a[i] }
  return sprintf("%.1f-%.1f", lo, hi)
}
{
  k++
  rn[k] = $1; r1[k] = $2; bn[k] = $3; b1[k] = $4; ln[k] = $5; l1[k] = $6; help[k] = $7
  run_dev[k] = ($1 - $2) / (n - 1) * 1000
  bare_dev[k] = ($3 - $4) / (n - 1) * 1000
  libs_dev[k] = ($5 - $6) / (n - 1) * 1000
  ratio[k] = bare_dev[k] > 0 ? run_dev[k] / bare_dev[k] : 0
  libs_ratio[k] = libs_dev[k] > 0 ? run_dev[k] / libs_dev[k] : 0
}
END {
  range = sorted_range(ratio, k)
  lrange = sorted_range(libs_ratio, k)
  mratio = median(ratio, k)
  mlratio = median(libs_ratio, k)
  mhelp = median(help, k) * 1000
  printf "clean benchmark: %d devices, cleaner that does nothing, median of %d rounds\n", n, rounds
  printf "  korvo clean, %d devices        %9.1f ms\n", n, median(rn, k) * 1000
  printf "  korvo clean, 1 device          %9.1f ms   fixed start-up (target < 100 ms: %s)\n",
         median(r1, k) * 1000, median(r1, k) < 0.1 ? "met" : "missed"
  printf "  korvo clean --help             %9.1f ms   start-up (target < 20 ms: %s)\n",
         mhelp, mhelp < 20 ? "met" : "missed"
  printf "  bare fork + pipe, %d children  %9.1f ms\n", n, median(bn, k) * 1000
  printf "  %-31s%9.1f ms\n", "same, " nlibs " libraries loaded", median(ln, k) * 1000
  printf "  per device: run                %9.3f ms\n", median(run_dev, k)
  printf "  per device: bare               %9.3f ms\n", median(bare_dev, k)
  printf "  per device: bare, libraries    %9.3f ms\n", median(libs_dev, k)
  printf "  run / bare with libraries      %9.1f x   (rounds %s; target <= 1.5 x: %s)\n", mlratio,
         lrange, mlratio <= 1.5 ? "met" : "missed"
  printf "  run / bare per device          %9.1f x   (rounds %s; without our libraries, for reference)\n",
         mratio, range
}'
