#!/usr/bin/env bash
# The HTTP engine next to nginx on the same cores, in one run: both servers
# pinned with taskset to CORES cores (default 2) from FIRST_CPU (default 0),
# wrk and the other clients on the cores after them. nginx is configured as people run it:
# sendfile on, access log off, keep-alive raised. Each measure is taken
# REPEATS times (default 3), ours and nginx's runs interleaved, and the
# min/median/max of each ratio is printed at the end:
#   - GET /health req/s and p99 (ours / nginx), wrk -c64;
#   - a 6 KB static file, req/s (ours / nginx), wrk -c64;
#   - a 10 MB static file, bytes/s (ours / nginx), wrk -c8;
#   - an idle keep-alive connection's memory (server RSS growth over 2,000
#     idle connections), KB each, ours and nginx;
#   - logins/s of the real binary (POST /api/auth/login, each event signed
#     anew) divided by raw signature checks/s on the same cores.
# Builds nothing: pass the build folder (default ./build/release, a Release
# build with the benchmarks) that holds orvanta and http_server_bench.
#   bench/http.sh [build-folder]      CORES=2 FIRST_CPU=0 CLIENT_CORES=(the rest) DURATION=5s REPEATS=3
set -euo pipefail

build=${1:-./build/release}
cores=${CORES:-2}
first=${FIRST_CPU:-0}
duration=${DURATION:-5s}
repeats=${REPEATS:-3}
build=$(cd "$build" && pwd)
bench="$build/http_server_bench"
binary="$build/orvanta"
for f in "$bench" "$binary"; do [[ -x "$f" ]] || { echo "no $f: build orvanta and http_server_bench" >&2; exit 1; }; done
for tool in wrk nginx curl taskset python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
total=$(nproc)
(( total >= first + 2 * cores + 1 )) || { echo "need at least $((first + 2 * cores + 1)) CPUs for CORES=$cores FIRST_CPU=$first" >&2; exit 1; }
server_cpus="$first-$((first + cores - 1))"
last_client=$((total - 1))
[[ -n "${CLIENT_CORES:-}" ]] && last_client=$((first + cores + CLIENT_CORES - 1))
client_cpus="$((first + cores))-$last_client"
ulimit -n 20000 2>/dev/null || true

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f "$tmp/nginx.pid" ]] && kill "$(cat "$tmp/nginx.pid" 2>/dev/null)" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_up() {
  for _ in $(seq 200); do curl -sf "$1" >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "not answering: $1" >&2; return 1
}

# The same files for both.
mkdir -p "$tmp/www"
printf '{"status":"ok"}' >"$tmp/www/health.json"
head -c 6144 /dev/urandom >"$tmp/www/small.bin"
head -c 10485760 /dev/urandom >"$tmp/www/big.bin"
chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/www"/*

# Ours: the engine with /health and /files (it sizes its I/O threads by the
# cores taskset leaves it).
taskset -c "$server_cpus" "$bench" --serve --files "$tmp/www" >"$tmp/ours.out" 2>"$tmp/ours.err" &
pids+=($!)
our_pid=$!
for _ in $(seq 100); do grep -q '^port ' "$tmp/ours.out" 2>/dev/null && break; sleep 0.05; done
our_port=$(awk '/^port /{print $2}' "$tmp/ours.out")
[[ -n "$our_port" ]] || { echo "bench server did not start:"; cat "$tmp/ours.err"; exit 1; } >&2

nginx_port=$(free_port)
cat >"$tmp/nginx.conf" <<CONF
worker_processes $cores;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx.err warn;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 120s;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  types { }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health {
      default_type "application/json; charset=utf-8";
      alias $tmp/www/health.json;
    }
    location /files/ { alias $tmp/www/; }
  }
}
CONF
taskset -c "$server_cpus" nginx -e "$tmp/nginx.err" -p "$tmp" -c "$tmp/nginx.conf" &
pids+=($!)
wait_up "http://127.0.0.1:$nginx_port/health" || { cat "$tmp/nginx.err" >&2; exit 1; }
wait_up "http://127.0.0.1:$our_port/health" || { cat "$tmp/ours.err" >&2; exit 1; }

# The real binary for logins, started afresh for each round: a server takes
# a bounded number of distinct login events per time window (200,000), which
# one round's logins come close to. Each round has 200,000 events, enough for
# 40,000 logins a second over 5 s; a body used up is sent again and refused.
login_port=$(free_port)
start_login_server() {
  rm -rf "$tmp/login"
  mkdir -p "$tmp/login"
  (cd "$tmp/login" && HOME="$tmp/login" exec taskset -c "$server_cpus" "$binary" -password http-bench -port "$login_port" \
     >/dev/null 2>"$tmp/login.err") &
  login_pid=$!
  pids+=("$login_pid")
  wait_up "http://127.0.0.1:$login_port/health" || { cat "$tmp/login.err" >&2; exit 1; }
}
stop_login_server() {
  kill "$login_pid" 2>/dev/null || true
  wait "$login_pid" 2>/dev/null || true
}

to_ms() {
  awk -v v="$1" 'BEGIN { n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n }'
}
# "req/s p99-ms non-2xx" of one wrk run: url connections [script]
run_wrk() {
  local out
  out=$(taskset -c "$client_cpus" wrk -t2 -c"$2" -d"$duration" --latency ${3:+-s "$3"} "$1")
  local rps p99 bad
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/{print $5}' <<<"$out")
  echo "$rps $(to_ms "$p99") ${bad:-0} $(awk '/requests in/{print $1}' <<<"$out")"
}

