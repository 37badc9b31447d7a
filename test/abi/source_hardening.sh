# Sourced by check_abi.sh and test/tools/check_hardening.sh: the check of one source's recorded
# compile flags and of their effect.
#
#   check_source_hardening SOURCE
#
# The source was compiled with -fstack-protector-strong (or -all) and, where optimised, with
# _FORTIFY_SOURCE=2 or higher, as compile_commands.json records it; and those flags, given a probe
# function, do give it a canary and __memcpy_chk. Reads $cmake, $compile_commands, $nm and $work,
# and reports through the caller's fail().
source_hardening_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

check_source_hardening() {
  local source="$1" shown
  shown="$(basename "$source")"
  if ! "$cmake" -DCOMPILE_COMMANDS="$compile_commands" -DSOURCE="$source" -DOUTPUT="$work/flags" \
      -P "$source_hardening_dir/recorded_flags.cmake" 2> "$work/flags.log"; then
    fail "no recorded compile command for $shown: $(tr '\n' ' ' < "$work/flags.log")"
    return 0
  fi
  local recorded directory command
  mapfile -t recorded < "$work/flags"
  directory="${recorded[0]}"
  command=("${recorded[@]:1}")

  local protector="" optimised=0 fortify="" argument i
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
    *) fail "$shown is compiled with ${protector:-no stack protector flag}, not -fstack-protector-strong" ;;
  esac
  if [ "$optimised" -eq 1 ]; then
    [[ "$fortify" =~ ^[0-9]+$ ]] && [ "$fortify" -ge 2 ] ||
      fail "$shown is optimised but compiled with _FORTIFY_SOURCE=${fortify:-<undefined>}, not 2 or higher"
  fi

  local probe="$work/probe.${source##*.}" probe_references
  cp "$source_hardening_dir/hardening_probe.c" "$probe"
  if ! (cd "$directory" && "${command[@]}" -c "$probe" -o "$work/probe.o") > "$work/probe.log" 2>&1; then
    fail "the flags of $shown do not compile the hardening probe: $(head -c 400 "$work/probe.log")"
    return 0
  fi
  probe_references="$("$nm" -u --format=posix "$work/probe.o" | awk '{print $1}')"
  grep -qx '__stack_chk_fail' <<<"$probe_references" ||
    fail "the flags of $shown give no stack canary to a function with an escaping local buffer"
  if [ "$optimised" -eq 1 ] && ! grep -qx '__memcpy_chk' <<<"$probe_references"; then
    fail "the flags of $shown leave a copy into a fixed-size buffer unchecked (no __memcpy_chk)"
  fi
}
