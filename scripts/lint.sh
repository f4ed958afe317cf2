#!/bin/sh
# The format check (clang-format, .clang-format) over the tracked C++ sources and
# clang-tidy (.clang-tidy) over the project's translation units, with the compile
# commands of the default tree less its precompiled headers, which are GCC's (the
# "lint" preset: configured only, nothing is built). Prints what each finds and
# exits non-zero when either finds anything.
#
#   scripts/lint.sh [FOLDER...]
#
# clang-tidy reads the translation units in the FOLDERs given (default: the
# program's own, proxy utils ui linux; a whole run over tests and bench as well
# takes about three times as long) and the project's headers they include.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
[ $# -gt 0 ] || set -- proxy utils ui linux
folders=$(echo "$*" | tr ' ' '|')
status=0

echo "clang-format: checking" >&2
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror || status=1

cmake --preset lint >/dev/null
echo "clang-tidy: checking" >&2
# clang reaches Asio's coroutines only when told that it has them (see fuzz/CMakeLists.txt).
run-clang-tidy -quiet -p build-lint -j "$(nproc)" -extra-arg=-DASIO_HAS_CO_AWAIT=1 \
    "^$root/($folders)/" >build-lint/clang-tidy.log 2>&1 || status=1
# Only the findings: run-clang-tidy also echoes every command it runs and counts.
sed 's/\x1b\[[0-9;]*m//g' build-lint/clang-tidy.log |
    grep -v -e '^clang-tidy-14 ' -e '^[0-9]* warnings\{0,1\} \(generated\|treated as errors\)' \
        -e '^Suppressed [0-9]* warnings' -e '^Use -header-filter' >&2 || true
[ "$status" -eq 0 ] && echo "lint: clean" >&2
exit "$status"
