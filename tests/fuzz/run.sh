#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the fuzz targets of a fuzz build for a while each.
#   tests/fuzz/run.sh BUILD_DIR [SECONDS]
# Build first with:
#   CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPARLO_BUILD_FUZZ=ON \
#     -DPARLO_BUILD_GUI=OFF -DPARLO_BUILD_TESTS=OFF -DPARLO_BUILD_BENCH=OFF
#   cmake --build build-fuzz --target fuzz_frame_reader
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$here"/corpus/* "$corpus"/
"$build"/bin/fuzz_frame_reader -max_total_time="$seconds" -max_len=20100 -print_final_stats=1 \
  "$corpus" 2>&1 | tail -n 12
echo "fuzz_frame_reader: no crash in ${seconds}s"
