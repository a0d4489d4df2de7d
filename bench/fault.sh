#!/usr/bin/env bash
# The real server under load and faults (load_bench --faults; the fault phases
# are in bench/load_bench_faults.cpp), about
# seven minutes: the load of bench/load.sh, during which the server is killed
# with SIGKILL at random moments and started again (after each crash: the
# database passes integrity_check, the key file holds every bot row's key,
# each sampled bot can still post by hand, listings show only whole files);
# then the relay drops across a minute's firing and comes back (the bots that
# failed post to it again), and the media server hangs on three uploads (each
# costs its bot one upload timeout, 120 s, and the bot posts at a later
# firing). Ends with a manual post by every bot and the checks of load.sh.
#   bench/fault.sh [build-folder]        FAULT_SECONDS=90: the stretch with crashes
set -euo pipefail

build=${1:-./build/release}
for f in orvanta load_bench; do
  [[ -x "$build/$f" ]] || { echo "no $build/$f: build the targets orvanta and load_bench first" >&2; exit 1; }
done
ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"

exec "$build/load_bench" "$build/orvanta" --faults --seconds "${FAULT_SECONDS:-90}" --bots "${LOAD_BOTS:-500}" \
  --clients "${LOAD_CLIENTS:-200}"
