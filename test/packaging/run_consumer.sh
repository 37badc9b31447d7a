#!/usr/bin/env bash
# Driver of the packaging tests (test/packaging/CMakeLists.txt): installs a build into a fresh
# prefix and checks that no installed file names the source or build tree, then builds and runs a
# consumer against that prefix, the prefix moved elsewhere first, or this project as a subproject.
set -euo pipefail

mode=consumer
move=0
toolchain=""
dependency_prefixes=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cmake) cmake="$2"; shift 2 ;;
    --ctest) ctest="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --source-dir) source_dir="$2"; shift 2 ;;
    --dependency-prefixes) dependency_prefixes="$2"; shift 2 ;;
    --toolchain) toolchain="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --install-only) mode=install; shift ;;
    --move) move=1; shift ;;
    --add-subdirectory) mode=subdirectory; parent="$2"; shift 2 ;;
    *) echo "run_consumer: unknown argument $1" >&2; exit 2 ;;
  esac
done

rm -rf "$work"
mkdir -p "$work"
configure_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON)

# Runs a step quietly, showing its output only when it fails.
quiet() {
  local log="$work/step.log"
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "run_consumer: failed: $*" >&2
    exit 1
  fi
}

if [ "$mode" = subdirectory ]; then
  echo "run_consumer: building $parent with this checkout as its subproject"
  # No build type given: the parent's empty choice must survive the subproject.
  parent_args=("${configure_args[@]:1}")
  [ -z "$toolchain" ] || parent_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  quiet "$cmake" -S "$parent" -B "$work/build" "${parent_args[@]}" \
    -DBRENQUIL_SOURCE_DIR="$source_dir"
  quiet "$cmake" --build "$work/build" --target service_handle_walk -j 2
  "$ctest" --test-dir "$work/build" --output-on-failure --no-tests=error
  exit 0
fi

prefix="$work/prefix"
echo "run_consumer: installing $build_dir into $prefix"
quiet "$cmake" --install "$build_dir" --prefix "$prefix"

if [ "$mode" = install ]; then
  status=0
  # Neither tree may be named anywhere, in text or in a binary.
  for tree in "$source_dir" "$build_dir"; do
    if named="$(grep -rlF -- "$tree" "$prefix")"; then
      printf 'run_consumer: installed files naming %s:\n%s\n' "$tree" "$named" >&2
      status=1
    fi
  done
  # The CMake package names no absolute path at all: every dependency is searched for by the
  # consumer, and this package's own files are found relative to the package.
  if absolute="$(grep -rnE '(^|[^A-Za-z0-9_.}/-])/(usr|opt|home|root|tmp|work|srv|var)/' \
      "$prefix/share/brenquil_interfaces/cmake")"; then
    printf 'run_consumer: absolute paths in the CMake package:\n%s\n' "$absolute" >&2
    status=1
  fi
  # The README, installed as documentation, tells of .deps in a checkout: it is text, not a path.
  if checkout="$(grep -rnF '.deps' --exclude=README.md "$prefix/share")"; then
    printf 'run_consumer: the checkout'"'"'s dependency prefix is named:\n%s\n' "$checkout" >&2
    status=1
  fi
  [ "$status" -eq 0 ] && echo "run_consumer: nothing installed names the source or build tree"
  exit "$status"
fi

if [ "$move" -eq 1 ]; then
  echo "run_consumer: moving the prefix to $work/moved; nothing is left at $prefix"
  mv "$prefix" "$work/moved"
  prefix="$work/moved"
fi

echo "run_consumer: building test/consumer against $prefix"
if [ -n "$toolchain" ]; then
  # The cross toolchain searches for packages only under its find roots, which the prefix lies
  # outside. As a cross user adds their staging prefix to the roots, the consumer's toolchain is
  # the checkout's with the prefix appended (a -DCMAKE_FIND_ROOT_PATH would be shadowed by the
  # toolchain's own setting). The search is still find_package's: nothing names the package dir.
  printf 'include("%s")\nlist(APPEND CMAKE_FIND_ROOT_PATH "%s")\n' "$toolchain" "$prefix" \
    >"$work/toolchain.cmake"
  configure_args+=(-DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake")
fi
quiet "$cmake" -S "$source_dir/test/consumer" -B "$work/consumer" "${configure_args[@]}" \
  -DCMAKE_PREFIX_PATH="$prefix;$dependency_prefixes"
# PATH once find_package has searched; UNINITIALIZED where the entry was given on the command line.
found="$(sed -n 's/^brenquil_interfaces_DIR:[A-Z]*=//p' "$work/consumer/CMakeCache.txt")"
if [ "$found" != "$prefix/share/brenquil_interfaces/cmake" ]; then
  echo "run_consumer: the consumer found brenquil_interfaces at '$found', not in $prefix" >&2
  exit 1
fi
quiet "$cmake" --build "$work/consumer" -j 2
# A cross-built consumer runs its programs under the toolchain's emulator and adds no test that
# cannot run there (test/consumer/CMakeLists.txt).
"$ctest" --test-dir "$work/consumer" --output-on-failure --no-tests=error
