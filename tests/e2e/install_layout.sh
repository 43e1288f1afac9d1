#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What `cmake --install` puts where a desktop finds it: the programs, the
# desktop entry (valid, in English and Russian), the icon in the hicolor
# theme at every size, and man pages that render without warnings.
set -euo pipefail
build=${1:?usage: install_layout.sh BUILD_DIR}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail=0
expect_file() { [ -f "$prefix/$1" ] || { echo "not installed: $1"; fail=1; }; }
for program in parlo parlo-send parlo-listen; do
  expect_file "bin/$program"
  [ -x "$prefix/bin/$program" ] || { echo "not executable: bin/$program"; fail=1; }
done
desktop=share/applications/parlo.desktop
expect_file "$desktop"
expect_file share/icons/hicolor/scalable/apps/parlo.svg
for page in parlo parlo-send parlo-listen; do expect_file "share/man/man1/$page.1.gz"; done
expect_file share/doc/parlo/copyright
expect_file share/doc/parlo/changelog.gz
autostart=etc/xdg/autostart/parlo.desktop
expect_file "$autostart"

# A PNG's width and height are the big-endian words at bytes 16 and 20.
for size in 16 22 24 32 48 64 128 256; do
  png=share/icons/hicolor/${size}x$size/apps/parlo.png
  expect_file "$png"
  [ -f "$prefix/$png" ] || continue
  read -r width height < <(od -An -j16 -N8 -tu1 "$prefix/$png" |
    awk '{print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4, $5 * 16777216 + $6 * 65536 + $7 * 256 + $8}')
  [ "$width x $height" = "$size x $size" ] || { echo "$png is ${width}x$height"; fail=1; }
done

for entry in "$desktop" "$autostart"; do
  [ -f "$prefix/$entry" ] || continue
  for key in 'Name' 'Name\[ru\]' 'Comment' 'Comment\[ru\]' 'Exec=parlo' 'Icon=parlo'; do
    grep -q "^$key" "$prefix/$entry" || { echo "$entry lacks $key"; fail=1; }
  done
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$prefix/$entry" || fail=1
  else
    echo "desktop-file-validate missing: $entry not validated"
  fi
done
# The autostart entry starts the program, never a menu item of its own.
grep -qx 'NoDisplay=true' "$prefix/$autostart" 2>/dev/null || { echo "$autostart shows in menus"; fail=1; }

if command -v man >/dev/null; then
  for page in parlo parlo-send parlo-listen; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$page.1: $warnings"; fail=1; }
  done
fi
[ $fail = 0 ] && echo "install_layout: passed"
exit $fail
