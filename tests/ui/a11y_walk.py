#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Walks the accessibility tree of Parlo's main window and of each dialog,
as a screen reader sees it over AT-SPI, and fails on a focusable control
without a name, on a control with the wrong role, and on anything hidden
that is listed in the tree. Run by a11y_test.sh.

usage: a11y_walk.py PARLO A11Y_DRIVER
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

import pyatspi

S = pyatspi

# What each window must show: (role, name) pairs, and the window's own.
MAIN = [
    ("frame", "Parlo"),
    ("text", "История сообщений"),
    ("text", "Сообщение"),
    ("check box", "Auto"),
    ("combo box", "To:"),
    ("combo box", "From:"),
]
WINDOWS = {
    "settings": [
        ("dialog", "Настройки"),
        ("push button", "Шрифт приходящих"),
        ("push button", "Шрифт изходящих"),
        ("push button", "Цвет фона"),
        ("push button", "Звук при приеме (из иконки)"),
        ("push button", "Звук при приеме (открытое состояние)"),
        ("check box", "Наличие звука при приеме (из иконки)"),
        ("check box", "Наличие звука при приеме (открытое состояние)"),
        ("check box", "Добавлять имена компьютеров в сообщения."),
        ("text", "Просмотр: шрифт приходящих"),
        ("text", "Просмотр: шрифт изходящих"),
        ("text", "Имя компьютера"),
        ("push button", "ОК"),
        ("push button", "Отмена"),
    ],
    "lists": [
        ("dialog", "Настройка списков пользователей"),
        ("text", "Список имен отправителя"),
        ("table", "Список адресатов"),
        ("push button", "ОК"),
        ("push button", "Отмена"),
    ],
    "about": [
        ("dialog", "About"),
    ],
}
# Sample texts that nothing may be typed into.
READ_ONLY = {"Просмотр: шрифт приходящих", "Просмотр: шрифт изходящих"}
# The lists table's columns, by their headers.
COLUMNS = {"Список адресатов": ["Компьютер", "IP адрес"]}
# Roles that hold no control of their own and need no name.
UNNAMED_OK = {"filler", "panel", "scroll bar", "list", "menu", "label", "table cell",
              "table column header", "table row header", "page tab list", "image"}


def states(node):
    return set(node.getState().getStates())


def application(pid, seconds=60):
    """The accessible application of process `pid`, once it shows a window."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is not None and app.get_process_id() == pid and app.childCount:
                    return app
            except Exception:  # an application going away meanwhile
                pass
        time.sleep(0.3)
    return None


def walk(node, path, found, problems, shown=True):
    role, name = node.getRoleName(), (node.name or "").strip()
    here = f"{path}/[{role}] {name!r}"
    st = states(node)
    visible = S.STATE_VISIBLE in st and S.STATE_SHOWING in st
    # A combo box keeps its closed popup list as a child; that one is known.
    # Qt lists a scroll area's scroll bar holders even while they are hidden;
    # a screen reader skips what is not showing, and they hold nothing else.
    scroll_bar_holder = role == "filler" and node.childCount and all(
        c is not None and c.getRoleName() == "scroll bar" for c in node)
    if shown and not visible and role not in ("list", "window", "menu") \
            and not scroll_bar_holder:
        problems.append(f"hidden but in the tree: {here}")
    if visible and S.STATE_FOCUSABLE in st and not name and role not in UNNAMED_OK:
        problems.append(f"focusable without a name: {here}")
    if visible:
        found.append((role, name, node))
    for child in node:
        if child is not None and role not in ("combo box", "table"):
            walk(child, here, found, problems, shown and visible)


def look(command, expected):
    """Starts `command`, waits for its windows and checks them."""
    env = dict(os.environ)
    env["XDG_CONFIG_HOME"] = env["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="parlo-a11y-")
    proc = subprocess.Popen(command, env=env)
    problems = []
    try:
        app = application(proc.pid)
        if app is None:
            return [f"{command}: no accessible application appeared"]
        title = expected[0][1]
        # The dialog opens after the main window: wait until it is there.
        end = time.monotonic() + 30
        while time.monotonic() < end:
            if any(w is not None and (w.name or "") == title for w in app):
                break
            time.sleep(0.3)
        time.sleep(1)  # let the last control be laid out
        found = []
        for window in app:
            if window is not None:
                walk(window, "", found, problems)
        for role, name in expected:
            matches = [r for r, n, _ in found if n == name]
            if not matches:
                problems.append(f"no control named {name!r} (expected a {role})")
            elif role not in matches:
                problems.append(f"{name!r} is a {matches[0]}, not a {role}")
        for role, name, node in found:
            # Qt reports a read-only line as editable as well; read-only is
            # what a screen reader announces.
            if name in READ_ONLY and S.STATE_READ_ONLY not in states(node):
                problems.append(f"{name!r} can be typed into, yet only shows a sample")
            if name in COLUMNS and role == "table":
                table = node.queryTable()
                headers = []
                for column in range(table.nColumns):
                    header = table.getColumnHeader(column)
                    headers.append((header.name if header else "") or
                                   table.getColumnDescription(column))
                if headers != COLUMNS[name]:
                    problems.append(f"{name!r} reads its columns as {headers}")
        print(f"{' '.join(command)}: {len(found)} visible nodes read")
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    return problems


def wait_for_display(seconds=20):
    """The X server may still be coming up when the first program starts."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if subprocess.run(["xdpyinfo"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return True
        time.sleep(0.2)
    return False


def main():
    parlo, driver = sys.argv[1], sys.argv[2]
    if not wait_for_display():
        print(f"FAIL: the X server {os.environ.get('DISPLAY')} never answered")
        return 1
    # The accessibility bus and its registry start on demand: started here,
    # before the first program, so that its registration finds them up.
    pyatspi.Registry.getDesktop(0).childCount
    looks = [([parlo], MAIN)]
    looks += [([driver, which], expected + MAIN) for which, expected in WINDOWS.items()]
    failures = 0
    for command, expected in looks:
        problems = look(command, expected)
        for problem in problems:
            print(f"FAIL {' '.join(command)}: {problem}")
        failures += bool(problems)
    print(f"{len(looks) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
