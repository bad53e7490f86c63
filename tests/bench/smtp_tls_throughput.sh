#!/usr/bin/env bash
# What STARTTLS costs at the gateway: sessions per second and 100 KB messages
# per second through one direct listener, in clear and with STARTTLS, side by
# side in the same run (rounds taking turns), and the gateway's CPU time per
# session and per message either way. The client is smtp_tls_probe (a full
# handshake per session, no resumption); the upstream is smtp-sink, reached
# in clear, so the figures are those of the client leg's TLS. Run once with
# an ECDSA P-256 certificate and once with an RSA 2048 one (the files are
# replaced under the running gateway, which loads them for new sessions).
# Prints figures and never fails on a speed.
#
# Usage: smtp_tls_throughput.sh BUILD_DIR
# Needs BUILD_DIR/bin/cvsrv4, BUILD_DIR/bin/smtp_tls_probe, smtp-sink,
# openssl and python3. Counts from the environment: CV_BENCH_TLS_SESSIONS
# (1000), CV_BENCH_TLS_MSGS (300), CV_BENCH_ROUNDS (5), CV_BENCH_CLIENTS (4).
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build_bin=$(cd "$1/bin" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
probe=$build_bin/smtp_tls_probe
sink_prog=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)
for program in "$build_bin/cvsrv4" "$probe" "$sink_prog"; do
  if [[ ! -x $program ]]; then
    echo "smtp_tls_throughput: $program is missing" >&2
    exit 1
  fi
done
sessions=${CV_BENCH_TLS_SESSIONS:-1000}
msgs=${CV_BENCH_TLS_MSGS:-300}
rounds=${CV_BENCH_ROUNDS:-5}
clients=${CV_BENCH_CLIENTS:-4}
clk_tck=$(getconf CLK_TCK)

work=$(mktemp -d /tmp/cv-tls-bench.XXXXXX)
bin=$work/bin   # a program folder of its own: the certificate lives beside the programs
home=$work/home
sink_pid=""
gateway_pid=""
stop_pid() {
  [[ -n $1 ]] || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop_pid "$gateway_pid"
  stop_pid "$sink_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

read -r sink_port gateway_port < <(python3 - <<'EOF'
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
EOF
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

mkdir -p "$bin/ssl"
cp -r "$build_bin/cvsrv4" "$build_bin/defaults" "$bin/"
for file in libcvlsp4.so php.ini.proxy sql.xml; do
  [[ -e $build_bin/$file ]] && cp "$build_bin/$file" "$bin/"
done
make_certificate() { # openssl -newkey argument...
  openssl req -x509 -newkey "$@" -nodes -days 2 -subj /CN=bench.example \
    -keyout "$work/ssl.key" -out "$work/ssl.crt" >/dev/null 2>&1
  mv "$work/ssl.key" "$bin/ssl/ssl.key"
  mv "$work/ssl.crt" "$bin/ssl/ssl.crt"
}
make_certificate ec -pkeyopt ec_paramgen_curve:prime256v1

"$sink_prog" -u nobody "127.0.0.1:$sink_port" 1024 >"$work/sink.out" 2>&1 &
sink_pid=$!
wait_port "$sink_port" || { echo "smtp_tls_throughput: smtp-sink did not start" >&2; exit 1; }
"$root/scripts/prepare-home.sh" "$bin" "$home" >/dev/null
python3 "$root/tests/bench/direct_listener_config.py" "$home/cv_config.xml" "$gateway_port" "$sink_port"
CORVANE_HOME=$home "$bin/cvsrv4" >"$work/gateway.out" 2>&1 &
gateway_pid=$!
wait_port "$gateway_port" || { echo "smtp_tls_throughput: the gateway did not start" >&2; cat "$work/gateway.out" >&2; exit 1; }

echo "STARTTLS against plain through the gateway (direct mode, smtp-sink behind)"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $clients clients at a time, $rounds rounds"

median() {
  printf '%s\n' "$@" | sort -g | awk 'NF { v[++n] = $1 }
    END { if (n) print (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2) }'
}
# probe run: prints "rate cpu_ticks" or nothing when a session failed
measure() { # count, probe options...
  local count=$1 before after seconds
  shift
  before=$(cpu_ticks "$gateway_pid")
  seconds=$(timeout 120 "$probe" "127.0.0.1:$gateway_port" "$count" --parallel "$clients" "$@" |
    awk -F'\t' '$1 == "seconds" { s = $2 } $1 == "failed" { f = $2 } END { if (f == 0 && s > 0) print s }' || true)
  after=$(cpu_ticks "$gateway_pid")
  [[ -n $seconds ]] && awk -v n="$count" -v s="$seconds" -v t=$((after - before)) 'BEGIN { printf "%.3f %d\n", n / s, t }'
}

run_table() {
  printf "  %-26s %8s %12s %12s %9s %16s %16s\n" case count "plain /s" "STARTTLS /s" tls/plain \
    "plain CPU ms" "STARTTLS CPU ms"
  for kind in sessions msgs; do
    if [[ $kind == sessions ]]; then
      count=$((sessions / rounds)); extra=(); label="sessions (no message)"; goal=0.5
    else
      count=$((msgs / rounds)); extra=(--size 102400); label="100 KB messages"; goal=0.7
    fi
    plain_rates=(); tls_rates=(); ratios=(); plain_ticks=0; tls_ticks=0; failed=0
    measure 20 "${extra[@]}" >/dev/null || true            # warm-up
    measure 20 --starttls "${extra[@]}" >/dev/null || true
    for _ in $(seq "$rounds"); do
      read -r p pt < <(measure "$count" "${extra[@]}" || echo "")
      read -r t tt < <(measure "$count" --starttls "${extra[@]}" || echo "")
      if [[ -z ${p:-} || -z ${t:-} ]]; then failed=1; continue; fi
      plain_rates+=("$p"); tls_rates+=("$t"); plain_ticks=$((plain_ticks + pt)); tls_ticks=$((tls_ticks + tt))
      ratios+=("$(awk -v a="$t" -v b="$p" 'BEGIN { printf "%.4f", a / b }')")
    done
    if ((failed)) || ((${#ratios[@]} == 0)); then
      printf "  %-26s %8s failed (see %s)\n" "$label" "$((count * rounds))" "$home/logs"
      continue
    fi
    n=$((count * ${#ratios[@]}))
    printf "  %-26s %8d %12.1f %12.1f %9.2f %16.3f %16.3f   (goal >= %s)\n" "$label" "$n" \
      "$(median "${plain_rates[@]}")" "$(median "${tls_rates[@]}")" "$(median "${ratios[@]}")" \
      "$(awk -v t=$plain_ticks -v hz="$clk_tck" -v n="$n" 'BEGIN { print t * 1000 / hz / n }')" \
      "$(awk -v t=$tls_ticks -v hz="$clk_tck" -v n="$n" 'BEGIN { print t * 1000 / hz / n }')" "$goal"
  done
}

for key in ecdsa rsa; do
  if [[ $key == rsa ]]; then make_certificate rsa:2048; fi
  echo
  if [[ $key == rsa ]]; then echo "RSA 2048 certificate"; else echo "ECDSA P-256 certificate"; fi
  run_table
done
echo "(CPU: the gateway's utime+stime per session or message, $clk_tck ticks/s)"
