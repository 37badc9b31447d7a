# shellcheck shell=bash disable=SC2034  # clang_format is read by the sourcing scripts
# The C and C++ sources clang-format keeps in the tree's style (.clang-format), shared by
# scripts/format, which formats them, and scripts/test.d/06-format, which checks them. Sourced
# from the repository root.

# clang-format's output changes between versions: the tree is formatted by this one.
clang_format=clang-format-14

# Every tracked C and C++ source, NUL-separated. Outside a git checkout there is no list, which
# is an error rather than nothing to format.
format_sources() {
  if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "format: $PWD is not a git checkout: the sources are the files git tracks" >&2
    return 1
  fi
  git ls-files -z -- '*.c' '*.h' '*.cpp' '*.hpp'
}
