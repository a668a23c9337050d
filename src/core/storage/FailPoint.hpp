// failPoint: a named point in the storage's commit and open sequences at which a crash test
// may end the process. Without a handler (always, outside tests) it costs one predictable
// branch. The handler is set once, before the storage runs, by the test's child process.
#pragma once

namespace hvk
{

    using FailPointHandler = void (*)(const char *name);

    inline FailPointHandler g_fail_point_handler = nullptr;

    inline void failPoint(const char *name)
    {
        if (g_fail_point_handler) [[unlikely]] {
            g_fail_point_handler(name);
        }
    }

}
