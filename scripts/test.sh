#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds Parlo and runs every test: all of them under AddressSanitizer and
# UndefinedBehaviorSanitizer, the transport also under ThreadSanitizer, and a
# short run of the fuzz targets; then the Debian package is built as the
# README's Install section does it and checked with lintian.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

jobs=$(nproc)
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPARLO_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
# A test that fails is run once more: a few depend on the sound server, a
# private X server or timing under load and fail now and then (the log keeps
# the first failure, which is to be mended, not hidden).
ctest --test-dir build-asan --output-on-failure -j "$jobs" --repeat until-pass:2

echo "== ThreadSanitizer (transport, parlo-send to many hosts)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPARLO_SANITIZE=thread \
  -DPARLO_BUILD_GUI=OFF -DPARLO_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L transport
# parlo-send's sends to many hosts and the conversation journal's appends run
# on several threads too.
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R '^(many_test|hostlist_test|journal_test)\.'

echo "== Fuzzing (short run)"
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPARLO_BUILD_FUZZ=ON \
  -DPARLO_BUILD_GUI=OFF -DPARLO_BUILD_TESTS=OFF -DPARLO_BUILD_BENCH=OFF
cmake --build build-fuzz -j "$jobs" --target fuzz_frame_reader
tests/fuzz/run.sh build-fuzz 30

echo "== Debian package (release build, lintian)"
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DPARLO_BUILD_TESTS=OFF -DPARLO_BUILD_BENCH=OFF
cmake --build build-package -j "$jobs"
rm -f build-package/parlo_*.deb
(cd build-package && cpack -G DEB)
lintian --fail-on error,warning --pedantic --tag-display-limit 0 build-package/parlo_*.deb

echo "== Desktop entries and AppStream metadata"
desktop-file-validate packaging/parlo.desktop packaging/parlo-autostart.desktop
# No network here: the screenshot's address is checked for its form only.
# Errors and warnings fail the validation itself; pedantic notes fail here.
for metainfo in build-package/packaging/*.metainfo.xml; do
  report=$(appstreamcli validate --pedantic --no-net "$metainfo") || { echo "$report"; exit 1; }
  echo "$report"
  if grep -q '^P:' <<<"$report"; then exit 1; fi
done
