/*
 * Checks, on prefix files, a catalogue that maps a type's name to the address of its one stored
 * object. `OpenPrefix` stacks storage, prefix, allocator and memspace, so a test can fill a
 * catalogue, let the whole stack go and find the entries again from the catalogue's head address.
 * The fake resources differ only in a template number, which gives each its own name as key.
 * Further tests cover duplicate and absent entries and a node whose bytes were changed by hand.
 */
#include "core/storage/FileFixture.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <core/memory/MetaAllocator.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <core/serialization/packed_int.hpp>
#include <core/storage/BDevStorage.hpp>
#include <object_model/ObjectCatalogue.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::object_model
{

    namespace
    {
        // Stand-ins for the catalogued resources: a record's address is all the catalogue sees.
        template <int I> struct Resource
        {
            Address m_address;
            Address getAddress() const { return m_address; }
        };
        using TagIndexLike = Resource<0>;
        using ClassFactoryLike = Resource<1>;
        using EnumFactoryLike = Resource<2>;
        using CollectorLike = Resource<3>;

        constexpr LockFlags NO_LOCK{.skip_lock = true};

        // A prefix file opened as the workspace opens it: storage, prefix, meta allocator.
        class OpenPrefix
        {
        public:
            OpenPrefix(const std::string &path, AccessType access)
                : m_prefix(std::make_shared<PrefixImpl>("catalogue", m_dirty_bytes, nullptr,
                                                        std::make_shared<BDevStorage>(path, access, NO_LOCK)))
            {
            }
            ~OpenPrefix() { m_memspace->close(); }

            // Formats a new prefix first.
            static std::unique_ptr<OpenPrefix> create(const std::string &path)
            {
                BDevStorage::create(path, 4096, BDevStorage::c_default_dram_page_size, {}, NO_LOCK);
                auto open = std::make_unique<OpenPrefix>(path, AccessType::READ_WRITE);
                // Formatting works on the bare prefix and is committed before `openMemspace`
                // builds a `MetaAllocator` over it, since that allocator works on the layout
                // written here.
                MetaAllocator::formatPrefix(open->m_prefix, 4096, 64 << 20);
                open->m_prefix->commit();
                open->openMemspace();
                return open;
            }
            static std::unique_ptr<OpenPrefix> reopen(const std::string &path, AccessType access)
            {
                auto open = std::make_unique<OpenPrefix>(path, access);
                open->openMemspace();
                return open;
            }

            Memspace &memspace() { return *m_memspace; }

        private:
            void openMemspace()
            {
                m_memspace = std::make_unique<Memspace>(m_prefix, std::make_shared<MetaAllocator>(m_prefix, &m_recycler));
            }

            // Declaration order matters: the counter comes before the prefix that is given it, and
            // the recycler before the allocator that is handed its address. Destruction runs in
            // reverse, so the memspace goes first and both outlast what was built on them.
            std::atomic<std::uint64_t> m_dirty_bytes = 0;
            MetaAllocator::SlabRecycler m_recycler{16};
            std::shared_ptr<Prefix> m_prefix;
            std::unique_ptr<Memspace> m_memspace;
        };

        class ObjectCatalogueTest : public testing::FileFixture
        {
        protected:
            std::vector<std::string> keysOf(const ObjectCatalogue &catalogue)
            {
                std::vector<std::string> keys;
                for (auto it = catalogue.begin(); it != catalogue.end(); ++it) {
                    keys.emplace_back(it->key().data(), it->key().size());
                }
                return keys;
            }

            template <typename T> static std::uint64_t addressOf(const ObjectCatalogue &catalogue)
            {
                return catalogue.findUnique<T>()->value().value();
            }
        };
    }

    TEST_F(ObjectCatalogueTest, HoldsEachResourceAddressAcrossCommitAndReopen)
    {
        // Kept outside the block because, besides the file itself, this address is all that is
        // carried over to the reopened stacks.
        Address head;
        {
            auto open = OpenPrefix::create(path());
            ObjectCatalogue catalogue(open->memspace());
            head = catalogue.getAddress();
            // The order of adding differs from the key order checked at the end, so the sorted
            // result comes from the catalogue and not from the insertions.
            catalogue.addUnique(TagIndexLike{Address(0x1000)});
            catalogue.addUnique(CollectorLike{Address(0x4000)});
            catalogue.addUnique(ClassFactoryLike{Address(0x2000)});
            catalogue.addUnique(EnumFactoryLike{Address(0x3000)});
            // each node takes 32 bytes, the key and its packed length
            const auto node = catalogue.findUnique<EnumFactoryLike>();
            const std::string &key = get_type_name<EnumFactoryLike>();
            // The 32 bytes are the 24 ahead of the length byte and the 8 of the address behind the
            // key. A 40-character key would therefore need 32 + 40 + 1 = 73 bytes.
            EXPECT_EQ(open->memspace().getAllocator().getAllocSize((*node).getAddress()),
                      32 + key.size() + o_packed_int<std::uint32_t>::measure(std::uint32_t(key.size())));
            catalogue.commit();
            ASSERT_TRUE(open->memspace().commit());
        }
        for (const AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
            auto open = OpenPrefix::reopen(path(), access);
            // Built from a pointer to the stored head, this opens the existing catalogue, whereas
            // the constructor taking a memspace made a new one.
            const ObjectCatalogue catalogue(mptr(open->memspace(), head));
            EXPECT_EQ(catalogue->getCount(), 4u);
            EXPECT_EQ(addressOf<TagIndexLike>(catalogue), 0x1000u);
            EXPECT_EQ(addressOf<ClassFactoryLike>(catalogue), 0x2000u);
            EXPECT_EQ(addressOf<EnumFactoryLike>(catalogue), 0x3000u);
            EXPECT_EQ(addressOf<CollectorLike>(catalogue), 0x4000u);
            std::vector<std::string> sorted = {get_type_name<TagIndexLike>(), get_type_name<ClassFactoryLike>(),
                                               get_type_name<EnumFactoryLike>(), get_type_name<CollectorLike>()};
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(keysOf(catalogue), sorted);
        }
    }

    TEST_F(ObjectCatalogueTest, RefusesASecondEntryAndAMissingOneChangingNothing)
    {
        auto open = OpenPrefix::create(path());
        ObjectCatalogue catalogue(open->memspace());
        const std::string &tag_index = get_type_name<TagIndexLike>();
        testing::expectError<InternalException>([&] { catalogue.findUnique<TagIndexLike>(); },
                                                "Object of type " + tag_index + " not found in the catalogue");
        catalogue.addUnique(TagIndexLike{Address(0x1000)});
        // The second address differs from the first, so the lookup below can tell a refused insert
        // from one that overwrote the value.
        testing::expectError<InternalException>([&] { catalogue.addUnique(TagIndexLike{Address(0x9000)}); },
                                                "Object of type " + tag_index + " already exists in the catalogue");
        EXPECT_EQ(catalogue->getCount(), 1u);
        EXPECT_EQ(addressOf<TagIndexLike>(catalogue), 0x1000u);
        const std::string &collector = get_type_name<CollectorLike>();
        testing::expectError<InternalException>([&] { catalogue.findUnique<CollectorLike>(); },
                                                "Object of type " + collector + " not found in the catalogue");
    }

    // A node whose key's stored length was raised by two: the key reads as the name looked for,
    // and the address after it would run two bytes past the node's record.
    TEST_F(ObjectCatalogueTest, ANodeWhoseKeyLeavesItsRecordRaisesOnTheSearch)
    {
        auto open = OpenPrefix::create(path());
        ObjectCatalogue catalogue(open->memspace());
        const std::string &key = get_type_name<TagIndexLike>();
        // A length below 127 keeps the packed length in the single byte at offset 24, which is the
        // one patched below.
        ASSERT_LT(key.size(), 127u);
        const std::string cut = key.substr(0, key.size() - 2);
        // Packs the two removed characters into the low bytes of the address, the first one
        // lowest. For a name ending in `ab` that is 0x61 | 0x62 << 8 = 0x6261, stored on a
        // little-endian machine as 61 62, right behind the shortened key. The `uint8_t` casts stop
        // a negative `char` from spreading its sign over the upper bytes.
        const std::uint64_t tail = std::uint8_t(key[key.size() - 2]) | std::uint64_t(std::uint8_t(key.back())) << 8;
        auto node = *catalogue.insert_unique(cut, tail).first;
        std::uint8_t *bytes = reinterpret_cast<std::uint8_t *>(node.modify());
        ASSERT_EQ(bytes[24], cut.size());
        // The longer length takes in the first two address bytes, so the key compares equal to the
        // full name and the search goes on to read eight address bytes, of which only six are left
        // in the record.
        bytes[24] = static_cast<std::uint8_t>(key.size());
        testing::expectError<IOException>([&] { catalogue.findUnique<TagIndexLike>(); },
                                           "Data decoding error: corrupt data detected");
    }

}
