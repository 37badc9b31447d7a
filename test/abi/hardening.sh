# shellcheck shell=bash
# Sourced by check_abi.sh and test/tools/check_hardening.sh: the hardening checks a shared library
# and a program share. Each prints what it finds wrong, one line each, and nothing when all holds;
# it reads nothing of its caller but its arguments.
#
#   elf_hardening_problems READELF FILE
#   source_hardening_problems CMAKE COMPILE_COMMANDS NM SOURCE
hardening_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# The file has no text relocations, binds immediately, has a RELRO segment and a GNU_STACK header
# that does not ask for an executable stack.
elf_hardening_problems() {
  local readelf="$1" file="$2" dynamic segments stack_flags
  dynamic="$("$readelf" -dW "$file")"
  segments="$("$readelf" -lW "$file")"
  if grep -q '(TEXTREL)' <<<"$dynamic" || grep -E '\(FLAGS\)' <<<"$dynamic" | grep -q TEXTREL; then
    echo "has text relocations (code that is not position-independent)"
  fi
  if ! grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*[[:space:]]NOW' <<<"$dynamic"; then
    echo "binds lazily: no BIND_NOW or FLAGS_1 NOW (link with -z now)"
  fi
  grep -Eq '^[[:space:]]*GNU_RELRO[[:space:]]' <<<"$segments" ||
    echo "has no GNU_RELRO segment (link with -z relro)"
  # The flags column sits between the memory size and the alignment, and may contain blanks.
  stack_flags="$(awk '$1 == "GNU_STACK" {f = ""; for (i = 7; i < NF; i++) f = f $i; print f}' \
    <<<"$segments")"
  if [ -z "$stack_flags" ]; then
    echo "has no GNU_STACK header, so the loader gives it an executable stack"
  elif [[ "$stack_flags" == *E* ]]; then
    echo "asks for an executable stack (GNU_STACK flags $stack_flags)"
  fi
}

# The source was compiled with -fstack-protector-strong (or -all) and, where optimised, with
# _FORTIFY_SOURCE=2 or higher, as COMPILE_COMMANDS records it; and those flags, given a probe
# function, do give it a canary and __memcpy_chk.
source_hardening_problems() {
  local cmake="$1" compile_commands="$2" nm="$3" source="$4" shown work
  shown="$(basename "$source")"
  if ! work="$(mktemp -d)"; then
    echo "no temporary folder to check $shown in"
    return 1
  fi
  # The function's own commands run in a subshell, so that its temporary folder goes whatever
  # way they end.
  (
    if ! "$cmake" -DCOMPILE_COMMANDS="$compile_commands" -DSOURCE="$source" \
        -DOUTPUT="$work/flags" -P "$hardening_dir/recorded_flags.cmake" 2> "$work/flags.log"; then
      echo "no recorded compile command for $shown: $(tr '\n' ' ' < "$work/flags.log")"
      exit 0
    fi
    recorded=()
    mapfile -t recorded < "$work/flags"
    directory="${recorded[0]}"
    command=("${recorded[@]:1}")

    protector="" optimised=0 fortify=""
    for ((i = 1; i < ${#command[@]}; i++)); do
      argument="${command[i]}"
      if [[ "$argument" == -[DU] ]] && ((i + 1 < ${#command[@]})); then
        argument="$argument${command[i + 1]}"
        i=$((i + 1))
      fi
      argument="${argument#-Wp,}"
      case "$argument" in
        -fstack-protector* | -fno-stack-protector) protector="$argument" ;;
        -O0) optimised=0 ;;
        -O*) optimised=1 ;;
        -D_FORTIFY_SOURCE) fortify=1 ;;
        -D_FORTIFY_SOURCE=*) fortify="${argument#-D_FORTIFY_SOURCE=}" ;;
        -U_FORTIFY_SOURCE) fortify="" ;;
      esac
    done

    case "$protector" in
      -fstack-protector-strong | -fstack-protector-all) ;;
      *) echo "$shown is compiled with ${protector:-no stack protector flag}," \
        "not -fstack-protector-strong" ;;
    esac
    if [ "$optimised" -eq 1 ]; then
      [[ "$fortify" =~ ^[0-9]+$ ]] && [ "$fortify" -ge 2 ] ||
        echo "$shown is optimised but compiled with _FORTIFY_SOURCE=${fortify:-<undefined>}," \
          "not 2 or higher"
    fi

    probe="$work/probe.${source##*.}"
    cp "$hardening_dir/hardening_probe.c" "$probe"
    if ! (cd "$directory" && "${command[@]}" -c "$probe" -o "$work/probe.o") \
        > "$work/probe.log" 2>&1; then
      echo "the flags of $shown do not compile the hardening probe:" \
        "$(head -c 400 "$work/probe.log")"
      exit 0
    fi
    probe_references="$("$nm" -u --format=posix "$work/probe.o" | awk '{print $1}')"
    grep -qx '__stack_chk_fail' <<<"$probe_references" ||
      echo "the flags of $shown give no stack canary to a function with an escaping local buffer"
    if [ "$optimised" -eq 1 ] && ! grep -qx '__memcpy_chk' <<<"$probe_references"; then
      echo "the flags of $shown leave a copy into a fixed-size buffer unchecked (no __memcpy_chk)"
    fi
  )
  local status=$?
  rm -rf "$work"
  return "$status"
}
