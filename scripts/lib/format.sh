# shellcheck shell=bash disable=SC2034  # clang_format is read by the sourcing scripts
# The C and C++ sources clang-format keeps in the tree's style (.clang-format), shared by
# scripts/format, which formats them, and scripts/test.d/06-format, which checks them. Sourced
# from the repository root.

# clang-format's output changes between versions: the tree is formatted by this one.
clang_format=clang-format-14

# Every tracked C and C++ source, NUL-separated.
format_sources() {
  git ls-files -z -- '*.c' '*.h' '*.cpp' '*.hpp'
}
