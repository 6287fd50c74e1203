#!/usr/bin/env bash
# The results archive file against `zip -r -6` on the same run directory:
#   bench/archive_bench.sh [BUILD_DIR] [MEGABYTES] [ROUNDS]   (build, 200, 3)
# Generates a run directory of about MEGABYTES of log text in many files (a
# few large task logs, many small device logs), reads it once so the cache is
# warm, then times `zip -r -6 -q` and the archive writer alternately, ROUNDS
# times each, on four CPUs and again on one, and prints the best of each:
#   wall ratio  writer / zip, elapsed, on four CPUs (the parallel speed-up)
#   CPU ratio   writer / zip, user + system time (the work done)
#   one CPU     writer / zip, elapsed, both pinned to one CPU (no parallelism)
#   size ratio  writer / zip, archive bytes
# A wall ratio below 1 on its own says little: it is mostly the parallelism;
# the CPU and one-CPU ratios show what each byte costs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
megabytes=${2:-200}
rounds=${3:-3}

tool="$build/bench/archive_tool"
if [ ! -x "$tool" ]; then
  echo "archive_bench: $tool is missing; run 'make build' first" >&2
  exit 2
fi
if ! command -v zip >/dev/null; then
  echo "archive_bench: zip is missing; run scripts/install-deps" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/archive_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
run="$work/Purgo_run"

python3 - "$run" "$megabytes" <<'PY'
import os, random, sys
run, mb = sys.argv[1], int(sys.argv[2])
random.seed(7)
words = ("INFO WARNING DEBUG device router R1 R2 R3 R4 clean step passed failed "
         "interface Gi0/0/1 timeout retry connect configure image boot reload "
         "prompt console 10.0.0.1 192.168.1.254 seconds attempt %d ok").split()
def text(n):
    out, size = [], 0
    while size < n:
        line = "2026-12-17 10:%02d:%02d,%03d: %s\n" % (
            random.randrange(60), random.randrange(60), random.randrange(1000),
            " ".join(random.choice(words) for _ in range(random.randrange(6, 18))))
        out.append(line)
        size += len(line)
    return "".join(out)
total = mb << 20
os.makedirs(run)
# Three large task logs hold half; the rest are device logs in subdirectories.
for i in range(3):
    with open(os.path.join(run, "task%d.log" % i), "w") as f:
        left = total // 6
        while left > 0:
            chunk = text(min(left, 4 << 20)); f.write(chunk); left -= len(chunk)
for d in range(40):
    sub = os.path.join(run, "devices", "R%d" % d)
    os.makedirs(sub)
    for j in range(10):
        with open(os.path.join(sub, "step%d.log" % j), "w") as f:
            f.write(text(total // 2 // 400))
PY
cat $(find "$run" -type f) >/dev/null  # warm the cache

cpus4=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:4])))')
cpu1=${cpus4%%,*}
pin() { if command -v taskset >/dev/null; then taskset -c "$1" "${@:2}"; else "${@:2}"; fi; }
zip_run() { (cd "$run" && pin "$1" zip -r -6 -q "$work/zip.zip" .); }
tool_run() { pin "$1" "$tool" "$run" "$work/tool.zip"; }
# "elapsed cpu" of one run of "$@" (user + system of the command and its children).
measure() {
  local TIMEFORMAT='%R %U %S' out
  out=$( { time "$@" >/dev/null; } 2>&1 | tail -1)
  awk -v t="$out" 'BEGIN { split(t, a, " "); printf "%.3f %.3f\n", a[1], a[2] + a[3] }'
}
best() { sort -n | head -1; }
zip_wall=() zip_cpu=() tool_wall=() tool_cpu=() zip_one=() tool_one=()
for ((i = 0; i < rounds; i++)); do
  rm -f "$work/zip.zip" "$work/tool.zip"
  read -r w c < <(measure zip_run "$cpus4"); zip_wall+=("$w"); zip_cpu+=("$c")
  read -r w c < <(measure tool_run "$cpus4"); tool_wall+=("$w"); tool_cpu+=("$c")
  rm -f "$work/zip.zip" "$work/tool.zip"
  read -r w c < <(measure zip_run "$cpu1"); zip_one+=("$w")
  read -r w c < <(measure tool_run "$cpu1"); tool_one+=("$w")
done
zip_best=$(printf '%s\n' "${zip_wall[@]}" | best)
tool_best=$(printf '%s\n' "${tool_wall[@]}" | best)
zip_cpu_best=$(printf '%s\n' "${zip_cpu[@]}" | best)
tool_cpu_best=$(printf '%s\n' "${tool_cpu[@]}" | best)
zip_one_best=$(printf '%s\n' "${zip_one[@]}" | best)
tool_one_best=$(printf '%s\n' "${tool_one[@]}" | best)
input=$(du -sb "$run" | cut -f1)
zip_size=$(stat -c %s "$work/zip.zip")
tool_size=$(stat -c %s "$work/tool.zip")
python3 - "$work/tool.zip" <<'PY'
import sys, zipfile
assert zipfile.ZipFile(sys.argv[1]).testzip() is None, "archive CRC check failed"
PY

ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }
printf 'input:          %d bytes in %d files\n' "$input" "$(find "$run" -type f | wc -l)"
printf '                wall (4 CPUs)  CPU       wall (1 CPU)  size\n'
printf 'zip -r -6:      %7.3f s    %7.3f s  %7.3f s     %d bytes\n' \
  "$zip_best" "$zip_cpu_best" "$zip_one_best" "$zip_size"
printf 'archive writer: %7.3f s    %7.3f s  %7.3f s     %d bytes\n' \
  "$tool_best" "$tool_cpu_best" "$tool_one_best" "$tool_size"
printf 'wall ratio (writer / zip, 4 CPUs): %s\n' "$(ratio "$tool_best" "$zip_best")"
printf 'CPU ratio  (writer / zip):         %s\n' "$(ratio "$tool_cpu_best" "$zip_cpu_best")"
printf 'one CPU    (writer / zip):         %s\n' "$(ratio "$tool_one_best" "$zip_one_best")"
printf 'size ratio (writer / zip):         %s\n' \
  "$(awk "BEGIN { printf \"%.3f\", $tool_size / $zip_size }")"
printf 'target: wall ratio <= 0.50 on 4 CPUs\n'
printf 'target: CPU ratio  <= 1.00\n'
printf 'target: size ratio <= 1.00\n'
