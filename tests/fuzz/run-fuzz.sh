#!/bin/sh
# Builds the listing parser's libFuzzer target with clang++ and runs it.
#
#   tests/fuzz/run-fuzz.sh [seconds]        (default 60)
#
# The committed corpus is copied into a scratch directory, so the run never
# changes the tree.  Exits 0 when the run ends without a finding, non-zero
# when the build fails or the fuzzer finds a crash, leak, sanitizer report
# or time-out; the scratch directory with the reproducer is then kept.
# CXX may name another clang++.
set -eu

SECONDS_TO_RUN=${1:-60}
case $SECONDS_TO_RUN in
    ''|*[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;;
esac

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
CXX=${CXX:-clang++}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/listparse-fuzz.XXXXXX")

"$CXX" -std=c++17 -O1 -g -Wall -Wextra -Werror \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$ROOT" \
    "$HERE/listparse_fuzz.cpp" "$ROOT/inet/posix/listfields.cpp" "$ROOT/inet/posix/listparse.cpp" \
    -o "$WORK/listparse_fuzz"

mkdir "$WORK/corpus"
cp "$HERE"/corpus/* "$WORK/corpus/"

status=0
"$WORK/listparse_fuzz" \
    -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -dict="$HERE/listparse.dict" -artifact_prefix="$WORK/" -print_final_stats=1 \
    "$WORK/corpus" || status=$?

if [ "$status" -ne 0 ]; then
    echo "listparse fuzzing found a problem (status $status); reproducer and build in $WORK" >&2
    exit 1
fi
rm -rf "$WORK"
echo "listparse fuzzing: no finding in ${SECONDS_TO_RUN} s"
