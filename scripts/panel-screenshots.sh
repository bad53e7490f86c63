#!/usr/bin/env bash
# Pictures and visible texts of every control panel screen, taken against a
# private gateway with demo data.
#
# Usage: scripts/panel-screenshots.sh OUTDIR [BIN_DIR]   (BIN_DIR: build/bin)
#
# Starts, all on 127.0.0.1 and free ports: smtp-sink, a gateway in a
# temporary configuration folder (it manages its own PostgreSQL cluster) with
# a direct listener to the sink and a relay listener whose domain
# closed.example is routed to a closed port; sends demo sessions with swaks
# (one of them queued for the closed port; list entries through the
# administration server); then runs `cvcfg4 --screenshots OUTDIR` on a
# private Xvfb display and cleans everything up.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:?usage: panel-screenshots.sh OUTDIR [BIN_DIR]}")
bin=$(realpath "${2:-$root/build/bin}")
password="screens-Pw-$RANDOM$RANDOM"
work=$(mktemp -d /tmp/cv-screens.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

read -r gui smtp sink relay closed < <(python3 -c '
import socket
s = [socket.socket() for _ in range(5)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
wait_port() {
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "port $1 did not open" >&2
  return 1
}

"$(command -v smtp-sink || echo /usr/sbin/smtp-sink)" -u nobody "127.0.0.1:$sink" 64 &
pids+=($!)
home="$work/home/"
"$root/scripts/prepare-home.sh" "$bin" "$home" >/dev/null
python3 "$root/tests/bench/direct_listener_config.py" "$home/cv_config.xml" "$smtp" "$sink"
python3 - "$home/cv_config.xml" "$gui" "$relay" <<'PY'
import re, sys
path, gui, relay = sys.argv[1:]
text = open(path, encoding="utf-8").read()
text = re.sub(r'listen_port="\d+"', 'listen_port="%s"' % gui, text, count=1)
text = text.replace("</listeners>", '<listener active="1" ip="127.0.0.1" port="%s" secure="0" '
                    'mode="relay" open="1"><servers load_balancing="0"/></listener></listeners>'
                    % relay, 1)
open(path, "w", encoding="utf-8").write(text)
PY
printf '<routing scheme="1"><path domain="closed.example" host="127.0.0.1" port="%s"/></routing>\n' \
  "$closed" >"$home/routing.xml"
CORVANE_HOME=$home CORVANE_ADMIN_PASSWORD=$password "$bin/cvsrv4" >"$work/gateway.log" 2>&1 &
pids+=($!)
wait_port "$gui"
wait_port "$smtp"

for i in 1 2 3; do
  swaks --server 127.0.0.1 --port "$smtp" --from "demo$i@example.org" --to "user$i@example.net" \
    --header "Subject: demo message $i" --timeout 20 >/dev/null
done
swaks --server 127.0.0.1 --port "$relay" --from demo@example.org --to someone@closed.example \
  --header "Subject: waits in the queue" --timeout 20 >/dev/null || true
python3 - "$gui" "$password" <<'PY'
import sys, xmlrpc.client
port, password = sys.argv[1:]
url = "http://127.0.0.1:%s" % port
sid = xmlrpc.client.ServerProxy(url + "/control").init(
    {"username": "admin", "password": password})["sid"]
lists = xmlrpc.client.ServerProxy(url + "/emaillist")
for email, good in (("friend@example.org", True), ("spammer@example.com", False)):
    lists.add_email({"sid": sid, "email": email, "reason": "demo", "expire": "2999-01-01 01:01:01",
                     "is_good": good})
xmlrpc.client.ServerProxy(url + "/control").logout({"sid": sid})
PY

env=()
# Chromium refuses to run as root without this; the panel never sets it.
[[ $(id -u) == 0 ]] && env+=(QTWEBENGINE_DISABLE_SANDBOX=1)
mkdir -p "$out"
echo "$password" | env "${env[@]}" XDG_CONFIG_HOME="$work/xdg" \
  QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu \
  xvfb-run -a -s "-screen 0 1280x900x24" \
  "$bin/cvcfg4" --connect "http://127.0.0.1:$gui" --user admin --screenshots "$out"
