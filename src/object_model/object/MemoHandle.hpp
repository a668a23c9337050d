// object_model::MemoHandle<R>: the record handle of a memo object, a v_object of record layout
// R in the object realm (1), which also tells the size its page test goes by and marks a byte
// range of its writable mapping dirty without writing it (what touching an object does).
// Thread-safety: as v_object.
// Invariant: none beyond v_object's.
#pragma once

#include <cstddef>
#include <cstdint>

#include <core/vspace/v_object.hpp>

namespace hvk::object_model
{

    template <typename R> class MemoHandle : public v_object<R, 0, 1>
    {
    public:
        using v_object<R, 0, 1>::v_object;
        MemoHandle() = default;

        // The record's fixed size, else its allocation's (looked up once, then cached), which
        // holds the record.
        std::uint32_t getSpanSize() const
        {
            if constexpr (MemoHandle::c_fixed_size != 0) {
                return MemoHandle::c_fixed_size;
            } else if (this->m_size) {
                return *this->m_size;
            } else {
                return this->lookupSize(0, 1);
            }
        }

        // Records [offset, offset + count) of the record as written.
        // Requires: the record modified in this commit cycle (modify was called).
        void markDirty(std::size_t offset, std::size_t count)
        {
            this->m_mem_lock.modify(this->buffer() + offset, count);
        }
    };

}
