#!/usr/bin/env bash
# The Windows network benchmark (not part of CI): the library's echo host
# (bench/net_echo_vantrel.cpp built with the mingw preset) beside a plain
# completion-port echo server (bench/net_echo_iocp.cpp), both under wine,
# driven over loopback by the Linux load client.  One active connection
# (ping-pong, and a stream of 16 frames in flight) while N idle connections
# are held, N = 0 64 256 1000, and 64 UDP peers on one endpoint; every case
# runs against every server in turn, in rounds, and the table gives the
# median rate with its spread (lowest-highest) and the same-run ratios.
# Usage: scripts/bench-windows.sh [--rounds R] [--duration S] [--pin]
#                                 [--also NAME=PATH.exe ...]
#   --also adds another echo host, e.g. one built from an earlier commit.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5 duration=1.5 pin=0
declare -a names=(vantrel iocp) exes=(build/mingw-bench/bin/net_echo_vantrel.exe build/mingw-bench/bin/net_echo_iocp.exe)
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --pin) pin=1; shift ;;
    --also) names+=("${2%%=*}"); exes+=("${2#*=}"); shift 2 ;;
    *) echo "usage: $0 [--rounds R] [--duration S] [--pin] [--also NAME=PATH.exe ...]" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh windows
bash scripts/install-deps.sh bench
cmake --preset default -B build/bench-linux -DVANTREL_BUILD_BENCH=ON -DVANTREL_BUILD_TESTS=OFF \
  -DVANTREL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/bench-linux --target net_load_client
cmake --preset mingw -B build/mingw-bench -DVANTREL_BUILD_BENCH=ON -DVANTREL_BUILD_TESTS=OFF \
  -DVANTREL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/mingw-bench --target net_echo_vantrel net_echo_iocp
client=build/bench-linux/bench/net_load_client

# Servers on processors 0-1 and the client on 2-3 with --pin, so that each
# server gets the same processors; unpinned the scheduler places them.
server_cpus=() client_cpus=()
if [ "$pin" -eq 1 ]; then
  server_cpus=(taskset -c 0,1)
  client_cpus=(taskset -c 2,3)
fi

wine_home=$(mktemp -d)
export WINEPREFIX="$wine_home/prefix" WINEARCH=win32 WINEDEBUG=-all
export HOME="${HOME:-$wine_home}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;explorer.exe=d"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$wine_home"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
wineserver -p
wine wineboot --init >/dev/null 2>&1

# Every server runs for the whole benchmark, on ports of its own.
declare -A tcp_port udp_port
for i in "${!names[@]}"; do
  out="$wine_home/${names[$i]}.out"
  "${server_cpus[@]}" wine "${exes[$i]}" --max-conns 1024 >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -qs READY "$out" && break; sleep 0.2; done
  line=$(grep READY "$out") || { echo "${names[$i]} did not start: $(cat "$out")" >&2; exit 1; }
  tcp_port[${names[$i]}]=$(sed 's/.*tcp_port=\([0-9]*\).*/\1/' <<<"$line")
  udp_port[${names[$i]}]=$(sed 's/.* udp_port=\([0-9]*\).*/\1/' <<<"$line")
done

cases=()
for n in 0 64 256 1000; do cases+=("ping:$n" "stream:$n"); done
cases+=("udp64:0")
mkdir -p build/bench-windows
results=build/bench-windows/results.txt  # kept after the run: "server case rate lost" per line
: >"$results"
# One measurement: "server case rate lost".
measure() {
  local server=$1 case=$2 kind=${2%%:*} idle=${2#*:} args
  case "$kind" in
    ping) args=(--port "${tcp_port[$server]}" --conns 1 --inflight 1 --idle "$idle") ;;
    stream) args=(--port "${tcp_port[$server]}" --conns 1 --inflight 16 --idle "$idle") ;;
    udp64) args=(--port "${udp_port[$server]}" --udp --conns 64 --inflight 1) ;;
  esac
  local line
  line=$("${client_cpus[@]}" "$client" "${args[@]}" --duration "$duration" --warmup 0.3 | grep RESULT)
  local rate lost
  rate=$(sed 's/.* rate=\([0-9]*\).*/\1/' <<<"$line")
  lost=$(sed 's/.* lost=\([0-9]*\).*/\1/' <<<"$line")
  echo "$server $case $rate $lost" >>"$results"
}
for round in $(seq "$rounds"); do
  for c in "${cases[@]}"; do
    # The servers' order turns with the round, so none is always first.
    for k in "${!names[@]}"; do
      measure "${names[$(( (k + round) % ${#names[@]} ))]}" "$c"
    done
  done
  echo "round $round of $rounds done" >&2
done

# Median and spread per server and case, then the ratios the benchmark is
# read by: a server against itself at N = 0 and against the reference.
awk -v names="${names[*]}" '
  { key = $1 " " $2; n[key]++; v[key, n[key]] = $3; lost[key] += $4 }
  function median(key,   i, j, t, m) {
    m = n[key]
    for (i = 1; i <= m; i++) sorted[i] = v[key, i]
    for (i = 2; i <= m; i++)
      for (j = i; j > 1 && sorted[j - 1] > sorted[j]; j--) { t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t }
    lo[key] = sorted[1]; hi[key] = sorted[m]
    return m % 2 ? sorted[(m + 1) / 2] : (sorted[m / 2] + sorted[m / 2 + 1]) / 2
  }
  END {
    split(names, server, " ")
    printf "%-10s %-12s %10s %19s %6s\n", "server", "case", "median/s", "lowest-highest", "lost"
    for (key in n) med[key] = median(key)
    split("ping:0 ping:64 ping:256 ping:1000 stream:0 stream:64 stream:256 stream:1000 udp64:0", order, " ")
    for (s = 1; s in server; s++)
      for (c = 1; c in order; c++) {
        key = server[s] " " order[c]
        printf "%-10s %-12s %10.0f %9.0f-%-9.0f %6d\n", server[s], order[c], med[key], lo[key], hi[key], lost[key]
      }
    printf "\n%-10s %-8s %14s %16s %17s\n", "server", "mode", "N=1000 / N=0", "/ iocp at N=0", "/ iocp at N=1000"
    for (s = 1; s in server; s++)
      for (m = 1; m <= 2; m++) {
        mode = m == 1 ? "ping" : "stream"
        a = server[s] " " mode
        printf "%-10s %-8s %14.2f %16.2f %17.2f\n", server[s], mode, med[a ":1000"] / med[a ":0"],
               med[a ":0"] / med["iocp " mode ":0"], med[a ":1000"] / med["iocp " mode ":1000"]
      }
    for (s = 1; s in server; s++)
      printf "%-10s udp64 / iocp: %.2f\n", server[s], med[server[s] " udp64:0"] / med["iocp udp64:0"]
  }' "$results"
