#!/usr/bin/env bash
# The real server under load (bench/load_bench.cpp): the Release binary of a
# build (by default ./build/release, built with -DCMAKE_BUILD_TYPE=Release and
# the benchmarks on) in a temporary folder, with a test relay and a test
# NIP-96 server on 127.0.0.1; 500 bots posting every minute while 200 clients
# mix sign-in, bot and settings reads and writes, relay updates, uploads and
# deletes. Prints requests/s, p50/p99 per route, the 5xx count, /health's
# p99, the server's peak RSS and a PASS/FAIL line per check (database
# integrity, every file in a content or archive folder exactly once, no file
# posted twice). Exit status 1 when a check fails.
#   bench/load.sh [--hostile] [build-folder]
#     --hostile         also run bench/hostile_bench.cpp's attacks during the load
#   bench/load.sh --engines [build-folder]
#     the same load three times, each on a fresh database and folder: one
#     server on SQLite, one on PostgreSQL, two on PostgreSQL sharing its
#     database and the content folders (half the clients on each); PostgreSQL
#     is a cluster of its own per run (scripts/test-postgres --durable: syncs
#     on) under the build folder. Ends with requests/s, the settings saves'
#     p50/p99 and posts per minute of each, and the ratios of the goal.
#     LOAD_BOTS=2000 is the size the goal is measured at.
#     LOAD_SERVER_CPUS="0-3 4-7" puts each server on cores of its own (one
#     taskset list per server; one server takes the first) and
#     LOAD_POSTGRES_CPUS=8-11 the cluster, as on machines of their own; run
#     the bench itself under taskset on the cores left.
#     LOAD_SECONDS=60   length of the load (shorter for a quick look)
#     LOAD_BOTS=500 LOAD_CLIENTS=200, LOAD_BENCH_LOG=file keeps the server's log
set -euo pipefail

mode=()
case "${1:-}" in
  --hostile) mode=(--hostile); shift ;;
  --engines) mode=(--engines); shift ;;
esac
build=${1:-./build/release}
for f in orvanta load_bench hostile_bench; do
  [[ -x "$build/$f" ]] || { echo "no $build/$f: build the targets orvanta, load_bench and hostile_bench first" >&2; exit 1; }
done
if [[ "${mode[*]}" == "--hostile" ]]; then
  mode+=("$build/hostile_bench")
elif [[ "${mode[*]}" == "--engines" ]]; then
  mode+=(--postgres "$(dirname "$0")/../scripts/test-postgres" "$build/bench-postgres")
fi
# The hostile clients hold about 7,300 connections on each side.
ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"

exec "$build/load_bench" "$build/orvanta" --seconds "${LOAD_SECONDS:-60}" --bots "${LOAD_BOTS:-500}" \
  --clients "${LOAD_CLIENTS:-200}" "${mode[@]}"
