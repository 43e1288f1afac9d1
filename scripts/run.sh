#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds Parlo and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLO_BUILD_TESTS=OFF -DPARLO_BUILD_BENCH=OFF
cmake --build build
exec build/bin/parlo "$@"
