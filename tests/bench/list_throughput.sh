#!/usr/bin/env bash
# What full good and bad lists cost a session: two gateways in the same run,
# each a direct listener in front of one smtp-sink and each with its own
# managed PostgreSQL, one with empty lists and one whose lists hold 100,000
# entries (50,000 IP entries, single addresses and /24 ranges, good and bad;
# 45,000 addresses; 5,000 patterns, 500 of them not of the "*@domain" form).
# Every connection and every MAIL FROM is looked up; the probes' client
# address and sender are on no list, the worst case for the look-up.
#
# Prints, in alternating rounds: sessions per second without a message
# (connect, EHLO, MAIL, RCPT, RSET, QUIT; 10 clients) and 2 KB messages per
# second (smtp-source, 10 sessions); the full/empty ratios (goal: sessions
# per second with full lists at least 0.9 of the empty ones); the resident
# memory the lists add; the time to read the 100,000 rows from the database.
# Never fails on a speed.
#
# Usage: list_throughput.sh BUILD_DIR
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
    echo "list_throughput: $program is missing" >&2
    exit 1
  fi
done
rounds=${CV_BENCH_ROUNDS:-5}
sessions=${CV_BENCH_RATE_SESSIONS:-2000}
msgs=${CV_BENCH_SMALL_MSGS:-2000}
case_limit_s=60

pair_start list_throughput "$bin" empty full
empty_port=${port[empty]}
full_port=${port[full]}
psql_in() { pair_psql_in "$@"; }
for side in empty full; do
  for _ in $(seq 300); do
    psql_in "$side" -c "SELECT 1 FROM ip_list LIMIT 1" >/dev/null 2>&1 && break
    sleep 0.1
  done
done

# The full lists, straight into the database: the gateway finds them with
# its next probe of the tables.
psql_in full <<'SQL'
INSERT INTO ip_list (ip_from, ip_to, is_good, str, reason)
  SELECT 167772160 + i * 300, 167772160 + i * 300 + CASE WHEN i % 5 = 0 THEN 255 ELSE 0 END,
         i % 10 = 0, 'bench ' || i, 'bench'
  FROM generate_series(0, 49999) AS i;
INSERT INTO email_list (email, "domain", "user", is_good, reason)
  SELECT 'user' || i || '@domain' || (i % 3000) || '.example', 'domain' || (i % 3000) || '.example',
         'user' || i, i % 7 = 0, 'bench'
  FROM generate_series(0, 44999) AS i;
INSERT INTO email_list (email, is_good, reason)
  SELECT CASE WHEN i < 4500 THEN '*@pattern' || i || '.example'
              WHEN i < 4700 THEN '*@*.sub' || i || '.example'
              WHEN i < 4900 THEN 'promo' || i || '*@*'
              ELSE '*[3:0..9]spam' || i || '*' END,
         i % 11 = 0, 'bench'
  FROM generate_series(0, 4999) AS i;
SQL
start=$(now_ns)
psql_in full -c "SELECT id, email, \"domain\", \"user\", is_good, reason, expire FROM email_list" \
  >/dev/null
psql_in full -c "SELECT id, ip_from, ip_to, is_good, str, reason, expire FROM ip_list" >/dev/null
read_ms=$(awk -v ns=$(($(now_ns) - start)) 'BEGIN { printf "%.0f", ns / 1e6 }')
sleep 8 # the refresher's probe (every 3 s) and the reload

echo "List figures: gateways on 127.0.0.1:$empty_port (empty lists) and :$full_port (100,000 entries)"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  reading the 100,000 rows with psql: $read_ms ms"
echo "  resident memory: empty $(rss_kb "${gw_pid[empty]}") KB, full $(rss_kb "${gw_pid[full]}") KB"

echo "  $rounds rounds, the two gateways taking turns; medians over the rounds"
pair_report "sessions without a message, 10 clients" "/s" pair_probe_seconds "$sessions" empty full
pair_report "2 KB messages, 10 sessions" "msg/s" pair_source_seconds "$msgs" empty full
echo "  (goal: sessions per second with full lists at least 0.9 of the empty ones)"
