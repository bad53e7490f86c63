#!/usr/bin/env bash
# Relay-mode delivery rate: smtp-source -> relay -> smtp-sink, 2 KB messages,
# delivered messages per second as the sink counts them (smtp-sink -c), for
#   1. the gateway in relay mode (every message fsync'd into its queue, then
#      delivered by its delivery thread to the sink through a route),
#   2. Postfix as a relay from a private configuration in a temporary folder
#      (postfix -c, relayhost = the sink), when it can run on this machine,
#   3. smtp-source straight to the sink.
# The three take turns in each of CV_BENCH_ROUNDS (3) rounds; printed are the
# median rates, the medians of the per-round ratios, and the gateway's CPU
# time per delivered message. Figures only; never fails on a speed.
#
# Usage: relay_throughput.sh BUILD_DIR
# Environment: CV_BENCH_RELAY_MSGS (2000 per round), CV_BENCH_RELAY_SESSIONS (10).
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
msgs=${CV_BENCH_RELAY_MSGS:-2000}
sessions=${CV_BENCH_RELAY_SESSIONS:-10}
rounds=${CV_BENCH_ROUNDS:-3}
clk_tck=$(getconf CLK_TCK)
deliver_limit_s=120

work=$(mktemp -d /tmp/cv-relay-bench.XXXXXX)
chmod 755 "$work"
home=$work/home
sink_pid=""
gateway_pid=""
postfix_up=0

cleanup() {
  [[ -n $gateway_pid ]] && { kill -TERM "$gateway_pid" 2>/dev/null || true; wait "$gateway_pid" 2>/dev/null || true; }
  [[ -n $sink_pid ]] && { kill -TERM "$sink_pid" 2>/dev/null || true; wait "$sink_pid" 2>/dev/null || true; }
  ((postfix_up)) && postfix -c "$work/postfix/etc" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

read -r sink_port gateway_port postfix_port < <(python3 - <<'PY'
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
PY
)

wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}
cpu_ticks() {
  { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null || true; } | awk '{ t = $12 + $13 } END { print t + 0 }'
}
now_ns() { date +%s%N; }
median() {
  printf '%s\n' "$@" | sort -g | awk 'NF { v[++n] = $1 }
    END { if (n) print (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2) }'
}

# A fresh sink for each measurement, so its counter starts at 0.
start_sink() {
  "$sink_prog" -u nobody -c "127.0.0.1:$sink_port" 1024 >"$work/sink.out" 2>&1 &
  sink_pid=$!
  wait_port "$sink_port" || { echo "relay_throughput: smtp-sink did not start" >&2; exit 1; }
}
stop_sink() {
  kill -TERM "$sink_pid" 2>/dev/null || true
  wait "$sink_pid" 2>/dev/null || true
  sink_pid=""
}
delivered() { tr '\r' '\n' <"$work/sink.out" | awk -F'mesg=' 'NF > 1 { n = $2 } END { print n + 0 }'; }

