#!/usr/bin/env bash
# What a clean run costs beside the bare cost of its processes:
#   bench/clean_bench.sh [BUILD_DIR] [DEVICES] [ROUNDS]   (build, 200, 5)
# Runs `korvo clean` with a cleaner that does nothing on a testbed of DEVICES
# simulated devices and on one of a single device (the fixed start-up), and
# forks DEVICES bare children that each send one message through a pipe
# (bench/fork_baseline.cc), once from a bare process and once from one that
# has loaded the same shared libraries as korvo (fork cost grows with the
# mappings a process holds). Each figure is the best of ROUNDS runs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
devices=${2:-200}
rounds=${3:-5}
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

now_ns() { date +%s%N; }

# best_korvo N: the best wall time (s) of `korvo clean` on N devices.
best_korvo() {
  local n=$1 r start end best=""
  for ((r = 0; r < rounds; r++)); do
    rm -rf "$work/runs" "$work/prefix"
    mkdir -p "$work/prefix"
    start=$(now_ns)
    if ! KORVO_PLUGIN_PATH="$build/plugins" KORVO_PREFIX="$work/prefix" TMPDIR="$work" \
      "$korvo" clean --testbed-file "$work/testbed_$n.yaml" --clean-file "$work/clean_$n.yaml" \
      --runinfo-dir "$work/runs" --no-mail --no-upload >"$work/out.txt" 2>&1; then
      echo "clean_bench: korvo clean on $n device(s) failed:" >&2
      tail -n 30 "$work/out.txt" >&2
      exit 1
    fi
    end=$(now_ns)
    best=$(awk -v a="$best" -v t="$((end - start))" \
      'BEGIN { t /= 1e9; print (a == "" || t < a) ? t : a }')
  done
  echo "$best"
}

testbed_and_clean "$devices"
testbed_and_clean 1

run_n=$(best_korvo "$devices")
run_1=$(best_korvo 1)
bare_n=$("$baseline" "$devices" "$rounds")
bare_1=$("$baseline" 1 "$rounds")
mapfile -t libraries < <(ldd "$korvo" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }')
libs_n=$("$baseline" "$devices" "$rounds" "${libraries[@]}")
libs_1=$("$baseline" 1 "$rounds" "${libraries[@]}")

awk -v n="$devices" -v rounds="$rounds" -v rn="$run_n" -v r1="$run_1" -v bn="$bare_n" \
  -v b1="$bare_1" -v ln="$libs_n" -v l1="$libs_1" -v nlibs="${#libraries[@]}" 'BEGIN {
  run_dev = (rn - r1) / (n - 1) * 1000
  bare_dev = (bn - b1) / (n - 1) * 1000
  libs_dev = (ln - l1) / (n - 1) * 1000
  ratio = bare_dev > 0 ? run_dev / bare_dev : 0
  libs_ratio = libs_dev > 0 ? run_dev / libs_dev : 0
  printf "clean benchmark: %d devices, cleaner that does nothing, best of %d rounds\n", n, rounds
  printf "  korvo clean, %d devices        %9.1f ms\n", n, rn * 1000
  printf "  korvo clean, 1 device          %9.1f ms   fixed start-up (target < 100 ms: %s)\n",
         r1 * 1000, r1 < 0.1 ? "met" : "missed"
  printf "  bare fork + pipe, %d children  %9.1f ms\n", n, bn * 1000
  printf "  %-31s%9.1f ms\n", "same, " nlibs " libraries loaded", ln * 1000
  printf "  per device: run                %9.3f ms\n", run_dev
  printf "  per device: bare               %9.3f ms\n", bare_dev
  printf "  per device: bare, libraries    %9.3f ms\n", libs_dev
  printf "  run / bare per device          %9.1f x   (target <= 2 x: %s)\n", ratio,
         ratio <= 2 ? "met" : "missed"
  printf "  run / bare with libraries      %9.1f x\n", libs_ratio
}'
