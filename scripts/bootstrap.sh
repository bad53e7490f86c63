#!/usr/bin/env bash
# Brings a Debian 12 machine up to what Corvane needs to build, test and run:
#   1. the Debian packages listed below;
#   2. a thread-safe (ZTS) build of PHP 8.2's embed SAPI with OPcache, built
#      from Debian's own php8.2 source package into a versioned prefix outside
#      the repository (the script host links against it).
#
# Idempotent, and silent when everything is already there. Every entry point
# (make test, make run, .ci/run) runs it first.
#
# Usage:
#   scripts/bootstrap.sh               ensure everything is installed
#   scripts/bootstrap.sh --php-prefix  same, then print the PHP prefix on stdout
#
# Environment:
#   CORVANE_PHP_PREFIX=/path  install PHP there instead of the default prefix
#   CORVANE_SKIP_PHP=1        skip the PHP step (quick local work)
#
# Everything this script says goes to stderr, so that stdout of --php-prefix
# carries only the path.
set -euo pipefail

# ---------------------------------------------------------------------------
# Debian packages. Add what the project needs here, one concern per line.
# ---------------------------------------------------------------------------
DEB_PACKAGES=(
    # C++ toolchain and build
    build-essential cmake ninja-build pkg-config clang clang-format
    ccache                            # compiler cache: the four test builds share unchanged objects
    libclang-rt-14-dev                # libFuzzer + sanitizer runtimes for clang
    # test and benchmark frameworks
    libgtest-dev libgmock-dev libbenchmark-dev
    # libraries the gateway links against
    libpugixml-dev libssl-dev libpq-dev libldns-dev libgeoip-dev
    libboost-dev                      # Boost.Beast and Asio: the administration HTTP server
    libcrypt-dev                      # crypt(3) password hashes of SMTP AUTH users
    geoip-database                    # the country database GeoIP.dat
    openssl                           # test certificates
    postgresql                        # server programs for integration tests
    # real peers for the tests: SMTP client, DNS server, socket relay
    swaks dnsmasq-base socat
    libnet-ssleay-perl libio-socket-ssl-perl   # swaks --tls
    7zip                              # 7zz: the maintenance thread packs past days' logs
    postfix                           # smtp-sink / smtp-source (preseeded: no mail system set up)
    iproute2                          # ss: sockets the gateway left open
    libpython3.11-testsuite           # real-world sample messages (test_email/data)
    python3-dkim                      # signs and verifies test messages (DKIM survives the gateway)
    clamav-daemon clamdscan           # private clamd for the anti-virus binding (tests start their own)
    spamd                             # private spamd for the SpamAssassin binding
    libopendkim-dev opendkim-tools    # DKIM verification library; opendkim-testmsg
    python3-spf python3-yaml          # the RFC 7208 SPF test suite (read as data) and its YAML reader
    publicsuffix                      # registrable domains for the script library (public_suffix.txt)
    # the control panel cvcfg4 (Qt 6) and its tests (virtual display, secret store)
    qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-charts-dev
    libqscintilla2-qt6-dev qtkeychain-qt6-dev
    xvfb python3-pil gnome-keyring dbus
    # building PHP (embed SAPI, ZTS) from Debian's source package
    dpkg-dev patch autoconf bison re2c libtool file libpcre2-dev
    valgrind                          # PHP's configure turns on memcheck support when present
)

# ---------------------------------------------------------------------------
# PHP build recipe. Bump PHP_RECIPE_REV whenever the configure options or the
# patch change: it is part of the prefix name, so a new revision gets built
# next to the old one instead of reusing it.
# ---------------------------------------------------------------------------
PHP_SOURCE_PACKAGE=php8.2
PHP_DEB_VERSION=8.2.32-1~deb12u1
PHP_RECIPE_REV=r1
# The prefix shows up in ini values (zend_extension=...), where an unquoted
# "~" is an operator, so Debian's "~" becomes "-" in the directory name.
PHP_DEFAULT_PREFIX="/opt/corvane/php-${PHP_DEB_VERSION//\~/-}-zts-${PHP_RECIPE_REV}"
PHP_PREFIX="${CORVANE_PHP_PREFIX:-$PHP_DEFAULT_PREFIX}"
PHP_STAMP="$PHP_PREFIX/.corvane-build-complete"

