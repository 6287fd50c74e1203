#!/usr/bin/env bash
# The results archive file against `zip -r -6` on the same run directory:
#   bench/archive_bench.sh [BUILD_DIR] [MEGABYTES] [ROUNDS]   (build, 200, 3)
# Generates a run directory of about MEGABYTES of log text in many files (a
# few large task logs, many small device logs), reads it once so the cache is
# warm, then times `zip -r -6 -q` and the archive writer alternately, ROUNDS
# times each, and prints the best times, their ratio and both sizes.
# Target: the writer takes at most the time of zip, at an equal or smaller size.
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

best() { sort -n | head -1; }
now() { date +%s.%N; }
zip_times=() ; tool_times=()
for ((i = 0; i < rounds; i++)); do
  rm -f "$work/zip.zip" "$work/tool.zip"
  t0=$(now); (cd "$run" && zip -r -6 -q "$work/zip.zip" .); t1=$(now)
  zip_times+=("$(awk "BEGIN { print $t1 - $t0 }")")
  t0=$(now); "$tool" "$run" "$work/tool.zip"; t1=$(now)
  tool_times+=("$(awk "BEGIN { print $t1 - $t0 }")")
done
zip_best=$(printf '%s\n' "${zip_times[@]}" | best)
tool_best=$(printf '%s\n' "${tool_times[@]}" | best)
input=$(du -sb "$run" | cut -f1)
zip_size=$(stat -c %s "$work/zip.zip")
tool_size=$(stat -c %s "$work/tool.zip")
python3 - "$work/tool.zip" <<'PY'
import sys, zipfile
assert zipfile.ZipFile(sys.argv[1]).testzip() is None, "archive CRC check failed"
PY

printf 'input:          %d bytes in %d files\n' "$input" "$(find "$run" -type f | wc -l)"
printf 'zip -r -6:      %.3f s  %d bytes\n' "$zip_best" "$zip_size"
printf 'archive writer: %.3f s  %d bytes\n' "$tool_best" "$tool_size"
printf 'time ratio (writer / zip): %.2f   size ratio: %.3f\n' \
  "$(awk "BEGIN { print $tool_best / $zip_best }")" "$(awk "BEGIN { print $tool_size / $zip_size }")"
