// ChronoMeter: a pausable stopwatch on the steady clock that accumulates the seconds of its
// runs. Not thread-safe. Invariant: total holds the seconds of the runs that have ended;
// while running, started is when the current run began.
#pragma once

#include <chrono>

namespace hvk
{

    class ChronoMeter
    {
    public:
        using TimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

        explicit ChronoMeter(bool paused);

        // The total, plus the current run while running.
        double getSeconds() const;
        // Ends the current run; nothing when paused.
        void pause();
        // Begins a run; nothing when running.
        void start();
        // Adds the other meter's total; its current run is not counted.
        ChronoMeter &operator+=(const ChronoMeter &other);

    private:
        double m_total = 0.0;
        bool m_paused;
        TimePoint m_started;
    };

}
