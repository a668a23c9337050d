// runThreads(count, worker): runs worker(0) .. worker(count - 1) on count threads at once and
// returns when all have ended.
#pragma once

#include <thread>
#include <vector>

namespace hvk::testing
{

    template <typename F> void runThreads(unsigned count, F &&worker)
    {
        std::vector<std::thread> threads;
        threads.reserve(count);
        for (unsigned t = 0; t < count; ++t) {
            threads.emplace_back(worker, t);
        }
        for (auto &thread : threads) {
            thread.join();
        }
    }

}