SCRIPT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PHP_PATCHES=(
    "$SCRIPT_DIR/php/opcache-cvapi-sapi.patch"
)

PHP_CONFIGURE_OPTIONS=(
    --enable-embed=shared
    --enable-zts
    --enable-zend-max-execution-timers
    --disable-all
    --disable-cgi
    --disable-cli
    --disable-phpdbg
    --with-pcre-jit
    --enable-ctype
    --enable-filter
    --with-iconv
    --enable-opcache
    --without-sqlite3
    --without-pdo-sqlite
    --without-libxml
)

LOCK_FILE=/var/lock/corvane-bootstrap.lock

say() { printf 'bootstrap: %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

# Installing needs root (apt, /opt); checking does not.
require_root() {
    [[ $EUID -eq 0 ]] || die "something is missing and installing it needs root: run sudo $0"
}

# ---------------------------------------------------------------------------
# Debian packages
# ---------------------------------------------------------------------------

# Prints the packages from DEB_PACKAGES that are not installed, one per line.
# One dpkg-query call for the whole list keeps the common case fast.
missing_packages() {
    local -A installed=()
    local pkg _want _flag state
    while read -r pkg _want _flag state; do
        if [[ $state == installed ]]; then installed[$pkg]=1; fi
    done < <(dpkg-query -W -f='${Package} ${Status}\n' "${DEB_PACKAGES[@]}" 2>/dev/null || true)
    for pkg in "${DEB_PACKAGES[@]}"; do
        [[ -n ${installed[$pkg]:-} ]] || printf '%s\n' "$pkg"
    done
}

apt_install() {
    say "installing: $*"
    env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends "$@" >&2
}

ensure_packages() {
    local missing
    missing="$(missing_packages)"
    [[ -z $missing ]] && return 0
    say "updating package lists"
    apt-get update -q >&2
    # Postfix is only wanted for its test programs: never configure or start a
    # mail system on this machine.
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    # shellcheck disable=SC2086  # one package per word
    apt_install $missing
    missing="$(missing_packages)"
    [[ -z $missing ]] || die "still missing after install: ${missing//$'\n'/ }"
}

# ---------------------------------------------------------------------------
# deb-src: apt-get source needs source indexes, which Debian images do not
# enable by default. Mirror every enabled Debian "deb" entry as "deb-src" in
# a file of our own, unless some deb-src entry for Debian already exists.
# ---------------------------------------------------------------------------
CORVANE_SRC_LIST=/etc/apt/sources.list.d/corvane-src.sources

have_debian_deb_src() {
    [[ -f $CORVANE_SRC_LIST ]] && return 0
    # one-line format
    grep -hsE '^[[:space:]]*deb-src[[:space:]].*debian\.org' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list >/dev/null && return 0
    # deb822 format: a stanza whose Types include deb-src and URIs name Debian
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -f $f ]] || continue
        awk 'BEGIN { RS = ""; found = 0 }
             {
                 s = "\n" tolower($0)
                 if (s ~ /\ntypes:[^\n]*deb-src/ && s ~ /\nuris:[^\n]*debian\.org/ &&
                     s !~ /\nenabled:[ \t]*no/) found = 1
             }
             END { exit !found }' "$f" && return 0
    done
    return 1
}

