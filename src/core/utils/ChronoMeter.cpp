/*
 * Measures time by banking a run's seconds when it is paused and adding the open run on reading.
 */
#include "ChronoMeter.hpp"

namespace hvk
{

    namespace
    {
        double secondsSince(ChronoMeter::TimePoint started)
        {
            const auto elapsed = std::chrono::steady_clock::now() - started;
            // Whole nanoseconds are scaled to seconds: 1500000000 gives 1.5.
            return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
        }
    }

    ChronoMeter::ChronoMeter(bool paused) : m_paused(paused), m_started(std::chrono::steady_clock::now()) {}

    double ChronoMeter::getSeconds() const { return m_paused ? m_total : m_total + secondsSince(m_started); }

    void ChronoMeter::pause()
    {
        // Without this test, a second pause would add the time since m_started again.
        if (!m_paused) {
            m_total += secondsSince(m_started);
            m_paused = true;
        }
    }

    void ChronoMeter::start()
    {
        // Resetting m_started during a run would lose the seconds not yet banked.
        if (m_paused) {
            m_started = std::chrono::steady_clock::now();
            m_paused = false;
        }
    }

    ChronoMeter &ChronoMeter::operator+=(const ChronoMeter &other)
    {
        m_total += other.m_total;
        return *this;
    }

}
