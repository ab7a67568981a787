#!/usr/bin/env bash
# Runs one fuzz target: run_target.sh PROGRAM SEEDS WORK [libFuzzer options...]
# The seed corpus SEEDS (in the tree) is read, never written: what the run
# finds goes into WORK, which is emptied first unless FUZZ_KEEP_WORK=1 (a long
# run keeps its working corpus). Crash inputs are written into WORK too.
#        run_target.sh --skip REASON   (says why the targets are not run; status 77)
set -euo pipefail
if [ "$1" = --skip ]; then
    echo "fuzz targets skipped: $2"
    exit 77
fi
program=$1 seeds=$2 work=$3
shift 3
if [ ! -x "$program" ]; then
    echo "run_target: $program is not built" >&2
    exit 1
fi
if [ "${FUZZ_KEEP_WORK:-0}" != 1 ]; then
    rm -rf "$work"
fi
mkdir -p "$work"
# The first folder receives new inputs; the seeds come second.
exec "$program" -artifact_prefix="$work/" -print_final_stats=1 "$@" "$work" "$seeds"
