#!/usr/bin/env bash
# Checks that the PHP build made by scripts/bootstrap.sh is the one the script
# host needs: a thread-safe embed SAPI library, OPcache patched to accept our
# SAPI name "cvapi", and, end to end, an embedded engine under that name with
# OPcache enabled.
#
# usage: tests/bootstrap/php_build_test.sh PHP_PREFIX
# Exits 0 when every check passes; otherwise lists the failures and exits 1.
set -euo pipefail

prefix="${1:?usage: $0 PHP_PREFIX}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
php_config="$prefix/bin/php-config"
libphp="$prefix/lib/php/libphp.so"

failures=()
fail() { failures+=("$*"); echo "FAIL: $*" >&2; }
pass() { echo "ok: $*"; }

finish() {
    if ((${#failures[@]})); then
        echo "${#failures[@]} check(s) failed for $prefix" >&2
        exit 1
    fi
    echo "PHP build at $prefix is usable"
    exit 0
}

[[ -x $php_config ]] || { fail "no php-config at $php_config"; finish; }
[[ -f $libphp ]] || { fail "no embed library at $libphp"; finish; }

# --- the embed library exports what the host calls ------------------------
exports="$(nm -D --defined-only "$libphp" | awk '{ print $NF }')"
for sym in php_embed_init php_embed_shutdown php_tsrm_startup php_embed_module; do
    if grep -qxF "$sym" <<<"$exports"; then
        pass "libphp.so exports $sym"
    else
        fail "libphp.so does not export $sym"
    fi
done

# --- configured thread-safe, with per-thread execution timers -------------
configure_options=" $("$php_config" --configure-options) "
for opt in --enable-zts --enable-zend-max-execution-timers --enable-embed=shared --enable-opcache; do
    if [[ $configure_options == *" $opt "* ]]; then
        pass "configured with $opt"
    else
        fail "php-config --configure-options lacks $opt:$configure_options"
    fi
done

php_config_h="$("$php_config" --include-dir)/main/php_config.h"
if [[ ! -f $php_config_h ]]; then
    fail "no $php_config_h"
elif grep -qE '^#define ZTS 1\b' "$php_config_h"; then
    pass "php_config.h defines ZTS 1"
else
    fail "$php_config_h does not define ZTS 1"
fi

# --- OPcache carries our SAPI name -----------------------------------------
ext_dir="$("$php_config" --extension-dir)"
opcache="$ext_dir/opcache.so"
if [[ ! -f $opcache ]]; then
    fail "no OPcache at $opcache"
elif LC_ALL=C grep -qaF cvapi "$opcache"; then
    pass "opcache.so knows the SAPI name cvapi"
else
    fail "opcache.so does not contain \"cvapi\": the OPcache patch is not in this build"
fi

((${#failures[@]})) && finish

# --- end to end: embed the engine as "cvapi" and ask it --------------------
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046  # php-config prints several -I flags
if ! cc -std=gnu11 -D_GNU_SOURCE -Wall -o "$work/probe" "$here/php_embed_probe.c" \
        $("$php_config" --includes) \
        -L"$prefix/lib/php" -lphp -Wl,-rpath,"$prefix/lib/php" \
        2>"$work/cc.log"; then
    fail "the embed probe did not compile against $prefix: $(cat "$work/cc.log")"
    finish
fi
pass "embed probe compiled and linked against libphp.so"

# Each row: SAPI name, what the probe must print, what it proves.
# The control row runs a name OPcache does not know, so a probe that cannot
# tell an enabled OPcache from a merely loaded one fails here too.
probe_cases=(
    "cvapi|ok|ZTS engine runs as cvapi with OPcache enabled"
    "embed|OPcache is loaded but disabled for SAPI embed|control: OPcache stays off for an unknown SAPI name"
)
for row in "${probe_cases[@]}"; do
    IFS='|' read -r sapi want what <<<"$row"
    rc=0
    out="$(cd "$work" && timeout 60 ./probe "$ext_dir" "$sapi" 2>&1)" || rc=$?
    if [[ $rc -eq 0 && $out == "$want" ]]; then
        pass "$what"
    else
        fail "$what: probe as \"$sapi\" exited $rc and printed: $out"
    fi
done

finish
