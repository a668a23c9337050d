/*
 * Checks how a stopwatch adds up its runs: the total must stay fixed while paused, grow from run
 * to run, survive a start on a running meter and take in another meter's total through +=. The
 * tests wait by polling the meter itself, so they need no sleep and do not depend on the speed of
 * the machine.
 */
#include <gtest/gtest.h>

#include <core/utils/ChronoMeter.hpp>

namespace hvk
{

    namespace
    {
        // Runs the meter until it shows at least the given seconds.
        void runUntil(const ChronoMeter &meter, double seconds)
        {
            while (meter.getSeconds() < seconds) {
            }
        }
    }

    TEST(ChronoMeterTest, PausedMeterShowsItsTotalOnly)
    {
        ChronoMeter meter(true);
        EXPECT_EQ(meter.getSeconds(), 0.0);
        meter.pause();
        EXPECT_EQ(meter.getSeconds(), 0.0);

        meter.start();
        runUntil(meter, 1e-6);
        meter.pause();
        const double first = meter.getSeconds();
        EXPECT_GE(first, 1e-6);
        // A second pause adds nothing.
        meter.pause();
        EXPECT_EQ(meter.getSeconds(), first);

        // A new run adds to the total.
        meter.start();
        runUntil(meter, first + 1e-6);
        meter.pause();
        EXPECT_GE(meter.getSeconds(), first + 1e-6);
    }

    TEST(ChronoMeterTest, StartOnARunningMeterKeepsItsRun)
    {
        ChronoMeter meter(false);
        runUntil(meter, 1e-3);
        // If this call began a new run and dropped the current one, the reading would fall back
        // below 1e-3.
        meter.start();
        EXPECT_GE(meter.getSeconds(), 1e-3);
    }

    TEST(ChronoMeterTest, AddingAMeterAddsItsTotalWithoutItsRun)
    {
        ChronoMeter sum(false);
        runUntil(sum, 1e-6);
        sum.pause();
        const double own = sum.getSeconds();

        ChronoMeter running(false);
        runUntil(running, 1e-3);
        // running has not been paused yet, so its total is still 0 and the sum must not move.
        sum += running;
        EXPECT_EQ(sum.getSeconds(), own);

        running.pause();
        const double ran = running.getSeconds();
        EXPECT_EQ((sum += running).getSeconds(), own + ran);
        // Adding a meter to itself must double it. Doubling is exact in floating point, so
        // EXPECT_EQ can be used.
        sum += sum;
        EXPECT_EQ(sum.getSeconds(), 2 * (own + ran));
    }

}
