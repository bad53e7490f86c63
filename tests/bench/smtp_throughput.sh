#!/usr/bin/env bash
# SMTP figures of the gateway in direct mode, each next to the same load sent
# straight to smtp-sink in the same run:
#   1. latency of every SMTP command (smtp_latency_probe, one session at a time)
#      and what the gateway adds to it;
#   2. sessions per second of a session without a message (EHLO, MAIL, RCPT,
#      RSET, QUIT), 1 and 10 clients at a time;
#   3. messages per second with smtp-source, 2 KB and 100 KB messages, 1, 10
#      and 50 sessions at a time, and the gateway's CPU time per message.
# One smtp-sink and one gateway (a direct listener in front of the sink, in a
# temporary configuration folder) serve the whole run. Prints figures and never
# fails on a speed; on a shared machine compare the ratios, not the absolutes.
#
# Usage: smtp_throughput.sh BUILD_DIR
# Needs BUILD_DIR/bin/cvsrv4 and BUILD_DIR/bin/smtp_latency_probe, Postfix's
# smtp-sink and smtp-source, python3. Counts can be changed from the
# environment: CV_BENCH_SMALL_MSGS (2000), CV_BENCH_LARGE_MSGS (300),
# CV_BENCH_PROBE_SESSIONS (1000), CV_BENCH_RATE_SESSIONS (2000); the rates
# are measured in CV_BENCH_ROUNDS (5) turns of sink and gateway.
# CV_BENCH_CPUS (a taskset list such as "0") runs every process of the run on
# those CPUs: on a virtual machine a wake-up across CPUs can cost as much as a
# whole relayed command, and which CPUs the sink, gateway and client happen to
# land on then decides the latency figures; pinning makes them repeatable.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
bin=$(cd "$1/bin" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
gateway=$bin/cvsrv4
probe=$bin/smtp_latency_probe
sink_prog=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)
source_prog=$(command -v smtp-source || echo /usr/sbin/smtp-source)
for program in "$gateway" "$probe" "$sink_prog" "$source_prog"; do
  if [[ ! -x $program ]]; then
    echo "smtp_throughput: $program is missing" >&2
    exit 1
  fi
done

small_msgs=${CV_BENCH_SMALL_MSGS:-2000}
large_msgs=${CV_BENCH_LARGE_MSGS:-300}
probe_sessions=${CV_BENCH_PROBE_SESSIONS:-1000}
rate_sessions=${CV_BENCH_RATE_SESSIONS:-2000}
rounds=${CV_BENCH_ROUNDS:-5}
pin=()
if [[ -n ${CV_BENCH_CPUS:-} ]]; then pin=(taskset -c "$CV_BENCH_CPUS"); fi
case_limit_s=60 # longest one smtp-source or probe run may take before it counts as failed
clk_tck=$(getconf CLK_TCK)

work=$(mktemp -d /tmp/cv-smtp-bench.XXXXXX)
home=$work/home # the gateway's configuration folder
sink_pid=""
gateway_pid=""

