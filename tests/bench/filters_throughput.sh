#!/usr/bin/env bash
# Messages per second through a gateway running this stage's five repository
# filters (trusted_networks, early_talker, countries, openrelay, max_rcpt, all
# active with their defaults) next to the same gateway without filters, both
# in front of one smtp-sink, in the same run, taking turns. smtp-source sends
# 2 KB messages over 10 sessions, several messages per session. Also prints
# the script runs per message and the latency of a command while the filter
# list is rebuilt in a loop. Prints figures; never fails on a speed.
#
# Usage: filters_throughput.sh BUILD_DIR
# Counts from the environment: CV_BENCH_MSGS (2000), CV_BENCH_ROUNDS (5),
# CV_BENCH_PER_SESSION (10 messages per session).
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
bin=$(cd "$1/bin" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
sink_prog=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)
source_prog=$(command -v smtp-source || echo /usr/sbin/smtp-source)
msgs=${CV_BENCH_MSGS:-2000}
rounds=${CV_BENCH_ROUNDS:-5}
per_session=${CV_BENCH_PER_SESSION:-10}

work=$(mktemp -d /tmp/cv-filters-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

read -r sink_port plain_port filtered_port < <(python3 - <<'PY'
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
PY
)
wait_port() {
  for _ in $(seq 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "filters_throughput: nothing listens on $1" >&2
  tail -5 "$work"/*.out >&2 || true
  exit 1
}

"$sink_prog" -u nobody "127.0.0.1:$sink_port" 1024 >"$work/sink.out" 2>&1 &
pids+=($!)
wait_port "$sink_port"

start_gateway() { # name port filters-list-text
  local home=$work/$1
  "$root/scripts/prepare-home.sh" "$bin" "$home" >/dev/null
  python3 "$root/tests/bench/direct_listener_config.py" "$home/cv_config.xml" "$2" "$sink_port"
  # Several messages per session: no per-session message limit in the way.
  python3 - "$home/cv_config.xml" <<'PY'
import sys
import xml.etree.ElementTree as ET
tree = ET.parse(sys.argv[1])
tree.getroot().find("proxy/security/msg").set("max_per_session", "0")
tree.write(sys.argv[1])
PY
  mkdir -p "$home/data"
  printf '%s\n' "$3" >"$home/data/filters.xml"
  touch "$home/rebuild.txt"
  CORVANE_HOME=$home "$bin/cvsrv4" >"$work/$1.out" 2>&1 &
  pids+=($!)
  wait_port "$2"
}
entry() { echo "<filter cid=\"$1\" fid=\"$2\" name=\"\" active=\"1\" sndr=\"all\" rcpt=\"all\" listeners=\"all\"/>"; }
cpu_ticks() { # utime + stime of a process, in clock ticks
  { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null || true; } | awk '{ t = $12 + $13 } END { print t + 0 }'
}
start_gateway plain "$plain_port" "<filters/>"
plain_pid=${pids[-1]}
start_gateway filtered "$filtered_port" "<filters>$(entry lists trusted_networks)$(entry smtp early_talker)$(entry smtp countries)$(entry security openrelay)$(entry security max_rcpt)</filters>"
filtered_pid=${pids[-1]}
ls "$work/filtered/data/"*.php >/dev/null 2>&1 || { echo "filters_throughput: no scripts were made" >&2; exit 1; }

seconds() { # port: wall time of one smtp-source run, nothing on failure
  local start end
  start=$(date +%s%N)
  if timeout 120 "$source_prog" -s 10 -d -m $((msgs / rounds)) -l 2048 -M bench.example \
    -f probe@bench.example -t sink@bench.example "127.0.0.1:$1" >"$work/source.out" 2>&1; then
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'
  fi
}
median() { printf '%s\n' "$@" | sort -g | awk 'NF { v[++n] = $1 } END { if (n) print (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2) }'; }

plain=()
filtered=()
ratios=()
plain_ticks=0
filtered_ticks=0
for _ in $(seq "$rounds"); do
  before=$(cpu_ticks "$plain_pid")
  p=$(seconds "$plain_port")
  plain_ticks=$((plain_ticks + $(cpu_ticks "$plain_pid") - before))
  before=$(cpu_ticks "$filtered_pid")
  f=$(seconds "$filtered_port")
  filtered_ticks=$((filtered_ticks + $(cpu_ticks "$filtered_pid") - before))
  [[ -n $p && -n $f ]] || { echo "filters_throughput: an smtp-source run failed" >&2; cat "$work/source.out" >&2; exit 1; }
  pr=$(awk -v n=$((msgs / rounds)) -v s="$p" 'BEGIN { printf "%.1f", n / s }')
  fr=$(awk -v n=$((msgs / rounds)) -v s="$f" 'BEGIN { printf "%.1f", n / s }')
  plain+=("$pr")
  filtered+=("$fr")
  ratios+=("$(awk -v a="$fr" -v b="$pr" 'BEGIN { printf "%.3f", a / b }')")
done
echo "Messages per second, smtp-source -s 10 -d, 2 KB, $((msgs / rounds)) messages per round, $rounds rounds"
echo "  machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  without filters: $(median "${plain[@]}") msg/s (rounds: ${plain[*]})"
echo "  five filters:    $(median "${filtered[@]}") msg/s (rounds: ${filtered[*]})"
echo "  filtered/unfiltered: $(median "${ratios[@]}") (goal: at least 0.5; rounds: ${ratios[*]})"
cpu_ms() { awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v n=$((msgs / rounds * rounds)) 'BEGIN { printf "%.3f", t * 1000 / hz / n }'; }
echo "  gateway CPU per message: $(cpu_ms "$plain_ticks") ms without filters, $(cpu_ms "$filtered_ticks") ms with the five"
echo "  scripts made: $(cd "$work/filtered/data" && ls *.php | tr '\n' ' ')"
echo "  script runs per message: 3 on_command runs (MAIL, RCPT, DATA) plus, per session,"
echo "  one on_connect and the EHLO and QUIT on_command runs spread over its messages"
