// Storage0: the null storage. It gives an in-memory prefix a page size and nothing else:
// reads give zeros, writes are ignored, every mutation lookup finds the asked state and a
// flush never has anything to make durable. Read-write, stateless, thread-safe.
#pragma once

#include <core/storage/BaseStorage.hpp>

namespace hvk
{

    class Storage0 : public BaseStorage
    {
    public:
        explicit Storage0(std::uint64_t page_size);

        void read(Address address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                  AccessFlags options) const override;
        void write(Address address, std::uint32_t state_num, std::uint64_t size, const void *buffer) override;
        bool tryWriteDiffs(Address address, std::uint32_t state_num, std::uint64_t size, const void *buffer,
                           const std::vector<std::uint16_t> &diffs, std::uint32_t max_chain) override;
        std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state_num) const override;
        bool tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                             std::uint32_t &mutation_id) const override;
        std::uint64_t getPageSize() const override;
        std::uint32_t getMaxStateNum() const override;
        bool flush(ProcessTimer *timer = nullptr) override;
        void close() override;

    private:
        const std::uint64_t m_page_size;
    };

}
