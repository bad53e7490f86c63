#!/usr/bin/env bash
# Memory of the gateway under load: its resident size (VmRSS, and the peak
# VmHWM) after start, after CV_BENCH_RSS_MSGS (100000) 2 KB messages sent by
# smtp-source over 10 sessions at a time, and after one message of 2,000,000
# header fields (refused, "552 5.3.4"). A direct listener in front of
# smtp-sink, in a temporary configuration folder. Prints figures; never fails
# on a size.
#
# Usage: rss_after_load.sh BUILD_DIR
set -euo pipefail
bin=$(cd "$1/bin" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
msgs=${CV_BENCH_RSS_MSGS:-100000}
work=$(mktemp -d /tmp/cv-rss-bench.XXXXXX)
home=$work/home
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
memory() { grep -E '^(VmRSS|VmHWM)' "/proc/$gateway_pid/status" | tr -s ' \t' ' ' | tr '\n' ' '; }

sink_port=$(free_port)
gateway_port=$(free_port)
smtp-sink -u nobody "127.0.0.1:$sink_port" 1024 >"$work/sink.out" 2>&1 &
pids+=($!)
wait_port "$sink_port"
"$root/scripts/prepare-home.sh" "$bin" "$home" >/dev/null
python3 "$root/tests/bench/direct_listener_config.py" "$home/cv_config.xml" "$gateway_port" "$sink_port"
CORVANE_HOME=$home "$bin/cvsrv4" >"$work/gateway.out" 2>&1 &
gateway_pid=$!
pids+=("$gateway_pid")
wait_port "$gateway_port"

echo "gateway memory (KB), direct listener in front of smtp-sink"
echo "  after start:                          $(memory)"
timeout 600 smtp-source -c -l 2048 -m "$msgs" -s 10 "127.0.0.1:$gateway_port" >/dev/null 2>&1 || true
echo "  after $msgs messages of 2 KB, 10 sessions: $(memory)"
python3 - "$gateway_port" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
f = s.makefile("rb")
def reply():
    line = f.readline()
    while line[3:4] == b"-":
        line = f.readline()
    return line
reply()
for command in (b"EHLO bench", b"MAIL FROM:<a@b.example>", b"RCPT TO:<c@d.example>", b"DATA"):
    s.sendall(command + b"\r\n")
    reply()
batch = b"X: y\r\n" * 10000
for _ in range(200):
    s.sendall(batch)
s.sendall(b"\r\nbody\r\n.\r\n")
print("  the 2,000,000-field message:         " + reply().decode().strip())
s.sendall(b"QUIT\r\n")
PY
sleep 1
echo "  after it:                             $(memory)"
