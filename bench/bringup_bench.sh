#!/usr/bin/env bash
# What a whole bring-up run costs as the topology grows:
#   bench/bringup_bench.sh [BUILD_DIR] [DEVICES] [ROUNDS]   (build, 100, 3)
# Runs `korvo clean` with the demo orchestrator (every simulated device takes
# one second to boot) and a cleaner that does nothing, once on a topology of
# one logical device and once on one of DEVICES: launch, mapping, post-launch
# mini-clean, clean and teardown. The devices boot and are prepared in
# parallel, so the larger run should take little longer than the small one
# (target: run(DEVICES) / run(1) <= 1.5; one after the other it would be about
# DEVICES). Each figure is the best of ROUNDS runs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
devices=${2:-100}
rounds=${3:-3}
if ! [[ "$devices" =~ ^[0-9]+$ && "$devices" -ge 2 && "$rounds" =~ ^[0-9]+$ && "$rounds" -ge 1 ]]; then
  echo "usage: $0 [BUILD_DIR] [DEVICES >= 2] [ROUNDS >= 1]" >&2
  exit 2
fi
korvo="$build/bin/korvo"
for need in "$korvo" "$build/plugins/examples/demo_orchestrator.so" \
  "$build/plugins/examples/noop_cleaner.so"; do
  [ -e "$need" ] || { echo "bringup_bench: $need is missing; run 'make build' first" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bringup_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KORVO_PLUGIN_PATH="$build/plugins"
export PURGO_DEMO_STATE="$work/state"
# The runs keep their prefix (the bring-up's files) in the temporary folder too,
# so that the benchmark leaves nothing in the build folder.
export KORVO_PREFIX="$work/prefix"
mkdir -p "$KORVO_PREFIX"

# The logical testbed and the clean file of a topology of $1 devices.
make_inputs() {
  local n=$1 dir="$work/n$1" i
  mkdir -p "$dir/runs"
  {
    echo "testbed: {name: bench}"
    echo "devices:"
    for ((i = 1; i <= n; i++)); do echo "  D$i: {logical: true, os: demo, type: router}"; done
  } >"$dir/testbed.yaml"
  {
    echo "bringup:"
    echo "  examples.demo_orchestrator.DemoOrchestrator: {boot_seconds: 1}"
    echo "cleaners:"
    echo "  Noop:"
    echo "    class: examples.noop_cleaner.NoopCleaner"
    echo -n "    devices: ["
    for ((i = 1; i <= n; i++)); do echo -n "D$i"; [ "$i" -lt "$n" ] && echo -n ", "; done
    echo "]"
  } >"$dir/clean.yaml"
}

# Seconds of the best of $rounds runs on $1 devices.
best_run() {
  local n=$1 dir="$work/n$1" best="" r start end t
  for ((r = 0; r < rounds; r++)); do
    rm -rf "$dir/runs" && mkdir -p "$dir/runs"
    start=$(date +%s.%N)
    if ! "$korvo" clean --clean-file "$dir/clean.yaml" -logical_testbed_file "$dir/testbed.yaml" \
      --runinfo-dir "$dir/runs" --no-mail </dev/null >"$dir/out.txt" 2>&1; then
      echo "bringup_bench: the run on $n devices failed:" >&2
      tail -20 "$dir/out.txt" >&2
      exit 1
    fi
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || (($(echo "$t < $best" | bc -l))); then best=$t; fi
  done
  echo "$best"
}

make_inputs 1
make_inputs "$devices"
one=$(best_run 1)
many=$(best_run "$devices")
ratio=$(echo "$many / $one" | bc -l)
printf 'bring-up run, 1 device:       %.2f s\n' "$one"
printf 'bring-up run, %d devices:    %.2f s\n' "$devices" "$many"
printf 'ratio run(%d) / run(1):       %.2f (target <= 1.5; one after the other: about %d)\n' \
  "$devices" "$ratio" "$devices"
