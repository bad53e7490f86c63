#!/usr/bin/env bash
# Message rate through the gateway while its maintenance pass deletes 20,000
# failed-queue files and packs 200 MB of yesterday's logs, next to the rate of
# the same load once the pass has ended, in the same run; then the resource
# monitor thread's own CPU time over a while (from /proc/<pid>/task/<tid>/stat).
#
# Usage: maintenance_load.sh BUILD_DIR
# Needs BUILD_DIR/bin/cvsrv4, Postfix's smtp-sink and smtp-source, 7zz and
# python3. From the environment: CV_BENCH_FAILED_FILES (20000),
# CV_BENCH_LOG_MB (200), CV_BENCH_MSGS (200 per round), CV_BENCH_MONITOR_S (60).
# Prints figures and never fails on a speed.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
bin=$(cd "$1/bin" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
gateway=$bin/cvsrv4
sink_prog=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)
source_prog=$(command -v smtp-source || echo /usr/sbin/smtp-source)
for program in "$gateway" "$sink_prog" "$source_prog"; do
  [[ -x $program ]] || { echo "maintenance_load: $program is missing" >&2; exit 1; }
done
failed_files=${CV_BENCH_FAILED_FILES:-20000}
log_mb=${CV_BENCH_LOG_MB:-200}
msgs=${CV_BENCH_MSGS:-200}
monitor_s=${CV_BENCH_MONITOR_S:-60}
case_limit_s=120

work=$(mktemp -d /tmp/cv-maint-bench-XXXXXX)
home=$work/home
source "$root/tests/bench/bench_lib.sh"
sink_pid=""
gateway_pid=""
cleanup() {
  stop_pid "$gateway_pid"
  stop_pid "$sink_pid"
  rm -rf "$work"
}
trap cleanup EXIT

read -r sink_port gateway_port gui_port < <(free_ports 3)
"$sink_prog" -u nobody "127.0.0.1:$sink_port" 1024 >"$work/sink.out" 2>&1 &
sink_pid=$!
wait_port "$sink_port" || { echo "maintenance_load: smtp-sink did not start" >&2; exit 1; }

"$root/scripts/prepare-home.sh" "$bin" "$home" >/dev/null
python3 "$root/tests/bench/direct_listener_config.py" "$home/cv_config.xml" "$gateway_port" "$sink_port"
python3 - "$home/cv_config.xml" "$gui_port" <<'PY'
import sys
import xml.etree.ElementTree as ET
tree = ET.parse(sys.argv[1])
tree.getroot().find("gui").set("listen_port", sys.argv[2])
log = tree.getroot().find("log")
log.find("events").set("maintenance", "1")
log.find("pack").set("active", "1")
log.find("lifetime").set("days", "7")
tree.write(sys.argv[1])
PY

# The work the pass will find: old failed mail and yesterday's logs.
python3 - "$home/queue/failed" "$failed_files" "$home/logs" "$log_mb" <<'PY'
import datetime, os, random, sys
failed, count, logs, mb = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
for i in range(count):
    folder = os.path.join(failed, "2001-01", "%02d" % (1 + i % 28), "%02d" % (i % 24))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "%06d.eml" % i), "w") as f:
        f.write("Subject: failed %d\r\n\r\nbody\r\n" % i)
day = (datetime.date.today() - datetime.timedelta(days=1)).isoformat()
os.makedirs(os.path.join(logs, "proxy"), exist_ok=True)
rng = random.Random(1)
words = ["session", "MAIL FROM", "RCPT TO", "250 OK", "relay", "client", "accepted", "queued"]
for name, share in (("SRV-%s.txt" % day, 1), ("MTA-%s.txt" % day, 1), ("proxy/%s.txt" % day, 2)):
    with open(os.path.join(logs, name), "w") as f:
        target = mb * 1024 * 1024 * share // 4
        written = 0
        while written < target:
            line = "%s 12:00:00 #%d %s <%08x@example.com>\n" % (
                day, rng.randrange(100000), rng.choice(words), rng.getrandbits(32))
            f.write(line)
            written += len(line)
