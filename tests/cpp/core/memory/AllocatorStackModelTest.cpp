/*
 * Drives the real allocator stack with a seeded random mix of operations, mirrors the expected
 * result in a map of ranges, and compares the two after every step. A restart puts the model back
 * to the last commit, while a cancelled atomic operation puts it back to the snapshot taken when
 * that operation began. Frees take two stages: a freed range must answer as unallocated at once,
 * yet it keeps its place in the map until a commit outside atomic operations. Assertions inside
 * the helpers return only from the helper, so the run loop looks for failures itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <core/memory/MetaAllocator.hpp>
#include <core/memory/SlotAllocator.hpp>

#include "MetaTestSupport.hpp"

namespace hvk
{

    namespace
    {
        // The reference: every allocation the stack has handed out and not yet given back.
        struct Range
        {
            // Size as requested, which the allocator must report back exactly, without rounding.
            std::uint64_t m_size;
            // freed, waiting for a commit outside atomic operations; the allocator answers false
            bool m_pending;
        };

        struct Model
        {
            // Keyed by start address; the ordering is what lets alloc find both neighbours of a
            // new range.
            std::map<Address, Range> m_ranges;
            // the unique addresses handed out
            std::set<std::uint64_t> m_unique;
        };

        struct Config
        {
            std::uint64_t m_page_size;
            std::uint64_t m_slab_size;
            unsigned m_seed;
        };

        class StackModel
        {
        public:
            explicit StackModel(const Config &config)
                : m_config(config), m_random(config.m_seed), m_stack(8, config.m_page_size, config.m_slab_size)
            {
            }

            void run(int steps)
            {
                m_committed = m_model;
                for (int step = 0; step < steps; ++step) {
                    SCOPED_TRACE(::testing::Message() << "step " << step);
                    this->step();
                    // A failed ASSERT in alloc ends only alloc, so the run has to stop here,
                    // before check compares a model that missed its last update.
                    if (::testing::Test::HasFatalFailure()) {
                        return;
                    }
                    check();
                    if (::testing::Test::HasFailure()) {
                        return;
                    }
                }
                while (!m_frames.empty()) {
                    endAtomic();
                }
            }

        private:
            MetaAllocator &meta() { return m_stack.m_prefix.meta(); }

            void step()
            {
                // A branch whose guard fails passes its draw on to the later ones. With no
                // operation open, draws 8 to 11 end up in alloc; with three open, draws 3 to 7
                // reach endAtomic.
                const unsigned action = m_random() % 100;
                if (action < 3) {
                    commit();
                } else if (action < 5 && m_frames.empty()) {
                    m_stack.reopen();
                    // Everything since the last commit is lost, including the record of unique
                    // addresses, so the allocator may hand those out again.
                    m_model = m_committed;
                } else if (action < 8 && m_frames.size() < 3) {
                    testing::beginAtomic(meta(), *m_stack.m_memspace);
                    // A full copy of the model, popped by either ending: cancelling restores it,
                    // accepting drops it.
                    m_frames.push_back(m_model);
                } else if (action < 10 && !m_frames.empty()) {
                    endAtomic();
                } else if (action < 12 && !m_frames.empty()) {
                    testing::cancelAtomic(meta(), *m_stack.m_memspace);
                    m_model = m_frames.back();
                    m_frames.pop_back();
                } else if (action < 60) {
                    alloc();
                } else {
                    free();
                }
            }

            void endAtomic()
            {
                testing::endAtomic(meta(), *m_stack.m_memspace);
                // Accepting keeps the current model, so the changes now belong to the enclosing
                // operation, if there is one, and cancelling that one undoes them too.
                m_frames.pop_back();
            }

            void commit()
            {
                if (!m_frames.empty()) {
                    return;
                }
                m_stack.m_memspace->commit();
                // From here on the freed addresses may be handed out again without tripping the
                // overlap test in alloc.
                std::erase_if(m_model.m_ranges, [](const auto &entry) { return entry.second.m_pending; });
                m_committed = m_model;
            }

            void alloc()
            {
                const unsigned kind = m_random() % 20;
                // With a 1 MiB slab, about one request in twenty may reach 262144 bytes, three may
                // reach 20000 and the other sixteen stay within 400.
                const std::uint64_t size = kind == 0 ? 1 + m_random() % (m_config.m_slab_size / 4)
                                           : kind < 4 ? 1 + m_random() % 20000
                                                      : 1 + m_random() % 400;
                const std::uint8_t realm = m_random() % 2;
                const std::uint8_t locality = m_random() % 2;
                const std::uint32_t slot = m_random() % 8 == 0 && size < 20000 ? 2 : 0;
                Address address;
                // a slot's slab draws no instance ids
                if (m_random() % 3 == 0 && slot == 0) {
                    const UniqueAddress unique = m_stack.m_slots->allocUnique(size, slot, false, realm, locality);
                    ASSERT_NE(unique.getInstanceId(), 0u);
                    ASSERT_TRUE(m_model.m_unique.insert(unique.getValue()).second) << "a unique address twice";
                    address = unique.getAddress();
                } else {
                    address = m_stack.m_slots->alloc(size, slot, false, realm, locality);
                }
                const std::uint32_t slab = meta().getSlabId(address);
                if (slot == 2) {
                    ASSERT_EQ(slab, 4u);
                } else {
                    ASSERT_EQ(slab % 2, realm);
                    ASSERT_TRUE(slab != 2 && slab != 4) << "a reserved slab took a general allocation";
                }
                auto &ranges = m_model.m_ranges;
                const auto next = ranges.lower_bound(address);
                // Pending ranges are still in the map, so reusing one before its commit fails as
                // well. For example, 200 bytes at 1000 clash with a range starting at 1100, and
                // also with 50 bytes at 960, which end at 1010.
                ASSERT_TRUE(next == ranges.end() || next->first >= address + size) << "overlap at " << address;
                ASSERT_TRUE(next == ranges.begin() || std::prev(next)->first + std::prev(next)->second.m_size <= address)
                    << "overlap at " << address;
                ranges.emplace(address, Range{size, false});
            }

            void free()
            {
                std::vector<Address> live;
                // Walking the map gives the candidates in address order, so the pick depends only
                // on the model and the random sequence.
                for (const auto &[address, range] : m_model.m_ranges) {
                    if (!range.m_pending) {
                        live.push_back(address);
                    }
                }
                if (live.empty()) {
                    return;
                }
                const Address address = live[m_random() % live.size()];
                m_stack.m_slots->free(address);
                m_model.m_ranges[address].m_pending = true;
            }

            void check()
            {
                ASSERT_EQ(testing::checkStack(meta()), "");
                for (const auto &[address, range] : m_model.m_ranges) {
                    std::uint64_t size = 0;
                    const bool allocated = m_stack.m_slots->isAllocated(address, &size);
                    if (range.m_pending) {
                        ASSERT_FALSE(allocated) << address << " waits for its free";
                        continue;
                    }
                    ASSERT_TRUE(allocated) << address;
                    ASSERT_EQ(size, range.m_size) << address;
                }
            }

            const Config m_config;
            std::mt19937 m_random;
            testing::FixtureStack m_stack;
            Model m_model;
            Model m_committed;
            std::vector<Model> m_frames;
        };
    }

    // Allocations, unique allocations, frees, commits, nested atomic operations accepted or
    // cancelled and restarts against a reference of live ranges; the walker after every step.
    TEST(AllocatorStackModelTest, MatchesAReferenceOfLiveRanges)
    {
        const Config configs[] = {
            {4096, 1 << 20, 101}, {4096, 1 << 20, 102}, {4096, 1 << 20, 103},
            {2048, 256 << 10, 201}, {2048, 256 << 10, 202},
        };
        for (const Config &config : configs) {
            std::cout << "allocator stack model: page " << config.m_page_size << ", slab " << config.m_slab_size
                      << ", seed " << config.m_seed << std::endl;
            SCOPED_TRACE(::testing::Message() << "seed " << config.m_seed);
            // The temporary is destroyed at the end of the statement, so every configuration
            // starts with a stack and a model of its own.
            StackModel(config).run(400);
            if (HasFailure()) {
                return;
            }
        }
    }

}