# Writes deb822 "deb-src" stanzas matching the Debian "deb" entries found in
# both source formats.
debian_src_stanzas() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -f $f ]] || continue
        # Copy each Debian stanza with Types rewritten; comments dropped,
        # continuation lines (e.g. an inline Signed-By key) kept as they are.
        awk 'BEGIN { RS = ""; ORS = "\n\n" }
             {
                 n = split($0, line, "\n"); out = ""; types = ""; uris = ""
                 for (i = 1; i <= n; i++) {
                     if (line[i] ~ /^#/) continue
                     if (tolower(line[i]) ~ /^types:/) { types = line[i]; out = out "Types: deb-src\n"; continue }
                     if (tolower(line[i]) ~ /^uris:/) uris = line[i]
                     out = out line[i] "\n"
                 }
                 if (types ~ /(:|[[:space:]])deb([[:space:]]|$)/ && uris ~ /debian\.org/)
                     printf "%s\n", out
             }' "$f"
    done
    # one-line format: deb [opt=val ...] URI SUITE COMPONENT...
    grep -hsE '^[[:space:]]*deb[[:space:]].*debian\.org' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
        awk '{
                 i = 2; signed = ""
                 if ($2 ~ /^\[/) {
                     for (; i <= NF; i++) {
                         opt = $i; gsub(/[][]/, "", opt)
                         if (opt ~ /^signed-by=/) { sub(/^signed-by=/, "", opt); signed = opt }
                         if ($i ~ /\]$/) { i++; break }
                     }
                 }
                 comps = ""
                 for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
                 printf "Types: deb-src\nURIs: %s\nSuites: %s\n", $i, $(i + 1)
                 if (comps != "") printf "Components: %s\n", comps
                 if (signed != "") printf "Signed-By: %s\n", signed
                 printf "\n"
             }' || true  # grep finds nothing on a deb822-only machine
}

# Makes source packages of the Debian archive visible to apt-get source.
ensure_deb_src() {
    if ! have_debian_deb_src; then
        write_deb_src
    fi
    # Refresh the indexes only when they do not list the version we pin.
    if ! apt-cache showsrc "$PHP_SOURCE_PACKAGE" 2>/dev/null |
            grep -xF "Version: $PHP_DEB_VERSION" >/dev/null; then
        apt-get update -q >&3 2>&1 || die "apt-get update failed"
    fi
}

write_deb_src() {
    local stanzas
    stanzas="$(debian_src_stanzas)"
    [[ -n $stanzas ]] || die "found no Debian apt source to mirror as deb-src"
    say "enabling Debian source packages in $CORVANE_SRC_LIST"
    {
        echo "# Written by Corvane's scripts/bootstrap.sh: source packages for the PHP build."
        echo
        printf '%s\n' "$stanzas"
    } | tee "$CORVANE_SRC_LIST.tmp" >/dev/null
    mv "$CORVANE_SRC_LIST.tmp" "$CORVANE_SRC_LIST"
}

# ---------------------------------------------------------------------------
# PHP (embed SAPI, ZTS, OPcache)
# ---------------------------------------------------------------------------

php_is_built() { [[ -f $PHP_STAMP ]]; }