# Sends $msgs messages to the port and waits until the sink has them all;
# prints the seconds from the first message to the last delivery.
measure() { # port
  local start end
  start_sink
  start=$(now_ns)
  if ! timeout "$deliver_limit_s" "$source_prog" -s "$sessions" -m "$msgs" -l 2048 -M bench.example \
    -f probe@bench.example -t sink@bench.example "127.0.0.1:$1" >"$work/source.out" 2>&1; then
    sed 's/^/  smtp-source: /' "$work/source.out" | head -3 >&2
    stop_sink
    return 0
  fi
  for _ in $(seq $((deliver_limit_s * 20))); do
    (($(delivered) >= msgs)) && break
    sleep 0.05
  done
  end=$(now_ns)
  if (($(delivered) >= msgs)); then
    awk -v ns=$((end - start)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'
  else
    echo "  only $(delivered) of $msgs delivered" >&2
  fi
  stop_sink
}

# --- the gateway: relay listener, a route to the sink, the factory queue -----
"$root/scripts/prepare-home.sh" "$bin" "$home" >/dev/null
python3 "$root/tests/bench/direct_listener_config.py" "$home/cv_config.xml" "$gateway_port" "$sink_port"
python3 - "$home/cv_config.xml" <<'PY'
import sys
import xml.etree.ElementTree as ET
tree = ET.parse(sys.argv[1])
listener = tree.getroot().find("proxy/listeners/listener")
listener.set("mode", "relay")
listener.set("open", "1")  # on 127.0.0.1 only; the route below takes every message
tree.getroot().find("proxy/security/msg").set("max_per_session", "1000")
tree.write(sys.argv[1], encoding="utf-8", xml_declaration=True)
PY
cat >"$home/routing.xml" <<XML
<routing scheme="1"><path domain="bench.example" host="127.0.0.1" port="$sink_port"/></routing>
XML
CORVANE_HOME=$home "$gateway" >"$work/gateway.out" 2>&1 &
gateway_pid=$!
wait_port "$gateway_port" || { echo "relay_throughput: the gateway did not start" >&2; exit 1; }

# --- Postfix as a relay, private configuration --------------------------------
pf=$work/postfix
if command -v postfix >/dev/null && id postfix >/dev/null 2>&1; then
  mkdir -p "$pf/etc" "$pf/queue" "$pf/data"
  chown postfix:postfix "$pf/data"
  cp /etc/postfix/master.cf "$pf/etc/"
  sed -i "s/^smtp      inet.*/127.0.0.1:$postfix_port inet n - n - - smtpd/" "$pf/etc/master.cf"
  cat >"$pf/etc/main.cf" <<CF
compatibility_level = 3.6
queue_directory = $pf/queue
data_directory = $pf/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
meta_directory = /etc/postfix
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = relay.bench.local
mydestination =
relayhost = [127.0.0.1]:$sink_port
mynetworks = 127.0.0.0/8
maillog_file = $pf/maillog
maillog_file_prefixes = $pf
smtputf8_enable = no
biff = no
CF
  if postfix -c "$pf/etc" start >/dev/null 2>&1 && wait_port "$postfix_port"; then
    postfix_up=1
  else
    echo "note: Postfix could not start from a private configuration; no Postfix figures"
  fi
else
  echo "note: Postfix is not installed; no Postfix figures"
fi

echo "Relay delivery: smtp-source ($sessions sessions, $msgs messages of 2 KB per round) -> relay -> smtp-sink"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds, the three taking turns"
gw_rates=()
pf_rates=()
direct_rates=()
gw_pf=()
gw_direct=()
gw_ticks=0
for _ in $(seq "$rounds"); do
  before=$(cpu_ticks "$gateway_pid")
  s=$(measure "$gateway_port")
  after=$(cpu_ticks "$gateway_pid")
  gw_ticks=$((gw_ticks + after - before))
  gw=$( [[ -n $s ]] && awk -v n="$msgs" -v s="$s" 'BEGIN { printf "%.1f", n / s }' || true)
  direct=""
  s=$(measure "$sink_port")
  [[ -n $s ]] && direct=$(awk -v n="$msgs" -v s="$s" 'BEGIN { printf "%.1f", n / s }')
  postfix_rate=""
  if ((postfix_up)); then
    s=$(measure "$postfix_port")
    [[ -n $s ]] && postfix_rate=$(awk -v n="$msgs" -v s="$s" 'BEGIN { printf "%.1f", n / s }')
  fi
  [[ -n $gw ]] && gw_rates+=("$gw")
  [[ -n $direct ]] && direct_rates+=("$direct")
  [[ -n $postfix_rate ]] && pf_rates+=("$postfix_rate")
  [[ -n $gw && -n $postfix_rate ]] && gw_pf+=("$(awk -v a="$gw" -v b="$postfix_rate" 'BEGIN { printf "%.3f", a / b }')")
  [[ -n $gw && -n $direct ]] && gw_direct+=("$(awk -v a="$gw" -v b="$direct" 'BEGIN { printf "%.3f", a / b }')")
  echo "  round: gateway ${gw:-failed}/s, postfix ${postfix_rate:-n/a}/s, direct ${direct:-failed}/s"
done
printf "  %-28s %12s\n" "delivered messages/s (median)" ""
printf "  %-28s %12s\n" "gateway (relay mode)" "$(median "${gw_rates[@]}")"
printf "  %-28s %12s\n" "postfix (private relay)" "$(median "${pf_rates[@]:-}")"
printf "  %-28s %12s\n" "direct to the sink" "$(median "${direct_rates[@]}")"
printf "  %-28s %12s\n" "gateway / postfix" "$(median "${gw_pf[@]:-}")"
printf "  %-28s %12s\n" "gateway / direct" "$(median "${gw_direct[@]}")"
awk -v t="$gw_ticks" -v hz="$clk_tck" -v n=$((msgs * rounds)) \
  'BEGIN { printf "  gateway CPU per delivered message: %.3f ms (utime+stime over its rounds)\n", t * 1000 / hz / n }'
