#!/usr/bin/env bash
# Checks one built shared library against the binary interface it promises, with the binutils of
# the toolchain that built it (so a cross build checks its own target files):
#
#   check_abi.sh --library LIB --symbols FILE --toolchain-reference REFLIB [--extra-symbol NAME]...
#                [--needed SONAME]... [--needed-of LIBFILE]...
#                [--source SRC --compile-commands JSON --cmake CMAKE]...
#                [--nm NM] [--readelf READELF] [--cxx-runtime yes]
#
# - the defined dynamic symbols are exactly the names in FILE plus each --extra-symbol;
# - the soname is the file name, and the needed libraries are exactly the --needed sonames and the
#   sonames of the --needed-of files (a static archive stands for nothing);
# - nothing refers to the system allocator or to the C++ runtime, and nothing runs at load beyond
#   what the toolchain's start files put there (both waived by --cxx-runtime yes, for a library
#   written against the C++ runtime behind its C interface);
# - nothing of its own runs at load: its .init_array names no function beyond those of REFLIB, a
#   shared library with no code of its own linked by the same toolchain (the C start files'
#   frame_dummy, say);
# - no text relocations, immediate binding, a RELRO segment and a GNU_STACK header that keeps the
#   stack not executable (hardening.sh, shared with test/tools/check_hardening.sh);
# - every --source was compiled with the stack protector and, where optimised, with
#   _FORTIFY_SOURCE=2 or higher, and those recorded flags really do harden a probe function.
#
# Every check runs; each difference is reported on a line of its own, and the exit status is 1
# when any check failed.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=test/abi/hardening.sh
source "$here/hardening.sh"
nm="nm"
readelf="readelf"
cmake="cmake"
compile_commands=""
library=""
symbols=""
reference=""
extra_symbols=()
needed=()
needed_of=()
sources=()
cxx_runtime=no

while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || { echo "check_abi.sh: $1 needs a value" >&2; exit 2; }
  case "$1" in
    --nm) nm="$2" ;;
    --readelf) readelf="$2" ;;
    --cmake) cmake="$2" ;;
    --compile-commands) compile_commands="$2" ;;
    --library) library="$2" ;;
    --symbols) symbols="$2" ;;
    --toolchain-reference) reference="$2" ;;
    --extra-symbol) extra_symbols+=("$2") ;;
    --needed) needed+=("$2") ;;
    --needed-of) needed_of+=("$2") ;;
    --source) sources+=("$2") ;;
    --cxx-runtime) cxx_runtime="$2" ;;
    *) echo "check_abi.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
if [ -z "$library" ] || [ -z "$symbols" ] || [ -z "$reference" ]; then
  echo "check_abi.sh: --library, --symbols and --toolchain-reference are required" >&2
  exit 2
fi
[ -f "$library" ] || { echo "check_abi.sh: no library $library" >&2; exit 2; }
[ -f "$reference" ] ||
  { echo "check_abi.sh: no toolchain reference library $reference" >&2; exit 2; }
[ -f "$symbols" ] || { echo "check_abi.sh: no symbols file $symbols" >&2; exit 2; }

