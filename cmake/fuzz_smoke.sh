#!/bin/sh
# One fuzz target's smoke run, a test of the fuzz build (cmake/Corvane.cmake): empties the
# target's scratch corpus, so that the run starts from the seeds alone, then runs the target with
# its options on the scratch corpus (where libFuzzer writes what it finds) and the seeds.
#   fuzz_smoke.sh SCRATCH SEEDS TARGET [OPTION...]
set -eu
scratch="$1"
seeds="$2"
shift 2
rm -rf "$scratch"
mkdir -p "$scratch"
exec "$@" "$scratch" "$seeds"
