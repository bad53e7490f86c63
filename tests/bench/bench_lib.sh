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

# --- two gateways taking turns ------------------------------------------------------
# These expect `probe` (smtp_latency_probe), `source_prog` (smtp-source),
# `case_limit_s`, `rounds` and an associative array `port` of the two sides.

# The probe's wall time for SESSIONS sessions of 10 clients; nothing on failure.
pair_probe_seconds() { # port sessions
  timeout "$case_limit_s" "$probe" "127.0.0.1:$1" "$2" --parallel 10 --warmup 5 --tsv 2>/dev/null |
    awk -F'\t' '$1 == "seconds" { s = $2 } $1 == "failed" { f = $2 } END { if (f == 0 && s > 0) print s }' ||
    true
}

# smtp-source's wall time for MESSAGES 2 KB messages over 10 sessions; nothing on failure.
pair_source_seconds() { # port messages
  local begin
  begin=$(now_ns)
  timeout "$case_limit_s" "$source_prog" -s 10 -m "$2" -l 2048 -M bench.example \
    -f probe@bench.example -t sink@bench.example "127.0.0.1:$1" >/dev/null 2>&1 || return 0
  awk -v ns=$(($(now_ns) - begin)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'
}

# Alternating rounds against the two sides; prints the medians and of OTHER/BASE.
pair_report() { # title unit measure-function count base other
  local title=$1 unit=$2 fn=$3 per_round=$(($4 / rounds)) base=$5 other=$6 side
  local -a base_rates=() other_rates=() ratios=()
  for _ in $(seq "$rounds"); do
    declare -A r=()
    for side in "$base" "$other"; do
      r[$side]=$(rate "$per_round" "$($fn "${port[$side]}" "$per_round")")
    done
    [[ -n ${r[$base]} ]] && base_rates+=("${r[$base]}")
    [[ -n ${r[$other]} ]] && other_rates+=("${r[$other]}")
    ratios+=("$(ratio "${r[$other]}" "${r[$base]}")")
  done
  printf "  %-34s %s %8.0f %s  %s %8.0f %s  %s/%s %s\n" "$title" "$base" \
    "$(median "${base_rates[@]}")" "$unit" "$other" "$(median "${other_rates[@]}")" "$unit" \
    "$other" "$base" "$(median "${ratios[@]}")"
}

# --- two gateways with their own managed databases before one smtp-sink ----------
# After pair_start NAME BIN_DIR SIDE_A SIDE_B [CONFIGURE]: `work` is a fresh
# folder removed at exit, `sink_port` has smtp-sink, and `port[SIDE]` each
# gateway's direct listener (home "$work/SIDE", database socket folder
# "$work/SIDE/pgsql"). CONFIGURE SIDE HOME runs on each home before its start.
pair_start() { # name bin side-a side-b [configure]
  local name=$1 bin_dir=$2 configure=${5:-} side home
  pair_sides=("$3" "$4")
  pair_name=$name
  pair_psql=$(pg_config --bindir)/psql
  work=$(mktemp -d "/tmp/cv-$name-bench.XXXXXX")
  chmod 755 "$work" # the database servers' account must reach its folders
  trap pair_cleanup EXIT
  trap 'exit 130' INT TERM
  local ports
  read -r -a ports < <(free_ports 3)
  sink_port=${ports[0]}
  declare -gA port=(["$3"]=${ports[1]} ["$4"]=${ports[2]})
  declare -gA gw_pid=()
  "${sink_prog:-/usr/sbin/smtp-sink}" -u nobody "127.0.0.1:$sink_port" 1024 >"$work/sink.out" 2>&1 &
  pair_sink_pid=$!
  wait_port "$sink_port" || { echo "$name: smtp-sink did not start" >&2; exit 1; }
  for side in "${pair_sides[@]}"; do
    home=$work/$side
    "$root/scripts/prepare-home.sh" "$bin_dir" "$home" >/dev/null
    python3 "$root/tests/bench/direct_listener_config.py" "$home/cv_config.xml" "${port[$side]}" \
      "$sink_port"
    sed -i 's/<db_engine start="0"/<db_engine start="1"/' "$home/cv_config.xml"
    [[ -n $configure ]] && "$configure" "$side" "$home"
    CORVANE_HOME=$home "$bin_dir/cvsrv4" >"$work/$side.out" 2>&1 &
    gw_pid[$side]=$!
  done
  for side in "${pair_sides[@]}"; do
    wait_port "${port[$side]}" 600 || { echo "$name: the $side gateway did not start" >&2
      tail -5 "$work/$side.out" >&2; exit 1; }
  done
}

pair_cleanup() {
  local side
  for side in "${!gw_pid[@]}"; do stop_pid "${gw_pid[$side]}"; done
  stop_pid "${pair_sink_pid:-}"
  rm -rf "$work"
}

# psql on a side's database: pair_psql_in SIDE ARGS...
pair_psql_in() {
  "$pair_psql" -X -q -v ON_ERROR_STOP=1 -h "$work/$1/pgsql" -U postgres -d corvane -At "${@:2}"
}
