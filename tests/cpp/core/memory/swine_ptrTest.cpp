// Strong and weak pointers sharing one block with their object. Block releases are checked by
// the address sanitizer: a block released twice, touched after release or never released
// fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <core/memory/swine_ptr.hpp>
#include <testing/ExpectError.hpp>

using namespace hvk;
using hvk::testing::expectError;

namespace
{

    // Counts its destructions; polymorphic like the fixture.
    class Probe
    {
    public:
        Probe(std::atomic<int> &destroyed, int value) : m_destroyed(destroyed), m_value(value) {}
        virtual ~Probe()
        {
            // widens the window in which another thread may release the block under us
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            m_value = -1;
            ++m_destroyed;
        }
        virtual int value() const { return m_value; }

    private:
        std::atomic<int> &m_destroyed;
        int m_value;
    };

    class WideProbe : public Probe
    {
    public:
        using Probe::Probe;
        alignas(64) std::uint8_t m_line[64] = {};
    };

    struct TinyProbe
    {
        char m_value = 'x';
    };

    class ThrowingProbe
    {
    public:
        explicit ThrowingProbe(std::shared_ptr<int> arg) : m_arg(std::move(arg))
        {
            throw std::runtime_error("refused");
        }

    private:
        std::shared_ptr<int> m_arg;
    };

    using ProbePtr = swine_ptr<Probe>;
    using WeakProbePtr = weak_swine_ptr<Probe>;

    template <typename T, typename CounterT, typename... Args> void expectAligned(Args &&...args)
    {
        auto ptr = make_swine<T, CounterT>(std::forward<Args>(args)...);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ptr.get()) % alignof(T), 0u);
        // the counters sit right in front of the object
        auto *counters = reinterpret_cast<const std::atomic<CounterT> *>(ptr.get()) - 2;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(counters) % alignof(std::atomic<CounterT>), 0u);
        EXPECT_EQ(counters[0].load(), 1u);
        EXPECT_EQ(counters[1].load(), 1u);
    }

}

TEST(SwinePtr, MakeSwineBuildsTheObjectWithOneReference)
{
    std::atomic<int> destroyed = 0;
    {
        auto ptr = make_swine<Probe>(destroyed, 7);
        ASSERT_TRUE(ptr);
        EXPECT_EQ(ptr->value(), 7);
        EXPECT_EQ((*ptr).value(), 7);
        EXPECT_EQ(ptr.use_count(), 1u);
        EXPECT_EQ(destroyed, 0);
    }
    // no weak reference left: object and block go at once
    EXPECT_EQ(destroyed, 1);

    ProbePtr empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.get(), nullptr);
    EXPECT_EQ(empty.use_count(), 0u);
}

TEST(SwinePtr, BlockAlignsObjectAndCounters)
{
    std::atomic<int> destroyed = 0;
    expectAligned<Probe, std::uint64_t>(destroyed, 1);
    expectAligned<WideProbe, std::uint64_t>(destroyed, 2);
    expectAligned<WideProbe, std::uint32_t>(destroyed, 3);
    expectAligned<TinyProbe, std::uint64_t>();
    expectAligned<TinyProbe, std::uint16_t>();
    EXPECT_EQ(destroyed, 3);
}

TEST(SwinePtr, CopiesAndAssignmentsCountStrongReferences)
{
    std::atomic<int> destroyed_a = 0, destroyed_b = 0;
    auto a = make_swine<Probe>(destroyed_a, 1);
    // to itself, holding the only reference
    auto &alias = a;
    a = alias;
    EXPECT_EQ(a.use_count(), 1u);
    a = std::move(alias);
    EXPECT_EQ(a.use_count(), 1u);
    EXPECT_EQ(destroyed_a, 0);

    auto copy = a;
    EXPECT_EQ(a.use_count(), 2u);
    EXPECT_EQ(copy.get(), a.get());
    // to another pointer of the same block
    a = copy;
    EXPECT_EQ(a.use_count(), 2u);
    EXPECT_EQ(a->value(), 1);

    auto b = make_swine<Probe>(destroyed_b, 2);
    a = b;
    EXPECT_EQ(copy.use_count(), 1u);
    EXPECT_EQ(b.use_count(), 2u);
    // the assignment drops the last reference of the first object
    copy = b;
    EXPECT_EQ(destroyed_a, 1);
    EXPECT_EQ(b.use_count(), 3u);

    ProbePtr moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(moved.use_count(), 3u);
    copy = std::move(moved);
    EXPECT_FALSE(moved);
    EXPECT_EQ(b.use_count(), 2u);
    copy = ProbePtr();
    b = ProbePtr();
    EXPECT_EQ(destroyed_b, 1);
}

