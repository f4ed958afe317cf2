#!/bin/bash
# Builds the libFuzzer targets of fuzz/ with clang (in build-fuzz) and runs each
# for SECONDS seconds in a private network namespace with only loopback, starting
# from a copy of its seed corpus so that the repository stays as it is; as many
# targets run at once as there are processors. Prints one line per target, its
# executions and "ok" or the file that reproduces what it found, and exits non-zero
# when any target found something.
#
#   scripts/fuzz.sh SECONDS [TARGET...]
#
# A found input is replayed with: tests/netns-run.sh build-fuzz/fuzz/fuzz_TARGET FILE
# FUZZ_TIMEOUT (seconds one input may take, default 10) and FUZZ_RSS_MB (memory
# limit, default 2048) tune the runs.
set -eu
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
SECONDS_EACH=$1
shift
case $SECONDS_EACH in '' | *[!0-9]*) usage ;; esac
[ "$SECONDS_EACH" -gt 0 ] || usage

FUZZ_TIMEOUT=${FUZZ_TIMEOUT:-10}
FUZZ_RSS_MB=${FUZZ_RSS_MB:-2048}

./scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null
BUILD_DIR=$(pwd)/build-fuzz

if [ $# -gt 0 ]; then
  TARGETS=$*
else
  TARGETS=$(cat "$BUILD_DIR/fuzz/targets.txt")
fi

RUN_DIR=$BUILD_DIR/runs/$(date +%Y%m%d-%H%M%S)
mkdir -p "$RUN_DIR"
# Some targets write files for every input; a folder in memory keeps that fast.
TMP_BASE=$RUN_DIR/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && TMP_BASE=/dev/shm
mkdir -p "$TMP_BASE"
SUMMARY=$RUN_DIR/summary.txt

# Fuzzes one target and writes its summary line to $RUN_DIR/TARGET.result.
fuzz_one() {
  local target=$1
  local binary=$BUILD_DIR/fuzz/fuzz_$target
  local corpus=$RUN_DIR/corpus/$target
  local findings=$RUN_DIR/findings/$target
  local log=$RUN_DIR/$target.log
  mkdir -p "$corpus" "$findings"
  local scratch
  scratch=$(mktemp -d "$TMP_BASE/quillmoor-fuzz-$target.XXXXXX")
  [ -d "fuzz/corpus/$target" ] && cp -R "fuzz/corpus/$target/." "$corpus/"

  local dict=fuzz/dictionaries/$target.dict
  local options=(-max_total_time="$SECONDS_EACH" -timeout="$FUZZ_TIMEOUT"
    -rss_limit_mb="$FUZZ_RSS_MB" -print_final_stats=1 -artifact_prefix="$findings/")
  [ -f "$dict" ] && options+=(-dict="$dict")

  echo "fuzzing $target for $SECONDS_EACH s (log: $log)" >&2
  local status=0
  TMPDIR=$scratch \
    UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    tests/netns-run.sh "$binary" "${options[@]}" "$corpus" >"$log" 2>&1 || status=$?
  rm -rf "$scratch"

  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ -z "$execs" ]; then
    # Without the final statistics, the last progress line's count.
    execs=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)
  fi
  local artifacts result
  artifacts=$(find "$findings" -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  if [ -n "$artifacts" ]; then
    result=$(echo "$artifacts" | head -n 1)
    local more
    more=$(echo "$artifacts" | sed 1d | wc -l)
    [ "$more" -gt 0 ] && result="$result (and $more more in $findings)"
  elif [ "$status" -ne 0 ]; then
    result="failed with status $status, no reproducer written: see $log"
  else
    result=ok
  fi
  printf '%-16s %12s execs  %s\n' "$target" "${execs:-?}" "$result" >"$RUN_DIR/$target.result"
}

for target in $TARGETS; do
  if [ ! -x "$BUILD_DIR/fuzz/fuzz_$target" ]; then
    echo "no fuzz target named $target" >&2
    exit 2
  fi
done
jobs=$(nproc)
for target in $TARGETS; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  fuzz_one "$target" &
done
wait

for target in $TARGETS; do cat "$RUN_DIR/$target.result"; done >"$SUMMARY"
found=0
grep -qv ' ok$' "$SUMMARY" && found=1
cat "$SUMMARY"
exit "$found"
