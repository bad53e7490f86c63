#!/usr/bin/env bash
# Shows, installs or removes the systemd drop-in that preloads libcvlsp4.so
# into a mail server's unit, so the server sees the addresses of the clients
# the gateway connects for. By default it only prints; it changes the system
# only with --apply or --remove, and never restarts the service.
#
# Usage: cvlsp-preload.sh [--lib PATH] UNIT           print the drop-in
#        cvlsp-preload.sh [--lib PATH] --apply UNIT   write it, daemon-reload
#        cvlsp-preload.sh --remove UNIT               delete it, daemon-reload
# UNIT without a suffix means UNIT.service.
set -euo pipefail

lib=/usr/local/lib/corvane/libcvlsp4.so
unit_dir=/etc/systemd/system
dropin_name=corvane-lsp.conf
action=print
unit=""

usage() {
  sed -n '7,10s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

while [[ $# -gt 0 ]]; do
  case $1 in
    --lib) [[ $# -ge 2 ]] || usage; lib=$2; shift 2 ;;
    --apply) action=apply; shift ;;
    --remove) action=remove; shift ;;
    -h | --help) usage ;;
    -*) echo "unknown option: $1" >&2; usage ;;
    *) [[ -z $unit ]] || usage; unit=$1; shift ;;
  esac
done
[[ -n $unit ]] || usage
# A unit name goes into a path below /etc: allow what systemd allows and
# nothing that could climb out of the folder.
if [[ ! $unit =~ ^[A-Za-z0-9:_.@\\-]+$ || $unit == .* ]]; then
  echo "not a unit name: $unit" >&2
  exit 2
fi
[[ $unit == *.* ]] || unit=$unit.service
# One word in an Environment= line: absolute, no blanks.
if [[ $lib != /* || $lib =~ [[:space:]] ]]; then
  echo "the library path must be absolute and without blanks: $lib" >&2
  exit 2
fi

dropin_dir=$unit_dir/$unit.d
dropin=$dropin_dir/$dropin_name
content="# Written by cvlsp-preload.sh: lets the mail server see the clients' addresses
# for connections made by the Corvane gateway (see lsp/README.md).
[Service]
Environment=LD_PRELOAD=$lib"

case $action in
  print)
    echo "# $dropin"
    echo "$content"
    ;;
  apply)
    [[ -f $lib ]] || echo "warning: $lib does not exist (yet)" >&2
    mkdir -p "$dropin_dir"
    printf '%s\n' "$content" >"$dropin.tmp"
    mv "$dropin.tmp" "$dropin"
    systemctl daemon-reload
    echo "wrote $dropin; restart $unit to load the library"
    ;;
  remove)
    if [[ -e $dropin ]]; then
      rm -f "$dropin"
      rmdir --ignore-fail-on-non-empty "$dropin_dir"
      systemctl daemon-reload
      echo "removed $dropin; restart $unit to unload the library"
    else
      echo "no $dropin"
    fi
    ;;
esac