TEST(SwinePtr, WeakPointerFromEmptyIsEmpty)
{
    WeakProbePtr weak{ProbePtr()};
    EXPECT_EQ(weak.get(), nullptr);
    EXPECT_FALSE(weak.lock());
    EXPECT_TRUE(weak.expired());
    WeakProbePtr copy = weak;
    EXPECT_EQ(copy.get(), nullptr);
    EXPECT_FALSE(WeakProbePtr().lock());
}

TEST(SwinePtr, ExpiredObjectKeepsItsBlockUntilTheLastWeakReference)
{
    std::atomic<int> destroyed = 0;
    auto strong = make_swine<Probe>(destroyed, 3);
    Probe *object = strong.get();
    WeakProbePtr weak(strong);
    EXPECT_EQ(weak.get(), object);
    WeakProbePtr second;
    second = weak;
    EXPECT_FALSE(weak.expired());
    strong = ProbePtr();
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(weak.expired());

    // every lock fails, and keeps failing
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(weak.lock());
        expectError<InputException>([&] { ProbePtr::safe_lock_weak(weak.get()); }, "Object no longer available");
    }
    WeakProbePtr moved(std::move(weak));
    EXPECT_EQ(weak.get(), nullptr);
    EXPECT_FALSE(moved.lock());
    EXPECT_FALSE(second.lock());
    EXPECT_EQ(destroyed, 1);
}

TEST(SwinePtr, LockedPointerKeepsTheObjectAlive)
{
    std::atomic<int> destroyed = 0;
    auto strong = make_swine<Probe>(destroyed, 4);
    WeakProbePtr weak(strong);

    auto locked = ProbePtr::safe_lock_weak(weak.get());
    EXPECT_EQ(locked.get(), strong.get());
    EXPECT_EQ(strong.use_count(), 2u);
    auto relocked = weak.lock();
    EXPECT_EQ(relocked.get(), strong.get());
    EXPECT_EQ(strong.use_count(), 3u);

    strong = ProbePtr();
    relocked = ProbePtr();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(locked->value(), 4);
    EXPECT_EQ(weak.lock().get(), locked.get());
    locked = ProbePtr();
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(weak.lock());
}

TEST(SwinePtr, WeakReferenceHeldAsTheObjectAddress)
{
    std::atomic<int> destroyed = 0;
    auto strong = make_swine<Probe>(destroyed, 5);
    const Probe *raw = strong.take_weak();
    EXPECT_EQ(raw, strong.get());
    EXPECT_EQ(ProbePtr().take_weak(), nullptr);
    ProbePtr::release_weak(nullptr);

    EXPECT_EQ(ProbePtr::safe_lock_weak(const_cast<Probe *>(raw))->value(), 5);
    strong = ProbePtr();
    EXPECT_EQ(destroyed, 1);
    expectError<InputException>([&] { ProbePtr::safe_lock_weak(const_cast<Probe *>(raw)); },
                                "Object no longer available");
    // the last reference: releases the block
    ProbePtr::release_weak(raw);
}

TEST(SwinePtr, ThrowingConstructorReleasesTheBlockAndTheArguments)
{
    auto arg = std::make_shared<int>(1);
    EXPECT_THROW(make_swine<ThrowingProbe>(arg), std::runtime_error);
    EXPECT_EQ(arg.use_count(), 1);
}

