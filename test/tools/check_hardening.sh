#!/usr/bin/env bash
# Checks that a built program carries the hardening the project's libraries carry, with the
# binutils of the toolchain that built it:
#
#   check_hardening.sh --program FILE [--source SRC]... [--compile-commands JSON --cmake CMAKE]
#                      [--nm NM] [--readelf READELF]
#
# - the program is position-independent, has no text relocations, binds immediately (BIND_NOW),
#   has a RELRO segment and a GNU_STACK header that keeps the stack not executable, as
#   test/abi checks the libraries (the same check, ../abi/hardening.sh);
# - it imports __stack_chk_fail, so stack canaries are in it;
# - every --source was compiled with -fstack-protector-strong and, where optimised, with
#   _FORTIFY_SOURCE=2 or higher, and those recorded flags do harden a probe function (a canary
#   and __memcpy_chk), as test/abi checks the libraries' sources.
#
# Every check runs; each failure is a line of its own, and the exit status is 1 when any failed.
set -euo pipefail
export LC_ALL=C

abi="$(cd "$(dirname "${BASH_SOURCE[0]}")/../abi" && pwd)"
# shellcheck source=test/abi/hardening.sh
source "$abi/hardening.sh"
nm="nm"
readelf="readelf"
cmake="cmake"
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
# Each line a shared check printed is one failure.
fail_each() {
  local line
  while IFS= read -r line; do [ -z "$line" ] || fail "$line"; done <<<"$1"
}

header="$("$readelf" -hW "$program")"
undefined="$("$nm" -D --undefined-only --format=posix "$program" |
  awk '{sub(/@.*/, "", $1); print $1}')"

grep -Eq '^[[:space:]]*Type:[[:space:]]+DYN' <<<"$header" ||
  fail "is not position-independent (ELF type is not DYN)"
problems="$(elf_hardening_problems "$readelf" "$program")"
fail_each "$problems"
grep -qx '__stack_chk_fail' <<<"$undefined" ||
  fail "imports no __stack_chk_fail: nothing in it has a stack canary"

for source in "${sources[@]}"; do
  problems="$(source_hardening_problems "$cmake" "$compile_commands" "$nm" "$source")"
  fail_each "$problems"
done

if [ "$failures" -gt 0 ]; then
  echo "hardening: $name: $failures check(s) failed"
  exit 1
fi
checked=$(grep -c '_chk$' <<<"$undefined" || true)
echo "hardening: $name: PIE, BIND_NOW, RELRO, no executable stack, canaries;" \
  "${#sources[@]} source(s) checked; imports ${checked} checked function(s)"
