// SPDX-License-Identifier: GPL-3.0-or-later
#include "descriptorlimit.h"

#include <sys/resource.h>

namespace parlo {

// Reads both limits and writes them back with only the soft one changed.
void raiseDescriptorLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max)
        return;
    files.rlim_cur = files.rlim_max;
    // On failure the old limit stays in force.
    setrlimit(RLIMIT_NOFILE, &files);
}

} // namespace parlo
