#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian 12 packages that building (and, with "test", testing)
# Parlo needs, skipping what is already there. apt-get as root, sudo otherwise.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config dpkg-dev qt6-base-dev qt6-multimedia-dev qt6-svg-dev
          libxkbcommon-dev libgl-dev gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
          qt6-base-private-dev libwayland-dev wayland-protocols qt6-wayland libxcb1-dev)
if [ "${1:-}" = test ]; then
  packages+=(libgtest-dev lintian clang libclang-rt-14-dev iproute2 util-linux xvfb xauth xdotool
             x11-utils trayer xclip pulseaudio pulseaudio-utils desktop-file-utils appstream)
  # The look: default face, icon theme, Qt's own translations; a window manager,
  # a private session bus and screenshots for the desktop tests.
  packages+=(fonts-liberation2 breeze-icon-theme qt6-translations-l10n openbox dbus imagemagick)
  # The accessibility test reads the windows as a screen reader does.
  packages+=(at-spi2-core python3-pyatspi)
  # A Wayland desktop for the notice tests: sway with swaybar, a terminal to
  # cover the window, the mako notification server.
  # foot needs a font, which it only recommends.
  packages+=(sway foot fonts-dejavu-core mako-notifier grim)
  # X11 desktops with their notification servers, and a window manager driver.
  packages+=(dunst xfce4-notifyd wmctrl)
  # glibc's symbols, so that a leak report (and its suppression) can name a
  # libc function; without them the stack shows only an offset in libc.so.6.
  packages+=(libc6-dbg)
  # A packet filter in the tests' network namespaces: hosts that drop or refuse.
  packages+=(nftables)
  # The real XFCE panel, a StatusNotifierItem host that draws the item's menu.
  packages+=(xfce4-panel xfwm4)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" = 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
