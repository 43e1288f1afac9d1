// SPDX-License-Identifier: GPL-3.0-or-later
#include "processend.h"

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

void parlo::endProcess(const int Status) {
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The check that would have run at exit; it ends the process itself
    // when it finds a leak.
    __lsan_do_leak_check();
#endif
    std::_Exit(Status);
}
