// StorageFixture: prefix files in a fresh directory: created and opened without lock files
// (the lock file tests take real ones), with pages written as the page layer writes them.
#pragma once

#include "core/storage/FileFixture.hpp"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <core/memory/diffs.hpp>
#include <core/storage/BDevStorage.hpp>
#include <core/utils/FailPoint.hpp>

namespace hvk::testing
{

    class StorageFixture : public FileFixture
    {
    public:
        static constexpr std::uint64_t PAGE = 4096;
        static constexpr LockFlags NO_LOCK{.skip_lock = true};

        // Bytes that differ by seed and offset and are never all zero.
        static Bytes pageOf(std::uint64_t seed, std::uint64_t size = PAGE)
        {
            Bytes bytes(size);
            for (std::uint64_t i = 0; i < size; ++i) {
                bytes[i] = static_cast<std::uint8_t>((seed * 131 + i * 7) % 251 + 1);
            }
            return bytes;
        }

    protected:
        void TearDown() override
        {
            g_fail_point_handler = nullptr;
            FileFixture::TearDown();
        }

        void create(std::optional<std::uint64_t> step = {}, const std::string &name = "prefix.hvk",
                    std::uint32_t dram_page_size = BDevStorage::c_default_dram_page_size)
        {
            BDevStorage::create(path(name), PAGE, dram_page_size, step, NO_LOCK);
        }

        std::unique_ptr<BDevStorage> open(AccessType access = AccessType::READ_WRITE, StorageFlags options = {},
                                          const std::string &name = "prefix.hvk",
                                          std::optional<std::uint64_t> meta_step = {})
        {
            return std::make_unique<BDevStorage>(path(name), access, NO_LOCK, meta_step, options);
        }

        // Writes the page as a diff against the old bytes when the storage takes it, else whole;
        // true for a diff.
        static bool writePage(BDevStorage &storage, std::uint64_t page_num, std::uint32_t state, const Bytes &bytes,
                              const Bytes *old = nullptr)
        {
            std::vector<std::uint16_t> diffs;
            if (old && getDiffs(old->data(), bytes.data(), PAGE, diffs) && !diffs.empty() &&
                storage.tryWriteDiffs(page_num * PAGE, state, PAGE, bytes.data(), diffs, MAX_DIFF_CHAIN_LENGTH)) {
                return true;
            }
            storage.write(page_num * PAGE, state, PAGE, bytes.data());
            return false;
        }

        static Bytes readPage(const BDevStorage &storage, std::uint64_t page_num, std::uint32_t state,
                              AccessFlags options = {})
        {
            Bytes bytes(PAGE, 0xEE);
            storage.read(page_num * PAGE, state, PAGE, bytes.data(), options);
            return bytes;
        }

        // A few bytes of the page changed.
        static Bytes touched(Bytes bytes, std::uint64_t seed)
        {
            for (std::uint64_t i = 0; i < 3; ++i) {
                bytes[(seed * 977 + i * 131) % PAGE] ^= static_cast<std::uint8_t>(seed + i + 1);
            }
            return bytes;
        }

        // A fail point that throws at the named step.
        static void failAt(const char *name)
        {
            s_fail_at = name;
            g_fail_point_handler = [](const char *point, std::uint64_t) {
                if (std::strcmp(point, s_fail_at) == 0) {
                    throw std::runtime_error(point);
                }
            };
        }

        static inline const char *s_fail_at = nullptr;
    };

}
