#!/usr/bin/env bash
# What the session history costs a session: two gateways in the same run,
# each a direct listener in front of one smtp-sink and each with its own
# managed PostgreSQL, one with the history on and one with it off.
#
# Prints, in alternating rounds, 2 KB messages per second (smtp-source, 10
# sessions, one message per session) with the database up, then again with
# the database servers killed before every round (each comes back after the
# database engine's restart delay); the on/off ratios (goal: at least 0.9,
# also with the database stopped); then how long the history writer takes to
# bring the table up to date once the server is back, and its rows per
# second. Never fails on a speed.
#
# Usage: history_throughput.sh BUILD_DIR
# Counts from the environment: CV_BENCH_ROUNDS (5), CV_BENCH_SMALL_MSGS (2000).
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
bin=$(cd "$1/bin" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/bench/bench_lib.sh"
gateway=$bin/cvsrv4
sink_prog=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)
source_prog=$(command -v smtp-source || echo /usr/sbin/smtp-source)
psql=$(pg_config --bindir)/psql
for program in "$gateway" "$sink_prog" "$source_prog" "$psql"; do
  if [[ ! -x $program ]]; then
    echo "history_throughput: $program is missing" >&2
    exit 1
  fi
done
rounds=${CV_BENCH_ROUNDS:-5}
msgs=${CV_BENCH_SMALL_MSGS:-2000}
case_limit_s=60

history_switch() { # side home: the history off on the "off" side
  [[ $1 == off ]] && sed -i 's/<history active="1"/<history active="0"/' "$2/cv_config.xml"
  return 0
}
pair_start history_throughput "$bin" on off history_switch
on_port=${port[on]}
off_port=${port[off]}
psql_in() { pair_psql_in "$@"; }
history_rows() { psql_in on -c "SELECT COUNT(*) FROM history" 2>/dev/null || true; }
for side in on off; do
  for _ in $(seq 300); do
    psql_in "$side" -c "SELECT 1 FROM history LIMIT 1" >/dev/null 2>&1 && break
    sleep 0.1
  done
done

echo "History figures: gateways on 127.0.0.1:$on_port (history on) and :$off_port (history off)"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

source_seconds() { # port messages: smtp-source's wall time, nothing on failure
  local begin
  begin=$(now_ns)
  timeout "$case_limit_s" "$source_prog" -s 10 -m "$2" -l 2048 -M bench.example \
    -f probe@bench.example -t sink@bench.example "127.0.0.1:$1" >/dev/null 2>&1 || return 0
  awk -v ns=$(($(now_ns) - begin)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'
}

# Kills both database servers; each gateway's database engine starts its own
# again after its delay.
kill_databases() {
  local side pid
  for side in on off; do
    pid=$(head -1 "$work/$side/pgsql/postmaster.pid" 2>/dev/null || true)
    [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null || true
  done
}

sent_on=0
report() { # title before-round-hook
  local title=$1 hook=$2 per_round=$((msgs / rounds)) side
  local -a on_rates=() off_rates=() ratios=()
  for _ in $(seq "$rounds"); do
    declare -A r=()
    $hook
    for side in on off; do
      r[$side]=$(rate "$per_round" "$(source_seconds "${port[$side]}" "$per_round")")
    done
    sent_on=$((sent_on + per_round))
    [[ -n ${r[on]} ]] && on_rates+=("${r[on]}")
    [[ -n ${r[off]} ]] && off_rates+=("${r[off]}")
    ratios+=("$(ratio "${r[on]}" "${r[off]}")")
  done
  printf "  %-36s on %8.0f sessions/s  off %8.0f sessions/s  on/off %s\n" "$title" \
    "$(median "${on_rates[@]}")" "$(median "${off_rates[@]}")" "$(median "${ratios[@]}")"
}

echo "  $rounds rounds, the two gateways taking turns; medians over the rounds"
report "2 KB messages, 10 clients, database up" true
report "2 KB messages, 10 clients, database killed" kill_databases
echo "  (goal: on/off at least 0.9)"

# The rows of the sessions of the outage, written once the server is back.
begin=$(now_ns)
before=""
for _ in $(seq 600); do
  n=$(history_rows)
  if [[ -n $n && -z $before ]]; then before=$n; begin=$(now_ns); fi
  [[ -n $n && $n -ge $sent_on ]] && break
  sleep 0.1
done
n=$(history_rows)
catch_ms=$(awk -v ns=$(($(now_ns) - begin)) 'BEGIN { printf "%.0f", ns / 1e6 }')
echo "  history rows: ${n:-none} of $sent_on sessions; the last $((${n:-0} - ${before:-0})) written" \
  "within $catch_ms ms of the server's return (wake every 2 s)"
echo "  history files: $(find "$work/on/history" -name '*.xml' | wc -l)"
