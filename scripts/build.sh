#!/usr/bin/env bash
# Configures and builds one build tree. Usage: build.sh DIR [cmake options...]
# The thread-safe PHP prefix made by the bootstrap is passed to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
php_prefix=""
if [[ "${CORVANE_SKIP_PHP:-0}" != 1 ]]; then
  php_prefix=$(scripts/bootstrap.sh --php-prefix)
fi
# The compiler cache, when present, keys objects by paths relative to the
# checkout, so another clone or worktree of the same sources reuses them.
launcher=()
if command -v ccache >/dev/null && [[ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]]; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DCORVANE_PHP_PREFIX="$php_prefix" "${launcher[@]}" "$@" >"$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -- -j"$(nproc)"