# State letter of a process ("" once it is gone); a child that ended stays a
# zombie (Z) until waited for.
process_state() {
  { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null || true; } | cut -d' ' -f1
}
stop_pid() {
  local pid=$1 state
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    state=$(process_state "$pid")
    [[ -z $state || $state == Z ]] && break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$gateway_pid"
  stop_pid "$sink_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Two ports free on 127.0.0.1 at this moment.
read -r sink_port gateway_port < <(python3 - <<'EOF'
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
EOF
)

wait_port() {
  local port=$1
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# utime + stime of a process, in clock ticks (0 once it is gone).
cpu_ticks() {
  { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null || true; } | awk '{ t = $12 + $13 } END { print t + 0 }'
}

now_ns() { date +%s%N; }

run_probe() { timeout "$case_limit_s" "${pin[@]}" "$probe" "$@"; }

gateway_alive() {
  local state status=0
  state=$(process_state "$gateway_pid")
  [[ -n $state && $state != Z ]] && return 0
  wait "$gateway_pid" || status=$?
  gateway_pid=""
  if ((status > 128)); then
    echo "smtp_throughput: the gateway ended by signal $((status - 128)); its output:" >&2
  else
    echo "smtp_throughput: the gateway ended with status $status; its output:" >&2
  fi
  tail -20 "$work/gateway.out" >&2 || true
  echo "last lines of its session log:" >&2
  tail -n 15 "$home"/logs/proxy/* 2>/dev/null >&2 || true
  exit 1
}

# --- the sink and the gateway in front of it ---------------------------------
"${pin[@]}" "$sink_prog" -u nobody "127.0.0.1:$sink_port" 1024 >"$work/sink.out" 2>&1 &
sink_pid=$!
wait_port "$sink_port" || { echo "smtp_throughput: smtp-sink did not start" >&2; exit 1; }

"$root/scripts/prepare-home.sh" "$bin" "$home" >/dev/null
python3 "$root/tests/bench/direct_listener_config.py" "$home/cv_config.xml" "$gateway_port" "$sink_port"
CORVANE_HOME=$home "${pin[@]}" "$gateway" >"$work/gateway.out" 2>&1 &
gateway_pid=$!
wait_port "$gateway_port" || { echo "smtp_throughput: the gateway did not start" >&2; gateway_alive; exit 1; }
gateway_alive

echo "SMTP figures: smtp-sink on 127.0.0.1:$sink_port, gateway (direct mode) on 127.0.0.1:$gateway_port"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)${CV_BENCH_CPUS:+, every process on CPUs $CV_BENCH_CPUS}"

# Whether a message goes through the gateway at all (one session, short wait).
data_through_gateway=0
if run_probe "127.0.0.1:$gateway_port" 1 --data --warmup 0 --timeout-ms 3000 \
  >"$work/data_check.out" 2>&1; then
  data_through_gateway=1
else
  data_failure=$(grep -m1 'failed' "$work/data_check.out" | sed 's/^smtp_latency_probe [^ ]*: //' || true)
  echo "note: a message through the gateway did not complete ($data_failure);"
  echo "      message figures below are straight to the sink only"
fi
gateway_alive

# --- 1. per-command latency ----------------------------------------------------
# In $rounds rounds, sink and gateway taking turns; each figure is the median
# over the rounds of that round's median (or p90), which a burst of other work
# on the machine moves less than one long run.
latency_table() { # title, extra probe options...
  local title=$1 round side port
  shift
  rm -f "$work"/lat.*
  for round in $(seq "$rounds"); do
    for side in sink gw; do
      if [[ $side == sink ]]; then port=$sink_port; else port=$gateway_port; fi
      run_probe "127.0.0.1:$port" $((probe_sessions / rounds)) --warmup 10 --tsv "$@" \
        >"$work/lat.$side.$round" 2>"$work/probe.err" ||
        sed 's/^/  probe: /' "$work/probe.err" >&2
    done
    gateway_alive
  done
  echo
  echo "$title"
  echo "  $((probe_sessions / rounds * rounds)) sessions each, one after the other, in $rounds rounds; microseconds"
  echo "  (medians over the rounds); added = gateway - sink"
  awk -F'\t' '
    function median(list,    v, n, i, j, x) {
      n = split(list, v, " ")
      for (i = 2; i <= n; i++) {
        x = v[i] + 0
        for (j = i - 1; j >= 1 && v[j] + 0 > x; j--) v[j + 1] = v[j]
        v[j + 1] = x
      }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    NF == 4 {
      side = FILENAME ~ /[.]sink[.]/ ? "s" : "g"
      med[side, $1] = med[side, $1] " " $3
      p90[side, $1] = p90[side, $1] " " $4
    }
    END {
      split("connect ehlo mail rcpt data body rset quit session", order, " ")
      split("connect+greeting EHLO MAIL_FROM RCPT_TO DATA_(354) body+._(250) RSET QUIT whole_session",
            names, " ")
      printf "  %-18s %10s %10s %10s %10s %10s %10s\n", "step", "sink med", "sink p90",
             "gw med", "gw p90", "added med", "added p90"
      for (i = 1; i <= 9; i++) {
        k = order[i]
        has_s = (("s", k) in med); has_g = (("g", k) in med)
        if (!has_s && !has_g) continue
        if (has_s) { sm[k] = median(med["s", k]); s9[k] = median(p90["s", k]) }
        if (has_g) { gm[k] = median(med["g", k]); g9[k] = median(p90["g", k]) }
        name = names[i]; gsub("_", " ", name)
        printf "  %-18s %10s %10s %10s %10s %10s %10s\n", name,
               has_s ? sprintf("%.1f", sm[k]) : "n/a", has_s ? sprintf("%.1f", s9[k]) : "n/a",
               has_g ? sprintf("%.1f", gm[k]) : "n/a", has_g ? sprintf("%.1f", g9[k]) : "n/a",
               has_s && has_g ? sprintf("%+.1f", gm[k] - sm[k]) : "n/a",
               has_s && has_g ? sprintf("%+.1f", g9[k] - s9[k]) : "n/a"
      }
      # Commands the gateway hands to the server and whose reply it relays.
      split("ehlo mail rcpt rset quit", relayed, " ")
      n = 0; total = 0
      for (i = 1; i <= 5; i++) {
        k = relayed[i]
        if ((k in sm) && (k in gm)) { n++; total += gm[k] - sm[k] }
      }
      if (n > 0)
        printf "  added median, mean over the %d relayed commands (EHLO..QUIT): %.1f us (goal: at most 100 us)\n",
               n, total / n
      if ("data" in gm)
        print "  (the gateway answers DATA itself; body+. is the message taken and handed to the server)"
    }' "$work"/lat.*
}

latency_table "Latency per command, no message (EHLO, MAIL, RCPT, RSET, QUIT)"
if ((data_through_gateway)); then
  latency_table "Latency per command with a 2 KB message (DATA, body)" --data --size 2048
fi

# --- rates: sink and gateway take turns ---------------------------------------
# Each rate is measured in $rounds rounds, sink and gateway one after the other
# in every round, so a burst of other work on the machine lands on both sides
# alike. Printed: the median rate of each side and the median of the per-round
# ratios; the gateway's CPU time is the total over its rounds.

median() { # numbers as arguments; prints nothing for none
  printf '%s\n' "$@" | sort -g | awk 'NF { v[++n] = $1 }
    END { if (n) print (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2) }'
}
rate() { awk -v n="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.3f\n", n / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.4f\n", a / b }'; }
fmt() { # format value [fallback]
  if [[ -n $2 ]]; then
    awk -v v="$2" -v f="$1" 'BEGIN { printf f, v }'
  else
    echo "${3:-failed}"
  fi
}

# --- 2. sessions per second ------------------------------------------------------
probe_seconds() { # port sessions clients: the probe's wall time; nothing on failure
  run_probe "127.0.0.1:$1" "$2" --parallel "$3" --warmup "$rate_warmup" --tsv 2>/dev/null |
    awk -F'\t' '$1 == "seconds" { s = $2 } $1 == "failed" { f = $2 } END { if (f == 0 && s > 0) print s }' ||
    true
}

rate_warmup=5
echo
echo "Sessions per second, session without a message (connect, EHLO, MAIL, RCPT, RSET, QUIT)"
echo "  $rounds rounds, sink and gateway taking turns; medians over the rounds"
printf "  %-8s %10s %12s %12s %10s %18s\n" clients sessions "sink /s" "gateway /s" gw/sink \
  "gw CPU ms/session"
per_round=$((rate_sessions / rounds))
for clients in 1 10; do
  sink_rates=()
  gw_rates=()
  ratios=()
  sink_failed=0
  gw_failed=0
  gw_ticks=0
  for _ in $(seq "$rounds"); do
    sink_rate=$(rate "$per_round" "$(probe_seconds "$sink_port" "$per_round" "$clients")")
    before=$(cpu_ticks "$gateway_pid")
    gw_rate=$(rate "$per_round" "$(probe_seconds "$gateway_port" "$per_round" "$clients")")
    after=$(cpu_ticks "$gateway_pid")
    gateway_alive
    gw_ticks=$((gw_ticks + after - before))
    [[ -n $sink_rate ]] && sink_rates+=("$sink_rate") || sink_failed=1
    [[ -n $gw_rate ]] && gw_rates+=("$gw_rate") || gw_failed=1
    ratios+=("$(ratio "$gw_rate" "$sink_rate")")
  done
  sink_rate=""
  gw_rate=""
  gw_ratio=""
  ((sink_failed)) || sink_rate=$(median "${sink_rates[@]}")
  ((gw_failed)) || gw_rate=$(median "${gw_rates[@]}")
  ((sink_failed || gw_failed)) || gw_ratio=$(median "${ratios[@]}")
  # The warm-up sessions count for the CPU time, not for the rate.
  gw_cpu=""
  ((gw_failed)) ||
    gw_cpu=$(awk -v t="$gw_ticks" -v hz="$clk_tck" -v n=$(((per_round + rate_warmup) * rounds)) \
      'BEGIN { print t * 1000 / hz / n }')
  printf "  %-8s %10d %12s %12s %10s %18s\n" "$clients" $((per_round * rounds)) \
    "$(fmt %.0f "$sink_rate")" "$(fmt %.0f "$gw_rate")" "$(fmt %.2f "$gw_ratio" n/a)" \
    "$(fmt %.3f "$gw_cpu" n/a)"
done

# --- 3. messages per second --------------------------------------------------------
# Runs smtp-source; prints the wall time in seconds, or nothing on failure.
run_source() { # port sessions messages bytes
  local start end
  start=$(now_ns)
  if timeout "$case_limit_s" "${pin[@]}" "$source_prog" -s "$2" -m "$3" -l "$4" -M bench.example \
    -f probe@bench.example -t sink@bench.example "127.0.0.1:$1" >"$work/source.out" 2>&1; then
    end=$(now_ns)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'
  else
    sed 's/^/  smtp-source: /' "$work/source.out" | head -3 >&2
  fi
}

echo
echo "Messages per second (smtp-source, one message per session, payload bytes as given)"
echo "  $rounds rounds, sink and gateway taking turns; medians over the rounds"
printf "  %-7s %8s %6s %12s %12s %9s %15s %15s\n" size sessions msgs "sink msg/s" "gw msg/s" \
  gw/sink "gw CPU ms/msg" "sink CPU ms/msg"
for size in 2048 102400; do
  if ((size == 2048)); then msgs=$small_msgs; label="2 KB"; else msgs=$large_msgs; label="100 KB"; fi
  per_round=$((msgs / rounds))
  for sessions in 1 10 50; do
    sink_rates=()
    gw_rates=()
    ratios=()
    sink_failed=0
    gw_failed=0
    sink_ticks=0
    gw_ticks=0
    for _ in $(seq "$rounds"); do
      before=$(cpu_ticks "$sink_pid")
      sink_rate=$(rate "$per_round" "$(run_source "$sink_port" "$sessions" "$per_round" "$size")")
      after=$(cpu_ticks "$sink_pid")
      sink_ticks=$((sink_ticks + after - before))
      [[ -n $sink_rate ]] && sink_rates+=("$sink_rate") || sink_failed=1
      if ((data_through_gateway)); then
        before=$(cpu_ticks "$gateway_pid")
        gw_rate=$(rate "$per_round" "$(run_source "$gateway_port" "$sessions" "$per_round" "$size")")
        after=$(cpu_ticks "$gateway_pid")
        gateway_alive
        gw_ticks=$((gw_ticks + after - before))
        [[ -n $gw_rate ]] && gw_rates+=("$gw_rate") || gw_failed=1
        ratios+=("$(ratio "$gw_rate" "$sink_rate")")
      fi
    done
    n=$((per_round * rounds))
    sink_rate=""
    sink_cpu=""
    if ((!sink_failed)); then
      sink_rate=$(median "${sink_rates[@]}")
      sink_cpu=$(awk -v t="$sink_ticks" -v hz="$clk_tck" -v n="$n" 'BEGIN { print t * 1000 / hz / n }')
    fi
    gw_rate=""
    gw_ratio=""
    gw_cpu=""
    gw_fallback=n/a
    if ((data_through_gateway)); then
      gw_fallback=failed
      if ((!gw_failed)); then
        gw_rate=$(median "${gw_rates[@]}")
        gw_cpu=$(awk -v t="$gw_ticks" -v hz="$clk_tck" -v n="$n" 'BEGIN { print t * 1000 / hz / n }')
        ((sink_failed)) || gw_ratio=$(median "${ratios[@]}")
      fi
    fi
    printf "  %-7s %8d %6d %12s %12s %9s %15s %15s\n" "$label" "$sessions" "$n" \
      "$(fmt %.1f "$sink_rate")" "$(fmt %.1f "$gw_rate" "$gw_fallback")" \
      "$(fmt %.2f "$gw_ratio" n/a)" "$(fmt %.3f "$gw_cpu" n/a)" "$(fmt %.3f "$sink_cpu" n/a)"
  done
done
echo "(CPU: utime+stime of the process over its rounds, $clk_tck ticks/s, divided by the messages)"

# --- 4. relay mode: delivered through the queue --------------------------------
echo
"$root/tests/bench/relay_throughput.sh" "$1" || echo "relay_throughput: failed" >&2
