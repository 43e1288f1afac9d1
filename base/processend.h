// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace parlo {

// Ends the process with Status once everything of the program's own is
// closed and saved: flushes standard output and error and leaves without
// the libraries' exit-time teardown. Qt 6.4's sound device list drops its
// PulseAudio connection there without holding the connection's loop lock,
// racing that loop's thread, and libpulse now and then aborts the process
// (exit status 134) after a clean exit. In builds with AddressSanitizer the
// leak check still runs first.
[[noreturn]] void endProcess(int Status);

} // namespace parlo