# Downloads the php8.2 source package into the current directory: the pinned
# version first, then each other version the source indexes list (the mirror
# drops superseded versions, and an index can list one it does not serve).
# Prints the version it got.
fetch_php_source() {
    local wanted candidates=("$PHP_SOURCE_PACKAGE=$PHP_DEB_VERSION")
    local v
    while read -r v; do
        [[ $v == "$PHP_DEB_VERSION" ]] || candidates+=("$PHP_SOURCE_PACKAGE=$v")
    done < <(apt-cache showsrc "$PHP_SOURCE_PACKAGE" 2>/dev/null | sed -n 's/^Version: //p')
    for wanted in "${candidates[@]}"; do
        echo "== apt-get source --download-only $wanted" >&3
        if apt-get source -q --download-only "$wanted" >&3 2>&1; then
            local dsc=(./*.dsc)
            [[ -f ${dsc[0]} ]] || continue
            sed -n 's/^Version: //p' "${dsc[0]}"
            return 0
        fi
        rm -f ./*.dsc ./*.tar.* ./*.diff.* 2>/dev/null || true
    done
    return 1
}

build_php() {
    local log_dir log work
    log_dir="$(dirname "$PHP_PREFIX")"
    log="$log_dir/$(basename "$PHP_PREFIX").build.log"
    mkdir -p "$log_dir"
    [[ -w $log_dir ]] || die "cannot write to $log_dir"

    local patch
    for patch in "${PHP_PATCHES[@]}"; do
        [[ -f $patch ]] || die "patch not found: $patch"
    done

    say "building PHP 8.2 embed SAPI (ZTS) into $PHP_PREFIX; this takes several minutes"
    say "build log: $log"
    exec 3>"$log"
    ensure_deb_src

    work="$(mktemp -d /tmp/corvane-php.XXXXXX)"
    # apt downloads as the unprivileged _apt user when it can write here.
    if id _apt >/dev/null 2>&1; then chown _apt "$work"; fi
    # shellcheck disable=SC2064  # expand $work now
    trap "rm -rf '$work'" EXIT

    local started=$SECONDS rc=0
    # Not "if ! ( ... )": bash ignores set -e inside a tested command, so a
    # failing step would not stop the build.
    set +e
    (
        set -euo pipefail
        cd "$work"
        version="$(fetch_php_source)" || { echo "could not download $PHP_SOURCE_PACKAGE source" >&3; exit 1; }
        if [[ $version != "$PHP_DEB_VERSION" ]]; then
            echo "bootstrap: warning: got $PHP_SOURCE_PACKAGE $version instead of $PHP_DEB_VERSION" >&2
        fi
        echo "== dpkg-source -x ($version)" >&3
        dpkg-source -x ./*.dsc src >&3 2>&1
        cd src
        for patch in "${PHP_PATCHES[@]}"; do
            echo "== patch -p1 < $patch" >&3
            # --fuzz=0: a hunk whose context moved must fail, not land nearby.
            patch -p1 --forward --fuzz=0 --no-backup-if-mismatch <"$patch" >&3 2>&1
        done
        echo "== ./buildconf --force" >&3
        ./buildconf --force >&3 2>&1
        echo "== ./configure --prefix=$PHP_PREFIX ${PHP_CONFIGURE_OPTIONS[*]}" >&3
        ./configure --prefix="$PHP_PREFIX" "${PHP_CONFIGURE_OPTIONS[@]}" >&3 2>&1
        echo "== make" >&3
        make -j"$(nproc)" >&3 2>&1
        echo "== make install" >&3
        rm -rf "$PHP_PREFIX"
        make install >&3 2>&1
        printf 'source=%s %s\nrecipe=%s\nbuilt=%s\n' \
            "$PHP_SOURCE_PACKAGE" "$version" "$PHP_RECIPE_REV" "$(date -u +%FT%TZ)" \
            >"$PHP_STAMP.tmp"
        mv "$PHP_STAMP.tmp" "$PHP_STAMP"
    )
    rc=$?
    set -e
    if [[ $rc -ne 0 ]]; then
        exec 3>&-
        say "PHP build failed; last lines of $log:"
        tail -n 40 "$log" >&2
        exit 1
    fi
    exec 3>&-
    say "PHP built in $((SECONDS - started))s"
    rm -rf "$work"
    trap - EXIT
}

ensure_php() {
    php_is_built && return 0
    build_php
}

# ---------------------------------------------------------------------------

main() {
    local print_prefix=0
    case "${1:-}" in
        "") ;;
        --php-prefix) print_prefix=1 ;;
        -h|--help) sed -n '2,20s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) die "unknown argument: $1 (try --help)" ;;
    esac

    local skip_php=0
    [[ ${CORVANE_SKIP_PHP:-0} == 1 ]] && skip_php=1

    # Fast path: nothing to do, say nothing.
    if [[ -z "$(missing_packages)" ]] && { [[ $skip_php == 1 ]] || php_is_built; }; then
        :
    else
        require_root
        # Serialise concurrent runs (e.g. two make targets started together);
        # whoever waited re-checks under the lock and finds the work done.
        mkdir -p "$(dirname "$LOCK_FILE")"
        exec 9>>"$LOCK_FILE"
        if ! flock -n 9; then
            say "waiting for another bootstrap run to finish"
            flock 9
        fi
        ensure_packages
        [[ $skip_php == 1 ]] || ensure_php
        flock -u 9
    fi

    if [[ $print_prefix == 1 ]]; then
        php_is_built || die "PHP is not built at $PHP_PREFIX (CORVANE_SKIP_PHP=1?)"
        printf '%s\n' "$PHP_PREFIX"
    fi
}

main "$@"
