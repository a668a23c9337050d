// FailNth: raises at the k-th pass of one fail point (core/utils/FailPoint.hpp) on the thread
// that armed it; passes on other threads (a workspace's own threads) are not counted. While it
// lives it owns the process's fail-point handler: one at a time, disarmed when it goes.
// forEachFailure runs an operation once per k, failing its k-th pass, until a run completes.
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
        static void onPoint(const char *point)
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