name="$(basename "$library")"
failures=0
fail() {
  echo "abi: $name: $*"
  failures=$((failures + 1))
}
# Each line a shared check printed is one failure.
fail_each() {
  local line
  while IFS= read -r line; do [ -z "$line" ] || fail "$line"; done <<<"$1"
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

dynamic="$("$readelf" -dW "$library")"

# Reports, one line each, what is in the expected list only and what is in the actual list only.
# $1, $2: sorted files; $3, $4: how to say each kind of difference.
report_difference() {
  local item
  while IFS= read -r item; do fail "$3 $item"; done < <(comm -23 "$1" "$2")
  while IFS= read -r item; do fail "$4 $item"; done < <(comm -13 "$1" "$2")
}

# ---- soname and needed libraries ----

dynamic_entries() {
  sed -n "s/.*($1).*\[\(.*\)\]\$/\1/p"
}

soname="$(dynamic_entries SONAME <<<"$dynamic")"
[ "$soname" = "$name" ] || fail "soname is '$soname', not the file name"

# The soname a program linked against $1 records as needed; nothing for a static archive.
soname_of() {
  if [ "$(head -c 7 "$1")" = '!<arch>' ]; then
    return 0
  fi
  local recorded
  recorded="$("$readelf" -dW "$1" | dynamic_entries SONAME)"
  echo "${recorded:-$(basename "$1")}"
}

{
  for soname in "${needed[@]}"; do echo "$soname"; done
  for file in "${needed_of[@]}"; do soname_of "$file"; done
} | sort -u > "$work/needed.expected"
dynamic_entries NEEDED <<<"$dynamic" | sort -u > "$work/needed.actual"
undefined="$("$nm" -D --undefined-only --format=posix "$library")"
# Where the C library keeps the stack canary in the dynamic loader (__stack_chk_guard, as glibc
# does on aarch64), stack-protected code names the loader itself as needed, and so does code
# reaching thread-local storage of a shared library (__tls_get_addr, the loader's): those entries
# are the canary's and the TLS lookup's, not dependencies, and are accepted only for that reason.
if grep -Eq '^(__stack_chk_guard|__tls_get_addr)[@ ]' <<<"$undefined"; then
  grep -E '^ld(-linux[-_a-z0-9]*|64)?\.so\.[0-9]+$' "$work/needed.actual" \
    >> "$work/needed.expected" || true
  sort -u -o "$work/needed.expected" "$work/needed.expected"
fi
report_difference "$work/needed.expected" "$work/needed.actual" \
  "does not name as needed" "names as needed, but should not:"

# ---- exported symbols ----

{
  grep -v -e '^#' -e '^[[:space:]]*$' "$symbols"
  for symbol in "${extra_symbols[@]}"; do echo "$symbol"; done
} | sort -u > "$work/exports.expected"
"$nm" -D --defined-only --format=posix "$library" | awk '{sub(/@.*/, "", $1); print $1}' |
  sort -u > "$work/exports.actual"
report_difference "$work/exports.expected" "$work/exports.actual" \
  "does not export" "exports a symbol not in $(basename "$symbols"):"

# ---- references: the system allocator and the C++ runtime ----

while [ "$cxx_runtime" = no ] && read -r symbol type _; do
  symbol="${symbol%%@*}"
  case "$symbol" in
    malloc | calloc | realloc | free | reallocarray | aligned_alloc | posix_memalign | memalign | \
      valloc | pvalloc | strdup | strndup)
      fail "calls the system allocator directly: $symbol" ;;
    __cxa_finalize)
      # The weak reference of the C start files in every shared object; libc answers it.
      [ "$type" = w ] || fail "refers to $symbol other than through the C start files" ;;
    _Z* | __cxa_* | __gxx_* | _Unwind_*)
      fail "refers to the C++ runtime: $symbol" ;;
  esac
done <<<"$undefined"

# ---- code run at load ----

# The functions the .init_array of $1 names, one a line. Each slot is filled by a relocation: a
# relative one carries the target address, which the static symbol table names (a slot that
# cannot be named prints as its address, so a stripped library shows as unlike the reference);
# a symbolic one names its symbol.
load_time_functions() {
  local file="$1" dynamic_of start size width=8 slot offset type value symbol
  dynamic_of="$("$readelf" -dW "$file")"
  start="$(sed -n 's/.*(INIT_ARRAY)[[:space:]]*0x\([0-9a-fA-F]*\).*/\1/p' <<<"$dynamic_of")"
  size="$(sed -n 's/.*(INIT_ARRAYSZ)[[:space:]]*\([0-9]*\).*/\1/p' <<<"$dynamic_of")"
  [ -n "$start" ] && [ -n "$size" ] || return 0
  start=$((16#$start))
  "$readelf" -hW "$file" | grep -q 'Class:[[:space:]]*ELF32' && width=4
  local -A name_at=() target_of=()
  while read -r symbol type value _; do
    case "$type" in
      t | T | w | W) [ -n "${name_at[$((16#$value))]:-}" ] || name_at[$((16#$value))]="$symbol" ;;
    esac
  done < <("$nm" --defined-only --format=posix "$file" 2>/dev/null | sort)
  while read -r offset _ type value symbol _; do
    [[ "$offset" =~ ^[0-9a-fA-F]+$ ]] || continue
    offset=$((16#$offset))
    ((offset >= start && offset < start + size)) || continue
    if [ -z "$symbol" ]; then
      target_of[$offset]="${name_at[$((16#$value))]:-address 0x$value}"
    else
      target_of[$offset]="${symbol%%@*}"
    fi
  done < <("$readelf" -rW "$file")
  for ((slot = start; slot < start + size; slot += width)); do
    echo "${target_of[$slot]:-an unrelocated slot at $(printf '0x%x' "$slot")}"
  done
}

if [ "$cxx_runtime" = no ]; then
load_time_functions "$reference" | sort > "$work/init.expected"
load_time_functions "$library" | sort > "$work/init.actual"
while IFS= read -r item; do
  fail "runs code of its own at load (.init_array): $item"
done < <(comm -13 "$work/init.expected" "$work/init.actual")
fi

# ---- relocations, binding, RELRO, stack ----

problems="$(elf_hardening_problems "$readelf" "$library")"
fail_each "$problems"

# ---- compile flags of each source, as recorded, and their effect ----

for source in "${sources[@]}"; do
  problems="$(source_hardening_problems "$cmake" "$compile_commands" "$nm" "$source")"
  fail_each "$problems"
done

if [ "$failures" -gt 0 ]; then
  echo "abi: $name: $failures check(s) failed"
  exit 1
fi
echo "abi: $name: $(wc -l < "$work/exports.actual") exports as listed," \
  "needs $(tr '\n' ' ' < "$work/needed.actual")- all checks passed"
