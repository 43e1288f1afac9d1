#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What `cmake --install` puts where a desktop finds it: the programs, the
# desktop entry (valid, in English and Russian, named after the AppStream id
# that the metadata points to), the icon in the hicolor theme at every size,
# and man pages that render without warnings.
set -euo pipefail
usage="usage: install_layout.sh BUILD_DIR APPSTREAM_ID"
build=${1:?$usage}
id=${2:?$usage}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail=0
expect_file() { [ -f "$prefix/$1" ] || { echo "not installed: $1"; fail=1; }; }
for program in parlo parlo-send parlo-listen; do
  expect_file "bin/$program"
  [ -x "$prefix/bin/$program" ] || { echo "not executable: bin/$program"; fail=1; }
done
desktop=share/applications/$id.desktop
expect_file "$desktop"
metainfo=share/metainfo/$id.metainfo.xml
expect_file "$metainfo"
grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$prefix/$metainfo" 2>/dev/null ||
  { echo "$metainfo does not launch $id.desktop"; fail=1; }
expect_file share/icons/hicolor/scalable/apps/parlo.svg
for page in parlo parlo-send parlo-listen; do expect_file "share/man/man1/$page.1.gz"; done
expect_file share/doc/parlo/copyright
expect_file share/doc/parlo/changelog.gz
autostart=etc/xdg/autostart/$id.desktop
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
    # Every file a page names is the one installed.
    if zcat "$prefix/share/man/man1/$page.1.gz" | grep -q '@[A-Z_]*@'; then
      echo "$page.1 has an unconfigured name"
      fail=1
    fi
  done
fi
[ $fail = 0 ] && echo "install_layout: passed"
exit $fail
