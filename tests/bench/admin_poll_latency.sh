#!/usr/bin/env bash
# The control panel's poll of the administration server ("/info" get with
# "tick,session,state" over one keep-alive connection): latency p50/p99 idle
# and while smtp-source drives 50 concurrent sessions through the gateway to
# smtp-sink, their ratio, and the gateway's CPU time per poll over the idle
# polls. One sink and one gateway serve the run. Prints figures, never fails
# on a speed.
#
# Usage: admin_poll_latency.sh BUILD_DIR
# Environment: CV_BENCH_POLLS (10000), CV_BENCH_LOAD_MSGS (20000, the most
# smtp-source sends; it is stopped when the loaded polls are done).
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
bin=$(cd "$1/bin" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/bench/bench_lib.sh"
sink_prog=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)
source_prog=$(command -v smtp-source || echo /usr/sbin/smtp-source)
polls=${CV_BENCH_POLLS:-10000}
load_msgs=${CV_BENCH_LOAD_MSGS:-20000}
password=bench-Admin-pw
clk_tck=$(getconf CLK_TCK)

work=$(mktemp -d /tmp/cv-admin-bench.XXXXXX)
home=$work/home
sink_pid="" gateway_pid="" load_pid=""
cleanup() {
  stop_pid "$load_pid"
  stop_pid "$gateway_pid"
  stop_pid "$sink_pid"
  rm -rf "$work"
}
trap cleanup EXIT

read -r sink_port gateway_port gui_port < <(free_ports 3)
"$sink_prog" -u nobody "127.0.0.1:$sink_port" 1024 >"$work/sink.out" 2>&1 &
sink_pid=$!
wait_port "$sink_port" || { echo "admin_poll_latency: smtp-sink did not start" >&2; exit 1; }
"$root/scripts/prepare-home.sh" "$bin" "$home" >/dev/null
python3 "$root/tests/bench/direct_listener_config.py" "$home/cv_config.xml" "$gateway_port" "$sink_port"
sed -i "s/listen_port=\"[0-9]*\"/listen_port=\"$gui_port\"/" "$home/cv_config.xml"
CORVANE_HOME=$home CORVANE_ADMIN_PASSWORD=$password "$bin/cvsrv4" >"$work/gateway.out" 2>&1 &
gateway_pid=$!
wait_port "$gui_port" && wait_port "$gateway_port" || {
  echo "admin_poll_latency: the gateway did not start" >&2
  tail -20 "$work/gateway.out" >&2
  exit 1
}

echo "Administration poll: gateway on 127.0.0.1:$gateway_port, admin server on 127.0.0.1:$gui_port"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/admin_poll_probe" "$gui_port" "$password" 200 >/dev/null # warm-up

cpu_before=$(cpu_ticks "$gateway_pid")
start=$(now_ns)
read -r idle_p50 idle_p99 idle_max < <("$bin/admin_poll_probe" "$gui_port" "$password" "$polls")
elapsed_ns=$(($(now_ns) - start))
cpu_after=$(cpu_ticks "$gateway_pid")
cpu_us_per_poll=$(awk -v t=$((cpu_after - cpu_before)) -v hz="$clk_tck" -v n="$polls" \
  'BEGIN { printf "%.1f", t / hz * 1e6 / n }')

"$source_prog" -c -l 2048 -s 50 -m "$load_msgs" -f a@example.org -t b@example.net \
  "127.0.0.1:$gateway_port" >"$work/source.out" 2>&1 &
load_pid=$!
sleep 1
read -r load_p50 load_p99 load_max < <("$bin/admin_poll_probe" "$gui_port" "$password" "$polls")
load_alive=no
[[ $(process_state "$load_pid") == [RSD] ]] && load_alive=yes
stop_pid "$load_pid"
load_pid=""

printf '%-34s %10s %10s %10s\n' "" "p50 us" "p99 us" "max us"
printf '%-34s %10s %10s %10s\n' "idle ($polls polls)" "$idle_p50" "$idle_p99" "$idle_max"
printf '%-34s %10s %10s %10s\n' "50 SMTP sessions ($polls polls)" "$load_p50" "$load_p99" "$load_max"
echo "p50 ratio loaded/idle: $(ratio "$load_p50" "$idle_p50"), p99 ratio: $(ratio "$load_p99" "$idle_p99")"
echo "smtp-source still sending at the end of the loaded polls: $load_alive"
echo "gateway CPU per idle poll: $cpu_us_per_poll us ($(awk -v n="$polls" -v e="$elapsed_ns" \
  'BEGIN { printf "%.0f", n / (e / 1e9) }') polls/s); at 1 poll/s that is $(awk -v c="$cpu_us_per_poll" \
  'BEGIN { printf "%.4f", c / 1e4 }')% of a core"
