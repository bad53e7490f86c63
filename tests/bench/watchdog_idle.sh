#!/usr/bin/env bash
# The watchdog at rest and at work: its CPU share and resident size while it
# checks 4 listeners (smtp-sink) once a minute, beside a `sleep` process as
# the floor, and how long one check of the 4 listeners takes (`--once`, the
# figure the program prints). Prints figures; never fails on them.
#
# Usage: watchdog_idle.sh BUILD_DIR [SECONDS]
#   SECONDS: how long the idle figures are taken over (CV_BENCH_WD_SECONDS,
#   default 65: one check; 600 for the ten-minute figure).
set -euo pipefail
bin=$(cd "$1/bin" && pwd)
seconds=${2:-${CV_BENCH_WD_SECONDS:-65}}
rounds=${CV_BENCH_WD_ROUNDS:-20}
work=$(mktemp -d /tmp/cv-wd-bench.XXXXXX)
home=$work/home
mkdir -p "$home"
pids=()
source "$(dirname "$0")/bench_lib.sh"
cleanup() {
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT

read -r -a ports <<<"$(free_ports 4)"
listeners=""
for port in "${ports[@]}"; do
  smtp-sink -u nobody "127.0.0.1:$port" 64 >/dev/null 2>&1 &
  pids+=($!)
  listeners+="<listener active=\"1\" ip=\"127.0.0.1\" port=\"$port\" secure=\"0\"/>"
done
for port in "${ports[@]}"; do wait_port "$port"; done
cat >"$home/cv_config.xml" <<XML
<config><paths><logs path="$home/logs"/></paths><proxy><listeners>$listeners</listeners></proxy></config>
XML
cat >"$home/wd_config.xml" <<XML
<config scheme="2" id="bench"><watch_smtp active="1" restart="0" notify="0" timeout_sec="30"
 check_interval_min="1"/><watch_mem active="0"/><watch_snf/><notify_stats active="0"/>
<email_accounts/></config>
XML
chmod 600 "$home/wd_config.xml"

# utime + stime in clock ticks.
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

CORVANE_HOME=$home "$bin/cv4wdsrv" &
wd=$!
pids+=("$wd")
sleep 100000 &
floor=$!
pids+=("$floor")
sleep 0.5
wd0=$(cpu_ticks "$wd")
floor0=$(cpu_ticks "$floor")
sleep "$seconds"
hz=$(getconf CLK_TCK)
for name in cv4wdsrv sleep; do
  pid=$wd start=$wd0
  [[ $name == sleep ]] && pid=$floor start=$floor0
  ticks=$(($(cpu_ticks "$pid") - start))
  awk -v n="$name" -v t="$ticks" -v hz="$hz" -v s="$seconds" \
    -v rss="$(status_kb "$pid" VmRSS)" -v hwm="$(status_kb "$pid" VmHWM)" \
    'BEGIN { printf "%-9s over %d s: CPU %.4f%% of a core (%d ticks), VmRSS %.1f MB, peak %.1f MB\n",
             n, s, 100 * t / hz / s, t, rss / 1024, hwm / 1024 }'
done
checks=$(grep -c "watch_smtp failed" "$home"/logs/WD-*.txt 2>/dev/null || true)
echo "failed checks logged during the idle run: $checks"

times=()
for _ in $(seq "$rounds"); do
  out=$(CORVANE_HOME=$home "$bin/cv4wdsrv" --once)
  times+=("$(sed -n 's/^watch_smtp: 4 listener(s) checked in \([0-9]*\) ms$/\1/p' <<<"$out")")
done
printf '%s\n' "${times[@]}" | sort -n | awk -v r="$rounds" \
  '{ v[NR] = $1 } END { printf "one check of 4 listeners (%d runs): median %d ms, max %d ms\n",
                        r, v[int((NR + 1) / 2)], v[NR] }'
