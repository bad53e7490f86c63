#!/usr/bin/env bash
# What statistics cost a session: two gateways in the same run, each a direct
# listener in front of one smtp-sink with its own managed PostgreSQL, one
# with statistics off and one with them on (the factory setting). The
# recipient's domain is local, so every message counts for its recipient.
#
# Prints, in alternating rounds: sessions per second without a message
# (10 clients) and 2 KB messages per second (smtp-source, 10 sessions); the
# on/off ratios (goal: at least 0.95); then the messages the "on" side's
# table holds after its next flush, as a check that it counted.
# Never fails on a speed.
#
# Usage: stats_throughput.sh BUILD_DIR
# Counts from the environment: CV_BENCH_ROUNDS (5), CV_BENCH_RATE_SESSIONS
# (2000), CV_BENCH_SMALL_MSGS (2000).
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
bin=$(cd "$1/bin" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/bench/bench_lib.sh"
gateway=$bin/cvsrv4
probe=$bin/smtp_latency_probe
sink_prog=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)
source_prog=$(command -v smtp-source || echo /usr/sbin/smtp-source)
psql=$(pg_config --bindir)/psql
for program in "$gateway" "$probe" "$sink_prog" "$source_prog" "$psql"; do
  if [[ ! -x $program ]]; then
    echo "stats_throughput: $program is missing" >&2
    exit 1
  fi
done
rounds=${CV_BENCH_ROUNDS:-5}
sessions=${CV_BENCH_RATE_SESSIONS:-2000}
msgs=${CV_BENCH_SMALL_MSGS:-2000}
case_limit_s=60

stats_switch() { # side home: statistics off on the "off" side
  local active=1
  [[ $1 == off ]] && active=0
  sed -i "s/<stats active=\"[01]\"/<stats active=\"$active\"/" "$2/cv_config.xml"
  mkdir -p "$2/data/accounts/bench.example" # the recipients are local
}
pair_start stats_throughput "$bin" off on stats_switch
off_port=${port[off]}
on_port=${port[on]}

echo "Statistics figures: gateways on 127.0.0.1:$off_port (off) and :$on_port (on)"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  $rounds rounds, the two gateways taking turns; medians over the rounds"
pair_report "sessions without a message, 10 clients" "/s" pair_probe_seconds "$sessions" off on
pair_report "2 KB messages, 10 sessions" "msg/s" pair_source_seconds "$msgs" off on
echo "  (goal: at least 0.95 with statistics on)"
sleep 11 # the next flush
counted=$(pair_psql_in on -c "SELECT coalesce(sum(count), 0) FROM stats_msg" 2>/dev/null || echo "?")
echo "  messages counted by the \"on\" side: $counted"
