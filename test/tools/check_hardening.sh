#!/usr/bin/env bash
# Checks that a built program carries the hardening the project's libraries carry, with the
# binutils of the toolchain that built it:
#
#   check_hardening.sh --program FILE [--source SRC]... [--compile-commands JSON --cmake CMAKE]
#                      [--nm NM] [--readelf READELF]
#
# - the program is position-independent, binds immediately (BIND_NOW), has a RELRO segment and a
#   stack that is not executable;
# - it imports __stack_chk_fail, so stack canaries are in it;
# - every --source was compiled with -fstack-protector-strong and, where optimised, with
#   _FORTIFY_SOURCE=2 or higher, and those recorded flags do harden a probe function (a canary
#   and __memcpy_chk), as test/abi checks the libraries' sources.
#
# Every check runs; each failure is a line of its own, and the exit status is 1 when any failed.
set -euo pipefail
export LC_ALL=C

abi="$(cd "$(dirname "${BASH_SOURCE[0]}")/../abi" && pwd)"
# shellcheck source=../abi/source_hardening.sh
source "$abi/source_hardening.sh"
nm=nm
readelf=readelf
cmake=cmake
compile_commands=""
program=""
sources=()

while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || { echo "check_hardening.sh: $1 needs a value" >&2; exit 2; }
  case "$1" in
    --nm) nm="$2" ;;
    --readelf) readelf="$2" ;;
    --cmake) cmake="$2" ;;
    --compile-commands) compile_commands="$2" ;;
    --program) program="$2" ;;
    --source) sources+=("$2") ;;
    *) echo "check_hardening.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
[ -f "$program" ] || { echo "check_hardening.sh: no program '$program'" >&2; exit 2; }

name="$(basename "$program")"
failures=0
fail() {
  echo "hardening: $name: $*"
  failures=$((failures + 1))
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

header="$("$readelf" -hW "$program")"
dynamic="$("$readelf" -dW "$program")"
segments="$("$readelf" -lW "$program")"
undefined="$("$nm" -D --undefined-only --format=posix "$program" | awk '{sub(/@.*/, "", $1); print $1}')"

grep -Eq '^[[:space:]]*Type:[[:space:]]+DYN' <<<"$header" ||
  fail "is not position-independent (ELF type is not DYN)"
grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*[[:space:]]NOW' <<<"$dynamic" ||
  fail "binds lazily: no BIND_NOW or FLAGS_1 NOW (link with -z now)"
grep -Eq '^[[:space:]]*GNU_RELRO[[:space:]]' <<<"$segments" ||
  fail "has no GNU_RELRO segment (link with -z relro)"
stack_flags="$(awk '$1 == "GNU_STACK" {f = ""; for (i = 7; i < NF; i++) f = f $i; print f}' <<<"$segments")"
if [ -z "$stack_flags" ] || [[ "$stack_flags" == *E* ]]; then
  fail "has an executable stack (GNU_STACK flags '${stack_flags}')"
fi
grep -qx '__stack_chk_fail' <<<"$undefined" ||
  fail "imports no __stack_chk_fail: nothing in it has a stack canary"

for source in "${sources[@]}"; do
  check_source_hardening "$source"
done

if [ "$failures" -gt 0 ]; then
  echo "hardening: $name: $failures check(s) failed"
  exit 1
fi
checked=$(grep -c '_chk$' <<<"$undefined" || true)
echo "hardening: $name: PIE, BIND_NOW, RELRO, no executable stack, canaries; ${#sources[@]} source(s) checked; imports ${checked} checked function(s)"
