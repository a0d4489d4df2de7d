#!/usr/bin/env bash
# The server against hostile clients: starts the real binary of a build (by
# default ./build/release, built with -DCMAKE_BUILD_TYPE=Release and the
# benchmarks on) in a temporary folder, runs bench/hostile_bench.cpp's attacks
# against it for 60 s (5,000 slow headers, 2,000 stalled bodies, 200 endless
# chunk extensions, 20 login-body bombers, 100 login replays a second) and
# prints /health's latency, the server's peak resident memory and whether it
# is still alive. Goal: /health p99 under 10 ms, peak RSS under 256 MB.
#   bench/hostile.sh [build-folder]      SECONDS_TO_RUN=60 to change the run
set -euo pipefail

build=${1:-./build/release}
seconds=${SECONDS_TO_RUN:-60}
for f in orvanta hostile_bench; do
  [[ -x "$build/$f" ]] || { echo "no $build/$f: build the targets orvanta and hostile_bench first" >&2; exit 1; }
done
# About 7,300 connections on each side.
ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d)
pid=
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$tmp" && HOME="$tmp" exec "$OLDPWD/$build/orvanta" -password hostile-bench -port "$port" >/dev/null 2>"$tmp/err") &
pid=$!
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.05; done
curl -sf "http://127.0.0.1:$port/health" >/dev/null || { echo "server did not start:"; cat "$tmp/err"; exit 1; } >&2
echo "server pid $pid on port $port; resident at start: $(awk '/^VmRSS/{print $2, $3}' /proc/$pid/status)"

"$build/hostile_bench" "$port" "$seconds"

if kill -0 "$pid" 2>/dev/null && curl -sf "http://127.0.0.1:$port/health" >/dev/null; then
  echo "server alive at the end; peak resident memory: $(awk '/^VmHWM/{print $2, $3}' /proc/$pid/status)" \
       "(now $(awk '/^VmRSS/{print $2, $3}' /proc/$pid/status))"
else
  echo "server DIED or stopped answering; stderr:"
  tail -20 "$tmp/err"
  exit 1
fi