// Threads copy, assign and drop their strong pointers to two objects and lock their weak ones
// while the last strong reference of each goes away on some thread; a thread whose lock fails
// releases its weak references at once, so the last weak release may meet the destructor that
// still runs on another thread. A lock must never reach a destroyed object nor succeed after
// one has failed; each object is destroyed exactly once.
TEST(SwinePtr, ConcurrentCopiesLocksAndReleases)
{
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 100;
    constexpr int DROP_STEPS = 100;

    for (int round = 0; round < ROUNDS; ++round) {
        std::atomic<int> destroyed[2] = {0, 0};
        std::atomic<bool> expired[2] = {false, false};
        std::atomic<int> faults = 0;
        std::atomic<bool> go = false;
        // strong slots are assigned across, so either may hold either object; the weak
        // pointer and the bare weak address of slot k always refer to object k
        struct Held
        {
            ProbePtr m_strong[2];
            WeakProbePtr m_weak[2];
            Probe *m_raw[2];
        };
        std::vector<Held> held(THREADS);
        Probe *addresses[2];
        {
            ProbePtr objects[2] = {make_swine<Probe>(destroyed[0], 0), make_swine<Probe>(destroyed[1], 1)};
            for (int k = 0; k < 2; ++k) {
                addresses[k] = objects[k].get();
                for (auto &h : held) {
                    h.m_strong[k] = objects[k];
                    h.m_weak[k] = WeakProbePtr(objects[k]);
                    h.m_raw[k] = objects[k].take_weak();
                }
            }
        }

        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                Held &h = held[t];
                std::mt19937 rng(round * THREADS + t);
                auto dropWeak = [&](int k) {
                    h.m_weak[k] = WeakProbePtr();
                    ProbePtr::release_weak(std::exchange(h.m_raw[k], nullptr));
                };
                // was_expired: read before the lock was tried
                auto judge = [&](const ProbePtr &locked, int k, bool was_expired) {
                    if (!locked) {
                        expired[k] = true;
                        dropWeak(k);
                    } else if (was_expired || destroyed[k] != 0 || locked.get() != addresses[k] ||
                               locked->value() != k) {
                        ++faults;
                    }
                };
                auto lockWeak = [&](int k) {
                    if (h.m_weak[k].get()) {
                        const bool was_expired = expired[k];
                        judge(h.m_weak[k].lock(), k, was_expired);
                    }
                };
                auto lockRaw = [&](int k) {
                    if (h.m_raw[k]) {
                        const bool was_expired = expired[k];
                        ProbePtr locked;
                        try {
                            locked = ProbePtr::safe_lock_weak(h.m_raw[k]);
                        } catch (const InputException &) {
                        }
                        judge(locked, k, was_expired);
                    }
                };
                // the step at which the thread drops its strong pointers, some its weak ones
                // first, so that the thread that runs a destructor may hold no weak reference
                const int drop_step = rng() % DROP_STEPS;
                const bool weak_first = rng() % 2;
                while (!go) {
                    std::this_thread::yield();
                }
                auto holdsWeak = [&] {
                    return h.m_weak[0].get() || h.m_weak[1].get() || h.m_raw[0] || h.m_raw[1];
                };
                // until every lock has failed once: each strong pointer goes at its drop step
                for (int step = 0; step <= drop_step || holdsWeak(); ++step) {
                    if (step == drop_step) {
                        if (weak_first) {
                            dropWeak(0);
                            dropWeak(1);
                        }
                        h.m_strong[0] = ProbePtr();
                        h.m_strong[1] = ProbePtr();
                    }
                    const int k = rng() % 2;
                    switch (rng() % 8) {
                    case 0: {
                        ProbePtr copy = h.m_strong[k];
                        h.m_strong[1 - k] = copy;
                        break;
                    }
                    case 1:
                        h.m_strong[k] = h.m_strong[1 - k];
                        break;
                    case 2:
                        h.m_strong[k] = std::move(h.m_strong[1 - k]);
                        break;
                    case 3:
                        lockWeak(k);
                        break;
                    case 4:
                        lockRaw(k);
                        break;
                    case 5: {
                        WeakProbePtr copy = h.m_weak[k];
                        h.m_weak[k] = std::move(copy);
                        break;
                    }
                    case 6:
                        // weak references taken from a locked pointer
                        if (auto locked = h.m_weak[k].lock()) {
                            h.m_weak[k] = WeakProbePtr(locked);
                            ProbePtr::release_weak(locked.take_weak());
                        }
                        break;
                    default:
                        h.m_strong[k] = ProbePtr();
                        break;
                    }
                }
            });
        }
        go = true;
        for (auto &thread : threads) {
            thread.join();
        }
        ASSERT_EQ(faults, 0) << "round " << round;
        ASSERT_EQ(destroyed[0], 1) << "round " << round;
        ASSERT_EQ(destroyed[1], 1) << "round " << round;
    }
}
