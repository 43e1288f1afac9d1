// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/processend.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Where the leak test keeps its block for a moment.
void* volatile heldBlock = nullptr;

// Ends a forked copy of the test after buffering Text on standard error,
// with an exit handler that would kill the copy if it ran.
[[noreturn]] void endWithExitHandler(const char* Text, const int Status) {
    static char buffer[BUFSIZ];
    std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    std::atexit([] { std::abort(); });
    std::fputs(Text, stderr);
    parlo::endProcess(Status);
}

} // namespace

TEST(EndProcess, LeavesWithTheStatusAndTheBufferedOutputButNoExitHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int status : {0, 1, 3}) {
        SCOPED_TRACE(status);
        EXPECT_EXIT(endWithExitHandler("saved before the end\n", status),
                    ::testing::ExitedWithCode(status), "saved before the end");
    }
}

TEST(EndProcess, StillReportsALeakInSanitizedBuilds) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Lost on a thread that has ended, so no stack still points at it.
            std::thread([] {
                heldBlock = std::malloc(4096);
                heldBlock = nullptr;
            }).join();
            parlo::endProcess(0);
        },
        [](const int Status) { return !(WIFEXITED(Status) && WEXITSTATUS(Status) == 0); },
        "LeakSanitizer: detected memory leaks");
#else
    GTEST_SKIP() << "a build without AddressSanitizer has no leak check";
#endif
}
