#!/usr/bin/env bash
# Runs the hardening check given as arguments on the unhardened program and requires it to fail,
# naming each fault planted there: a check that passed it could not fail the real programs.
set -euo pipefail

status=0
output="$("$@" 2>&1)" || status=$?
if [ "$status" -ne 1 ]; then
  printf 'expect_unhardened: the check exited with %s, not 1; it said:\n%s\n' "$status" "$output"
  exit 1
fi
expected=(
  "is not position-independent"
  "binds lazily"
  "has no GNU_RELRO segment"
  "has an executable stack"
  "imports no __stack_chk_fail"
  "unhardened_program.c is compiled with -fno-stack-protector, not -fstack-protector-strong"
  "unhardened_program.c is optimised but compiled with _FORTIFY_SOURCE=<undefined>"
  "the flags of unhardened_program.c give no stack canary"
  "the flags of unhardened_program.c leave a copy into a fixed-size buffer unchecked"
)
missing=0
for message in "${expected[@]}"; do
  if ! grep -qF -- "$message" <<<"$output"; then
    echo "expect_unhardened: the check did not report: $message"
    missing=$((missing + 1))
  fi
done
if [ "$missing" -gt 0 ]; then
  printf 'expect_unhardened: what the check said:\n%s\n' "$output"
  exit 1
fi
echo "expect_unhardened: all ${#expected[@]} planted faults reported"
