#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <core/metaprog/Multimorph.hpp>
#include <core/metaprog/make_shared_void.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        using testing::expectError;

        // Alternatives that log their construction and destruction by name.
        struct Log
        {
            std::vector<std::string> m_events;
        };

        template <int K> struct Alt
        {
            static constexpr int c_kind = K;
            Log &m_log;
            int m_value;

            Alt(Log &log, int value) : m_log(log), m_value(value) { m_log.m_events.push_back("make " + name()); }
            // Built from another alternative, taking its value.
            template <int M> explicit Alt(const Alt<M> &other) : Alt(other.m_log, other.m_value + 100) {}
            ~Alt() { m_log.m_events.push_back("drop " + name()); }
            std::string name() const { return std::to_string(K) + ":" + std::to_string(m_value); }
        };

        // Refuses to be built.
        struct Failing
        {
            static constexpr int c_kind = 9;
            Failing(Log &, int) { throw std::runtime_error("no room"); }
        };

        struct Table
        {
            std::shared_ptr<void> m_instance;
            int m_kind = -1;
        };

        template <typename A> Table tableOf(std::shared_ptr<void> instance) { return {std::move(instance), A::c_kind}; }

        using Holder = Multimorph<Table, Alt<0>, Alt<1>, Failing>;
        const Holder::factories_type c_factories = {&tableOf<Alt<0>>, &tableOf<Alt<1>>, &tableOf<Failing>};

        template <int K> int valueOf(const std::shared_ptr<void> &instance)
        {
            return static_cast<const Alt<K> *>(instance.get())->m_value;
        }

        // A holder never given an alternative refuses to switch and stays empty.
        TEST(MultimorphTest, SwitchBeforeTheFirstAlternativeIsRefused)
        {
            Log log;
            Holder holder(c_factories);
            const std::string message = "Multimorph instance has not been initialized, internal error";
            expectError<InternalException>([&] { holder.morphTo<1>(log, 1); }, message);
            expectError<InternalException>([&] { holder.morphToWithCopy<1, 0>(); }, message);
            EXPECT_EQ(holder.getType(), -1);
            EXPECT_EQ(holder.getInstance(), nullptr);
            EXPECT_TRUE(log.m_events.empty());
        }

        // A switch builds the new object and returns its table, which shares it with the holder
        // only; the old object lives while an earlier table or copy holds it.
        TEST(MultimorphTest, SwitchesReplaceTheObjectAndReturnItsTable)
        {
            Log log;
            Holder holder(c_factories);
            Table first = holder.init<0>(log, 7);
            EXPECT_EQ(holder.getType(), 0);
            EXPECT_EQ(first.m_kind, 0);
            EXPECT_EQ(first.m_instance, holder.getInstance());
            EXPECT_EQ(holder.getInstance().use_count(), 2);

            Table second = holder.morphTo<1>(log, 8);
            EXPECT_EQ(holder.getType(), 1);
            EXPECT_EQ(second.m_kind, 1);
            EXPECT_EQ(holder.getInstance().use_count(), 2);
            EXPECT_EQ(valueOf<0>(first.m_instance), 7);
            EXPECT_EQ(log.m_events, (std::vector<std::string>{"make 0:7", "make 1:8"}));
            first = Table();
            EXPECT_EQ(log.m_events.back(), "drop 0:7");

            // the same alternative again: a new object, the old one dropped with its last owner
            const std::shared_ptr<void> kept = holder.getInstance();
            second = holder.morphTo<1>(log, 9);
            EXPECT_EQ(valueOf<1>(holder.getInstance()), 9);
            EXPECT_EQ(valueOf<1>(kept), 8);
            EXPECT_EQ(log.m_events.back(), "make 1:9");

            // built from the current object
            second = holder.morphToWithCopy<0, 1>();
            EXPECT_EQ(holder.getType(), 0);
            EXPECT_EQ(valueOf<0>(holder.getInstance()), 109);
            EXPECT_EQ(log.m_events.back(), "drop 1:9");
        }

        // A build or a first step that throws leaves the holder's object and number as they were.
        TEST(MultimorphTest, AFailedSwitchChangesNothing)
        {
            Log log;
            Holder holder(c_factories);
            holder.init<0>(log, 1);
            const void *before = holder.getInstance().get();
            EXPECT_THROW(holder.morphTo<2>(log, 2), std::runtime_error);
            EXPECT_EQ(holder.getType(), 0);
            EXPECT_EQ(holder.getInstance().get(), before);

            int stepped = -1;
            const auto failing_step = [&](Table &table) {
                stepped = table.m_kind;
                throw std::runtime_error("step failed");
            };
            EXPECT_THROW(holder.morphToAfter<1>(failing_step, log, 3), std::runtime_error);
            EXPECT_EQ(stepped, 1);
            EXPECT_EQ(holder.getType(), 0);
            EXPECT_EQ(holder.getInstance().get(), before);
            EXPECT_EQ(holder.getInstance().use_count(), 1);
            // the object the step saw is gone again, the held one is untouched
            EXPECT_EQ(log.m_events, (std::vector<std::string>{"make 0:1", "make 1:3", "drop 1:3"}));
        }

        struct Base
        {
        };

        // Not polymorphic: only a deleter of its own type runs its destructor.
        struct Derived : Base
        {
            explicit Derived(int &drops) : m_drops(drops) {}
            ~Derived() { ++m_drops; }
            int &m_drops;
        };

        struct Refused
        {
            Refused() { throw std::runtime_error("refused"); }
        };

        // The object is deleted as its own type, and a constructor that throws leaks nothing.
        TEST(MultimorphTest, SharedVoidObjectsAreDeletedAsTheirOwnType)
        {
            int drops = 0;
            std::shared_ptr<void> held = make_shared_void<Derived>(drops);
            EXPECT_EQ(held.use_count(), 1);
            std::shared_ptr<const Base> as_base(held, static_cast<const Base *>(static_cast<Derived *>(held.get())));
            held.reset();
            EXPECT_EQ(drops, 0);
            as_base.reset();
            EXPECT_EQ(drops, 1);
            EXPECT_THROW(make_shared_void<Refused>(), std::runtime_error);
        }

    }

}
