#!/usr/bin/env bash
# Runs the check given after the faults file on a build planted with faults, and requires it to
# fail, naming each fault the file lists (one message, or a part of it, a line): a check that
# passed the faulty build could not fail the real ones.
#
#   expect_faults.sh FAULTS CHECK [ARGUMENT]...
set -euo pipefail

[ $# -ge 2 ] ||
  { echo "expect_faults: usage: expect_faults.sh FAULTS CHECK [ARGUMENT]..." >&2; exit 2; }
faults="$1"
shift
[ -f "$faults" ] || { echo "expect_faults: no faults file $faults" >&2; exit 2; }
expected=()
while IFS= read -r message; do
  case "$message" in
    '' | '#'*) ;;
    *) expected+=("$message") ;;
  esac
done < "$faults"
[ "${#expected[@]}" -gt 0 ] || { echo "expect_faults: $faults lists no fault" >&2; exit 2; }

status=0
output="$("$@" 2>&1)" || status=$?
if [ "$status" -ne 1 ]; then
  printf 'expect_faults: the check exited with %s, not 1; it said:\n%s\n' "$status" "$output"
  exit 1
fi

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
echo "expect_faults: all ${#expected[@]} planted faults of $(basename "$faults") reported"
