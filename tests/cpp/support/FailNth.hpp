// FailNth: raises at the k-th pass of one fail point (core/utils/FailPoint.hpp) on the thread
// that armed it; passes on other threads (a workspace's own threads) are not counted. While it
// lives it owns the process's fail-point handler: one at a time, disarmed when it goes.
// forEachFailure runs an operation once per k, failing its k-th pass, until a run completes;
// PassCount counts the passes instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <core/exception/Exceptions.hpp>
#include <core/utils/FailPoint.hpp>

namespace hvk::test
{

    class FailNth
    {
    public:
        FailNth(const char *point, std::uint64_t k)
        {
            s_point = point;
            s_thread = std::this_thread::get_id();
            s_countdown = k;
            s_fired = false;
            g_fail_point_handler = &onPoint;
        }
        ~FailNth() { g_fail_point_handler = nullptr; }
        FailNth(const FailNth &) = delete;
        FailNth &operator=(const FailNth &) = delete;

        // True once the k-th pass raised.
        bool fired() const { return s_fired; }

    private:
        static void onPoint(const char *point, std::uint64_t)
        {
            if (std::this_thread::get_id() != s_thread || std::strcmp(point, s_point) != 0 || s_fired) {
                return;
            }
            if (--s_countdown == 0) {
                s_fired = true;
                THROWF(IOException) << "injected failure at " << point;
            }
        }

        // read by every thread that passes a point
        static inline std::atomic<const char *> s_point = nullptr;
        static inline std::atomic<std::thread::id> s_thread;
        static inline std::uint64_t s_countdown = 0;
        static inline bool s_fired = false;
    };

    // PassCount: counts the passes of one fail point on the thread that armed it whose argument
    // lies in [first, last], raising none. While it lives it owns the process's fail-point
    // handler, as FailNth does.
    class PassCount
    {
    public:
        explicit PassCount(const char *point, std::uint64_t first = 0, std::uint64_t last = UINT64_MAX)
        {
            s_point = point;
            s_thread = std::this_thread::get_id();
            s_first = first;
            s_last = last;
            s_passes = 0;
            g_fail_point_handler = &onPoint;
        }
        ~PassCount() { g_fail_point_handler = nullptr; }
        PassCount(const PassCount &) = delete;
        PassCount &operator=(const PassCount &) = delete;

        // The passes since arming or the last take, which starts the count again.
        std::uint64_t take()
        {
            const std::uint64_t passes = s_passes;
            s_passes = 0;
            return passes;
        }

    private:
        static void onPoint(const char *point, std::uint64_t arg)
        {
            if (std::this_thread::get_id() == s_thread && std::strcmp(point, s_point) == 0 && arg >= s_first &&
                arg <= s_last) {
                ++s_passes;
            }
        }

        // read by every thread that passes a point
        static inline std::atomic<const char *> s_point = nullptr;
        static inline std::atomic<std::thread::id> s_thread;
        static inline std::uint64_t s_first = 0;
        static inline std::uint64_t s_last = 0;
        static inline std::uint64_t s_passes = 0;
    };

    // Calls run(k) for k = 1, 2, ... with the k-th pass of the point failing, and check(k, failed)
    // after each run with the point disarmed, until a run completes without reaching its k-th
    // pass; the number of runs that failed. An exception raised after the point fired counts as
    // the injected one (the operation may turn it into its own).
    template <typename RunF, typename CheckF>
    std::uint64_t forEachFailure(const char *point, RunF &&run, CheckF &&check, std::uint64_t limit = 10000)
    {
        for (std::uint64_t k = 1; k <= limit; ++k) {
            bool failed = false;
            {
                FailNth fail(point, k);
                try {
                    run(k);
                } catch (...) {
                    if (!fail.fired()) {
                        throw;
                    }
                    failed = true;
                }
            }
            check(k, failed);
            if (!failed) {
                return k - 1;
            }
        }
        throw std::runtime_error("forEachFailure: more than " + std::to_string(limit) + " passes of " + point);
    }

}
