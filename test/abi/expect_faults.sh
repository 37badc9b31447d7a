#!/usr/bin/env bash
# Runs the ABI check given as arguments on the faulty library and requires it to fail, naming each
# fault planted there: a check that passed the faulty library could not fail the real ones.
set -euo pipefail

status=0
output="$("$@" 2>&1)" || status=$?
if [ "$status" -ne 1 ]; then
  printf 'expect_faults: the check exited with %s, not 1; it said:\n%s\n' "$status" "$output"
  exit 1
fi

expected=(
  "soname is 'libbrenquil_abi_faulty_renamed.so', not the file name"
  "does not name as needed libbrenquil_abi_absent.so.1"
  "names as needed, but should not: libm.so.6"
  "does not export brenquil_faulty_missing"
  "exports a symbol not in faulty_library.symbols: brenquil_faulty_extra"
  "calls the system allocator directly: malloc"
  "refers to the C++ runtime: _ZdlPv"
  "runs code of its own at load (.init_array): brenquil_faulty_at_load"
  "has text relocations"
  "binds lazily"
  "has no GNU_RELRO segment"
  "asks for an executable stack"
  "faulty_library.c is compiled with -fno-stack-protector, not -fstack-protector-strong"
  "faulty_library.c is optimised but compiled with _FORTIFY_SOURCE=<undefined>, not 2 or higher"
  "the flags of faulty_library.c give no stack canary"
  "the flags of faulty_library.c leave a copy into a fixed-size buffer unchecked"
)
missing=0
for message in "${expected[@]}"; do
  if ! grep -qF -- "$message" <<<"$output"; then
    echo "expect_faults: the check did not report: $message"
    missing=$((missing + 1))
  fi
done
if [ "$missing" -gt 0 ]; then
  printf 'expect_faults: what the check said:\n%s\n' "$output"
  exit 1
fi
echo "expect_faults: all ${#expected[@]} planted faults reported"
