# Helpers shared by the benchmark scripts (sourced, not run). They expect
# `work` (a temporary folder) to be set by the script.

# State letter of a process ("" once it is gone); a child that ended stays a
# zombie (Z) until waited for.
process_state() {
  { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null || true; } | cut -d' ' -f1
}

# SIGTERM, up to 10 s for the end, then SIGKILL.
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

# N ports free on 127.0.0.1 at this moment, on one line.
free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
PY
}

# Waits up to 10 s (or $2 tenths) until something accepts on the port.
wait_port() {
  local port=$1 tries=${2:-100}
  for _ in $(seq "$tries"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# utime + stime of a process, in clock ticks (0 once it is gone).
cpu_ticks() {
  { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null || true; } | awk '{ t = $12 + $13 } END { print t + 0 }'
}

# Resident memory of a process in KB (0 once it is gone).
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

now_ns() { date +%s%N; }

median() { # numbers as arguments; prints nothing for none
  printf '%s\n' "$@" | sort -g | awk 'NF { v[++n] = $1 }
    END { if (n) print (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2) }'
}
rate() { awk -v n="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.3f\n", n / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.4f\n", a / b }'; }