PY

CORVANE_HOME=$home "$gateway" >"$work/gateway.out" 2>&1 &
gateway_pid=$!
wait_port "$gateway_port" || { echo "maintenance_load: the gateway did not start" >&2; exit 1; }

source_seconds() { # messages: smtp-source's wall time over 10 sessions; nothing on failure
  local begin
  begin=$(now_ns)
  timeout "$case_limit_s" "$source_prog" -s 10 -m "$1" -l 2048 -M bench.example \
    -f probe@bench.example -t sink@bench.example "127.0.0.1:$gateway_port" >/dev/null 2>&1 || return 0
  awk -v ns=$(($(now_ns) - begin)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'
}
srv_log() { cat "$home"/logs/SRV-"$(date +%F)".txt 2>/dev/null || true; }
pass_done() { srv_log | grep -q "Maintenance completed"; }

echo "Maintenance under load: $failed_files failed-queue files, $log_mb MB of logs, $msgs messages per round"
during_msgs=0
during_s=0
pass_begin=$(now_ns)
while ! pass_done; do
  s=$(source_seconds "$msgs")
  [[ -n $s ]] || break
  during_msgs=$((during_msgs + msgs))
  during_s=$(awk -v a="$during_s" -v b="$s" 'BEGIN { print a + b }')
  (( $(now_ns) - pass_begin < 600000000000 )) || break
done
pass_s=$(awk -v ns=$(($(now_ns) - pass_begin)) 'BEGIN { printf "%.1f\n", ns / 1e9 }')
rounds=$(( during_msgs / msgs ))
(( rounds > 0 )) || rounds=1
after_msgs=0
after_s=0
for _ in $(seq "$rounds"); do
  s=$(source_seconds "$msgs")
  [[ -n $s ]] || break
  after_msgs=$((after_msgs + msgs))
  after_s=$(awk -v a="$after_s" -v b="$s" 'BEGIN { print a + b }')
done
during_rate=$(rate "$during_msgs" "$during_s")
after_rate=$(rate "$after_msgs" "$after_s")
echo "  pass took about ${pass_s}s (load began with the gateway)"
echo "  messages/s during the pass: ${during_rate:-n/a} ($during_msgs messages)"
echo "  messages/s without a pass:  ${after_rate:-n/a} ($after_msgs messages)"
echo "  ratio (goal >= 0.8):        $(ratio "${during_rate:-0}" "${after_rate:-0}")"
left=$(find "$home/queue/failed" -type f | wc -l)
zips=$(find "$home/logs" -name '*.zip' | wc -l)
echo "  failed files left: $left, archives made: $zips"
srv_log | grep -E "Packed log|Can't|Failed" | sed 's/^/  log: /' | head -5 || true

# The resource monitor thread names itself "cv-cpu". Its CPU time comes from
# the thread's stat (clock ticks) and, finer, from its schedstat (ns).
tid=""
for task in /proc/"$gateway_pid"/task/*; do
  if [[ $(cat "$task/comm" 2>/dev/null) == cv-cpu ]]; then tid=${task##*/}; fi
done
if [[ -z $tid ]]; then
  echo "  resource monitor thread: not found"
  exit 0
fi
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$gateway_pid/task/$tid/stat"; }
run_ns() { awk '{ print $1 }' "/proc/$gateway_pid/task/$tid/schedstat" 2>/dev/null || echo 0; }
hz=$(getconf CLK_TCK)
before=$(ticks)
before_ns=$(run_ns)
sleep "$monitor_s"
after=$(ticks)
after_ns=$(run_ns)
awk -v t=$((after - before)) -v hz="$hz" -v s="$monitor_s" -v ns=$((after_ns - before_ns)) \
  'BEGIN { printf "  resource monitor CPU over %ds: %.4f%% of one core by stat (%d ticks), %.4f%% by schedstat (goal < 0.05%%)\n", s, 100 * t / hz / s, t, 100 * ns / 1e9 / s }'