# RSS (kB) summed over the processes.
rss() { local t=0 p; for p in "$@"; do t=$((t + $(awk '/^VmRSS/{print $2}' "/proc/$p/status"))); done; echo $t; }
nginx_workers() { pgrep -P "$(cat "$tmp/nginx.pid")" | tr '\n' ' '; }
# KB per idle keep-alive connection: port, pids...
idle_kb() {
  local port=$1; shift
  local before after
  before=$(rss "$@")
  taskset -c "$client_cpus" python3 - "$port" 2000 >"$tmp/idle.out" <<'PY' &
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    socks.append(s)
for s in socks:
    s.recv(4096)
print("ready", flush=True)
time.sleep(3)
PY
  local py=$!
  for _ in $(seq 200); do grep -q ready "$tmp/idle.out" 2>/dev/null && break; sleep 0.05; done
  sleep 0.5
  after=$(rss "$@")
  wait "$py" || true
  awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", (a - b) / 2000 }'
}

declare -A ratios
add() { ratios[$1]="${ratios[$1]:-} $2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

lua="$tmp/login.lua"
cat >"$lua" <<'LUA'
local bodies = {}
local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
end
function init(args)
  -- two threads, each with every other line of the list
  local n = 0
  for line in io.lines(os.getenv("LOGIN_BODIES")) do
    n = n + 1
    if n % 2 == id % 2 then bodies[#bodies + 1] = line end
  end
  next_index = 1
end
function request()
  local body = bodies[next_index]
  next_index = next_index + 1
  if body == nil then body = bodies[1] end
  return wrk.format("POST", "/api/auth/login", {["Content-Type"] = "application/json"}, body)
end
LUA

for rep in $(seq "$repeats"); do
  echo "== round $rep of $repeats ($duration each, servers on CPUs $server_cpus, clients on $client_cpus)"
  read -r n_rps n_p99 _ _ < <(run_wrk "http://127.0.0.1:$nginx_port/health" 64)
  read -r o_rps o_p99 _ _ < <(run_wrk "http://127.0.0.1:$our_port/health" 64)
  echo "  /health: nginx $n_rps req/s p99 $n_p99 ms; ours $o_rps req/s p99 $o_p99 ms"
  add health_rps "$(ratio "$o_rps" "$n_rps")"
  add health_p99 "$(ratio "$o_p99" "$n_p99")"

  read -r n_rps _ _ _ < <(run_wrk "http://127.0.0.1:$nginx_port/files/small.bin" 64)
  read -r o_rps _ _ _ < <(run_wrk "http://127.0.0.1:$our_port/files/small.bin" 64)
  echo "  6 KB file: nginx $n_rps req/s; ours $o_rps req/s"
  add small_rps "$(ratio "$o_rps" "$n_rps")"

  read -r n_rps _ _ _ < <(run_wrk "http://127.0.0.1:$nginx_port/files/big.bin" 8)
  read -r o_rps _ _ _ < <(run_wrk "http://127.0.0.1:$our_port/files/big.bin" 8)
  echo "  10 MB file: nginx $(awk -v r="$n_rps" 'BEGIN{printf "%.0f", r*10}') MB/s; ours $(awk -v r="$o_rps" 'BEGIN{printf "%.0f", r*10}') MB/s"
  add big_bytes "$(ratio "$o_rps" "$n_rps")"

  n_kb=$(idle_kb "$nginx_port" $(nginx_workers))
  o_kb=$(idle_kb "$our_port" "$our_pid")
  echo "  idle keep-alive connection: nginx $n_kb KB; ours $o_kb KB"
  add idle_ours "$o_kb"
  add idle_nginx "$n_kb"

  start_login_server
  taskset -c "$client_cpus" "$bench" --login-bodies "127.0.0.1:$login_port" 200000 "$tmp/bodies.txt"
  read -r l_rps _ l_bad l_total < <(LOGIN_BODIES="$tmp/bodies.txt" run_wrk "http://127.0.0.1:$login_port/api/auth/login" 64 "$lua")
  stop_login_server
  good=$(awk -v r="$l_rps" -v b="$l_bad" -v t="$l_total" 'BEGIN { printf "%.0f", (t > 0 ? r * (t - b) / t : 0) }')
  verify=$(taskset -c "$server_cpus" "$bench" --verify-rate "$cores" 3)
  echo "  login: $good tokens/s (of $l_rps req/s); raw signature checks on the same cores: $verify/s"
  add login "$(ratio "$good" "$verify")"
done

summary() {  # name, values, goal text
  sort -g <<<"$(tr ' ' '\n' <<<"$2" | sed '/^$/d')" | awk -v name="$1" -v goal="$3" '
    { v[NR] = $1 } END { printf "%-44s min %8s  median %8s  max %8s   %s\n", name, v[1], v[int((NR + 1) / 2)], v[NR], goal }'
}
echo "== ratios over $repeats rounds"
summary "GET /health req/s, ours/nginx" "${ratios[health_rps]}" "(goal >= 0.8)"
summary "GET /health p99, ours/nginx" "${ratios[health_p99]}" "(goal <= 1.5)"
summary "6 KB static file req/s, ours/nginx" "${ratios[small_rps]}" "(goal >= 0.8)"
summary "10 MB static file bytes/s, ours/nginx" "${ratios[big_bytes]}" "(goal >= 0.8)"
summary "idle keep-alive connection KB, ours" "${ratios[idle_ours]}" "(goal <= 2)"
summary "idle keep-alive connection KB, nginx" "${ratios[idle_nginx]}" ""
summary "logins/s / raw signature checks/s" "${ratios[login]}" "(goal >= 0.6)"
