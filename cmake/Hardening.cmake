# SPDX-License-Identifier: GPL-3.0-or-later
# The hardening Debian gives its own packages (dpkg-buildflags with
# hardening=+all): fortified libc calls, a strong stack protector, position
# independent executables and a read-only relocation table resolved at start.
# Sanitized builds leave it out: the sanitizers replace these checks.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat
                    -Werror=format-security)
# _FORTIFY_SOURCE needs the optimiser; a Debug build would only warn.
add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
add_link_options(-Wl,-z,relro -Wl,-z,now)
