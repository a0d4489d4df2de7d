#!/usr/bin/env bash
# Throughput and tail latency of the HTTP engine next to nginx on the same
# machine, in the same run: wrk -t2 -c64 -d10s against GET /health of the
# bench server (an inline route answering {"status":"ok"}) and against nginx
# serving the same JSON file with the same content type; then /health's p99
# while 256 requests are blocked in a slow handler. Builds nothing: pass the
# build folder (default ./build) that holds http_server_bench.
#   bench/http.sh [build-folder]      IO_THREADS=4 DURATION=10s to change the run
set -euo pipefail

build=${1:-./build}
bench="$build/http_server_bench"
io_threads=${IO_THREADS:-4}
duration=${DURATION:-10s}
[[ -x "$bench" ]] || { echo "no $bench: build the target http_server_bench first" >&2; exit 1; }
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f "$tmp/nginx.pid" ]] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  local p
  for p in $(shuf -i 20000-60000 -n 50); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port" >&2; exit 1
}

# Our server: it picks a free port and prints it.
"$bench" --serve --io-threads "$io_threads" >"$tmp/ours.out" 2>"$tmp/ours.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^port ' "$tmp/ours.out" 2>/dev/null && break; sleep 0.05; done
our_port=$(awk '/^port /{print $2}' "$tmp/ours.out")
[[ -n "$our_port" ]] || { echo "bench server did not start:"; cat "$tmp/ours.err"; exit 1; } >&2

# nginx with as many workers as we have I/O threads, everything in $tmp.
nginx_port=$(free_port)
mkdir -p "$tmp/www"
printf '{"status":"ok"}' >"$tmp/www/health.json"
# Started as root, nginx's workers run as nobody: they must be able to read.
chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/www/health.json"
cat >"$tmp/nginx.conf" <<CONF
worker_processes $io_threads;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx.err warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health {
      types { }
      default_type "application/json; charset=utf-8";
      alias $tmp/www/health.json;
    }
  }
}
CONF
nginx -e "$tmp/nginx.err" -p "$tmp" -c "$tmp/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port/health" >/dev/null 2>&1 && break; sleep 0.05; done
curl -sf "http://127.0.0.1:$nginx_port/health" >/dev/null || { echo "nginx did not start:"; cat "$tmp/nginx.err"; exit 1; } >&2

# Same answer from both.
ours_body=$(curl -s -D "$tmp/ours.h" "http://127.0.0.1:$our_port/health")
nginx_body=$(curl -s -D "$tmp/nginx.h" "http://127.0.0.1:$nginx_port/health")
[[ "$ours_body" == "$nginx_body" ]] || { echo "bodies differ: $ours_body / $nginx_body" >&2; exit 1; }

# "req/s p99-in-ms" of one wrk run.
run_wrk() {
  local out
  out=$(wrk -t2 -c64 -d"$2" --latency "$1")
  local rps p99
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  echo "$rps $(to_ms "$p99")"
}
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n }'
}

echo "== GET /health, wrk -t2 -c64 -d$duration, $io_threads I/O threads / nginx workers"
read -r nginx_rps nginx_p99 < <(run_wrk "http://127.0.0.1:$nginx_port/health" "$duration")
read -r ours_rps ours_p99 < <(run_wrk "http://127.0.0.1:$our_port/health" "$duration")
printf '%-8s %12s req/s   p99 %8s ms\n' nginx "$nginx_rps" "$nginx_p99" orvanta "$ours_rps" "$ours_p99"
awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio orvanta/nginx req/s: %.2f (goal >= 0.80)\n", a / b }'

echo "== GET /health while 256 requests block in a slow handler"
block_seconds=$(( ${duration%s} + 8 ))
for _ in $(seq 256); do
  curl -s -o /dev/null "http://127.0.0.1:$our_port/slow?seconds=$block_seconds" &
  pids+=($!)
done
for _ in $(seq 200); do
  blocked=$(curl -s "http://127.0.0.1:$our_port/blocked" | tr -dc '0-9')
  [[ "${blocked:-0}" -ge 256 ]] && break
  sleep 0.05
done
echo "blocked handlers: $blocked"
read -r busy_rps busy_p99 < <(run_wrk "http://127.0.0.1:$our_port/health" 5s)
printf '%-8s %12s req/s   p99 %8s ms   (idle p99 %s ms)\n' orvanta "$busy_rps" "$busy_p99" "$ours_p99"
still=$(curl -s "http://127.0.0.1:$our_port/blocked" | tr -dc '0-9')
echo "still blocked after the run: $still"
