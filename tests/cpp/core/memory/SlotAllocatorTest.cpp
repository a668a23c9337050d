/*
 * Checks how a SlotAllocator picks the allocator for a request: the slab set for the request's
 * slot number, or the general allocator given at construction for slot 0. Calls that pass no slot,
 * such as isAllocated and free, go to the general allocator even when the address lies in a slab.
 * Recording notes the slot numbers that reach the general allocator, so the test can tell which
 * route a request took.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <core/memory/SlotAllocator.hpp>
#include <support/BumpAllocator.hpp>
#include <support/PageSpace.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        constexpr std::uint64_t PAGE = 4096;
        // 262144 bytes, so the slabs at 16 MiB and 32 MiB lie well apart and no address belongs to
        // both.
        constexpr std::uint32_t SLAB = 64 * PAGE;

        // Records the slot of each allocation and the order of commits.
        class Recording : public testing::BumpAllocator
        {
        public:
            Recording(std::vector<std::string> &log) : BumpAllocator(1 << 20, 16, &log) {}
            std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                            std::uint8_t realm_id, std::uint8_t locality) override
            {
                m_slots.push_back(slot_num);
                return BumpAllocator::tryAlloc(size, slot_num, aligned, realm_id, locality);
            }
            std::vector<std::uint32_t> m_slots;
        };

        std::shared_ptr<SlabAllocator> slabAt(testing::PageSpace &space, Address address)
        {
            // Formatting comes first because it yields the capacity that the constructor needs.
            const std::uint32_t capacity = SlabAllocator::formatSlab(space.prefix(), address, SLAB, PAGE);
            return std::make_shared<SlabAllocator>(space.prefix(), address, SLAB, PAGE, capacity, 0);
        }
    }

    TEST(SlotAllocatorTest, SlotsServeAllocationsAndTheGeneralAllocatorTheRest)
    {
        std::vector<std::string> log;
        auto general = std::make_shared<Recording>(log);
        SlotAllocator slots(general);
        testing::PageSpace space(PAGE);
        auto s = slabAt(space, 1 << 24);
        auto t = slabAt(space, 1 << 25);

        EXPECT_TRUE(slots.tryAlloc(10, 0, false, 1, 1).has_value());
        EXPECT_EQ(general->m_slots, (std::vector<std::uint32_t>{0}));
        testing::expectError<InternalException>([&] { slots.setSlot(0, s); },
                                                "slot 0 is reserved for the general allocator");
        slots.setSlot(5, s);
        // Slots 3 and 6 lie on either side of the one slab set so far; 0 stays unavailable here
        // although tryAlloc accepts it.
        for (const std::uint32_t slot : {0u, 3u, 6u}) {
            testing::expectError<InternalException>([&] { slots.getSlot(slot); },
                                                    "slot " + std::to_string(slot) + " not found");
        }
        EXPECT_EQ(&slots.getSlot(5), s.get());
        const Address in_slab = *slots.tryAlloc(64, 5);
        EXPECT_TRUE(s->isAllocated(in_slab)) << "the slot's slab, asked with slot 0";
        EXPECT_EQ(general->m_slots.size(), 1u);
        // The slab knows its own range as slot 0, whatever slot it is set under.
        EXPECT_EQ(slots.getRange(5), s->getRange(0));
        EXPECT_EQ(slots.findAllocation(in_slab + 1, 5u), (std::pair<Address, std::uint64_t>(in_slab, 64)));
        // existing addresses go to the general allocator
        EXPECT_FALSE(slots.isAllocated(in_slab));
        slots.free(in_slab);
        EXPECT_TRUE(s->isAllocated(in_slab)) << "not freed in the slab";

        slots.setSlot(5, t);
        EXPECT_EQ(&slots.getSlot(5), t.get()) << "replaced";
        slots.setSlot(2, s);
        log.clear();
        // Two slabs are set now, yet the general allocator must see one commit and then one
        // detach.
        slots.commit();
        slots.detach();
        EXPECT_EQ(log, (std::vector<std::string>{"allocator.commit", "allocator.detach"}));
    }

}
