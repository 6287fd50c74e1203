#!/usr/bin/env bash
# The live log viewer's peak memory (VmHWM) while another user attacks it:
#   bench/viewer_attack_bench.sh [BUILD_DIR]   (build; run as root)
# Starts `korvo logs view` on a small run directory and, as the user nobody,
#   1. sends a POST that announces an 800 MB body and then pushes the body;
#   2. holds 64 connections that send their headers a byte every 100 ms, and
#      1,000 that send nothing, for 8 s, opening a new one for each closed;
# and, after each, prints the viewer's peak resident memory, the bytes the
# attacker could push, and how long the owner's requests (with the key) took
# while the attack went on.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
korvo="$build/bin/korvo"
if [ ! -x "$korvo" ]; then
  echo "viewer_attack_bench: $korvo is missing; run 'make build' first" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  echo "viewer_attack_bench: run as root (the attacker is the user nobody)" >&2
  exit 2
fi

work=$(mktemp -d)
chmod 755 "$work"
viewer=
cleanup() {
  [ -n "$viewer" ] && kill "$viewer" 2>/dev/null && wait "$viewer" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/run"
printf 'task log line\n' >"$work/run/Purgo.log"

"$korvo" logs view "$work/run" -q >"$work/address" &
viewer=$!
for _ in $(seq 100); do grep -q key= "$work/address" 2>/dev/null && break; sleep 0.1; done
address=$(sed 's/^Live log viewer: //' "$work/address")
port=$(echo "$address" | sed 's|.*:\([0-9]*\)/.*|\1|')
key=${address##*key=}

peak() { awk '/^VmHWM/ {print $2 " kB"}' "/proc/$viewer/status"; }

cat >"$work/attack.py" <<'EOF'
import resource, socket, sys, time
port, kind = int(sys.argv[1]), sys.argv[2]
def connect():
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    return s
if kind == "body":
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /tail HTTP/1.1\r\nHost: x\r\nContent-Length: 800000000\r\n\r\n")
    chunk, sent = b"0" * (1 << 20), 0
    try:
        while sent < 800000000:
            s.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    print(f"attacker pushed {sent >> 20} MiB of its 800 MB body")
else:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    head = b"GET /log HTTP/1.1\r\nX-Slow: " + b"a" * 1000
    held = [[connect(), 0, True] for _ in range(64)] + [[connect(), -1, False] for _ in range(1000)]
    closed, until = 0, time.time() + 8
    print("attack going", flush=True)
    while time.time() < until:
        time.sleep(0.1)
        for h in held:
            try:
                gone = h[0].recv(1) == b""
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                closed += 1
                h[0].close()
                h[0], h[1] = connect(), (0 if h[2] else -1)
            elif h[1] >= 0 and h[1] < len(head):
                try:
                    h[0].send(head[h[1]:h[1] + 1])
                    h[1] += 1
                except OSError:
                    pass
    print(f"the viewer closed {closed} of the attacker's connections")
EOF

owner() {
  local worst=0 t
  for _ in 1 2 3 4; do
    t=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' "http://127.0.0.1:$port/tail?from=0&key=$key")
    echo "  owner: $t s"
    sleep 1
  done
}

curl -s -o /dev/null "http://127.0.0.1:$port/log?key=$key"
echo "viewer started and answered the owner: VmHWM $(peak)"
setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 "$work/attack.py" "$port" body
echo "after the 800 MB POST: VmHWM $(peak)"
setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 "$work/attack.py" "$port" hold \
  >"$work/hold.out" &
attacker=$!
for _ in $(seq 100); do grep -q going "$work/hold.out" && break; sleep 0.1; done
owner
wait "$attacker"
sed 1d "$work/hold.out"
echo "after 64 slow and 1,000 idle connections: VmHWM $(peak)"
