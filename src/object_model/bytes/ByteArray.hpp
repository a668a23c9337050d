// object_model::ByteArray<LangToolkit>: the persistent byte array: a growable sequence of bytes
// in a block vector (storage class BYTES_ARRAY), byte i at index i; the vector's head carries
// the reference counts and, in bits 0-13 of its u16 at byte 10, the instance id. Bytes read
// back as language integers 0..255; only such integers are stored.
// Thread-safety: none of its own; callers hold the API lock and the interpreter's global lock,
// and mutators a fixture lock (the FixtureLock they are given, which marks the fixture updated).
// Invariant: a refused value, and a failed write, change nothing.
#pragma once

#include <cstdint>
#include <vector>

#include <core/collections/vector/v_bvector.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/ObjectBase.hpp>
#include <object_model/bvector_header.hpp>
#include <object_model/set/TypedItemMember.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    template <typename LangToolkitT>
    class ByteArray
        : public ObjectBase<ByteArray<LangToolkitT>, v_bvector<std::uint8_t>, StorageClass::BYTES_ARRAY, true>
    {
        using base_type = ObjectBase<ByteArray<LangToolkitT>, v_bvector<std::uint8_t>, StorageClass::BYTES_ARRAY, true>;
        using Items = TypedItemMember<LangToolkitT>;

    public:
        using LangToolkit = LangToolkitT;
        using ObjectPtr = typename LangToolkit::ObjectPtr;
        using ObjectSharedPtr = typename LangToolkit::ObjectSharedPtr;
        using Vector = v_bvector<std::uint8_t>;

        // A new array of the bytes, registered with the fixture's collector as created.
        // Requires: a fixture lock.
        ByteArray(const swine_ptr<Fixture> &fixture, const void *bytes, std::uint64_t size,
                  AccessFlags access_mode = {})
        {
            this->initNew(fixture, access_mode);
            this->gcRegister(true);
            const auto *data = static_cast<const std::uint8_t *>(bytes);
            try {
                for (std::uint64_t i = 0; i < size; ++i) {
                    vector().setItem(i, data[i]);
                }
            } catch (...) {
                // no destructor runs: the unreferenced array goes now
                if (this->isGCRegistered()) {
                    this->unregister();
                } else {
                    base_type::destroy();
                }
                throw;
            }
        }

        // The array stored at the address, registered with the fixture's collector.
        ByteArray(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode = {})
            : base_type(tag_from_address(), fixture, address, access_mode)
        {
            this->gcRegister(false);
        }

        ~ByteArray() { this->unregister(); }

        std::uint64_t size() const { return vector().size(); }

        // The byte as a language integer. IndexException "Index out of range: " + index.
        ObjectSharedPtr getItem(std::uint64_t index) const
        {
            checkIndex(index);
            return LangToolkit::makeInt64(getByte(index));
        }

        // Requires: index < size().
        std::uint8_t getByte(std::uint64_t index) const { return vector().getItem(index); }

        // Writes the size() bytes to out, one data block at a time.
        void copyTo(std::uint8_t *out) const
        {
            for (auto it = vector().begin(), end = vector().end(); it != end; ++it) {
                *out++ = *it;
            }
        }

        // IndexException "Index out of range: " + index; the value errors of toByte.
        void setItem(FixtureLock &, std::uint64_t index, ObjectPtr object)
        {
            checkIndex(index);
            vector().setItem(index, toByte(object));
        }

        // The value errors of toByte.
        void append(FixtureLock &lock, ObjectPtr object)
        {
            const std::uint8_t byte = toByte(object);
            append(lock, &byte, 1);
        }

        // Appends the bytes; a failure part way takes back the ones appended.
        void append(FixtureLock &, const std::uint8_t *bytes, std::uint64_t count)
        {
            const std::uint64_t old_size = size();
            try {
                for (std::uint64_t i = 0; i < count; ++i) {
                    vector().setItem(old_size + i, bytes[i]);
                }
            } catch (...) {
                vector().pop_back(size() - old_size);
                throw;
            }
        }

        // Puts the byte at the index, the bytes from there on moving up one place.
        // IndexException "Index out of range: " + index; the value errors of toByte.
        void insert(FixtureLock &lock, std::uint64_t index, ObjectPtr object)
        {
            checkIndex(index);
            const std::uint8_t byte = toByte(object);
            const std::uint64_t end = size();
            const std::uint8_t last = getByte(end - 1);
            append(lock, &last, 1);
            // the places above next hold the bytes from one place below
            std::uint64_t next = end - 1;
            try {
                for (; next > index; --next) {
                    vector().setItem(next, getByte(next - 1));
                }
                vector().setItem(index, byte);
            } catch (...) {
                for (std::uint64_t i = next + 1; i < end; ++i) {
                    vector().setItem(i, getByte(i + 1));
                }
                vector().pop_back(1);
                throw;
            }
        }

        std::uint64_t count(std::uint8_t byte) const
        {
            std::uint64_t result = 0;
            for (auto it = vector().begin(), end = vector().end(); it != end; ++it) {
                result += *it == byte ? 1 : 0;
            }
            return result;
        }

        // The occurrences of the byte string that do not overlap, found from the first byte
        // (Knuth-Morris-Pratt: linear in both lengths); size() + 1 for the empty string.
        std::uint64_t count(const void *bytes, std::uint64_t length) const
        {
            const auto *pattern = static_cast<const std::uint8_t *>(bytes);
            if (length == 0) {
                return size() + 1;
            }
            if (length == 1) {
                return count(pattern[0]);
            }
            // failure[k]: the longest proper prefix of pattern[0, k) that is also its suffix
            std::vector<std::uint64_t> failure(length + 1, 0);
            for (std::uint64_t k = 2; k <= length; ++k) {
                std::uint64_t p = failure[k - 1];
                while (p > 0 && pattern[p] != pattern[k - 1]) {
                    p = failure[p];
                }
                failure[k] = pattern[p] == pattern[k - 1] ? p + 1 : 0;
            }
            std::uint64_t result = 0;
            std::uint64_t p = 0;
            for (auto it = vector().begin(), end = vector().end(); it != end;) {
                if (*it == pattern[p]) {
                    ++it;
                    if (++p == length) {
                        ++result;
                        p = 0;
                    }
                } else if (p > 0) {
                    p = failure[p];
                } else {
                    ++it;
                }
            }
            return result;
        }

        // The other array's first length bytes counted as a byte string. Requires: length <=
        // other.size().
        std::uint64_t count(const ByteArray &other, std::uint64_t length) const
        {
            std::vector<std::uint8_t> pattern(other.size());
            other.copyTo(pattern.data());
            return count(pattern.data(), length);
        }

        bool operator==(const ByteArray &other) const
        {
            if (size() != other.size()) {
                return false;
            }
            for (auto it = vector().begin(), end = vector().end(), o = other.vector().begin(); it != end; ++it, ++o) {
                if (*it != *o) {
                    return false;
                }
            }
            return true;
        }
        bool operator!=(const ByteArray &other) const { return !(*this == other); }

        // A copy of the bytes in the target, for moveTo.
        Vector copyRecordTo(Fixture &target) const
        {
            return base_type::makeRecord(target, vector(), this->getHandle().getAccessMode());
        }

        void incRef(bool tag) { writableHeaderOf(this->getHandle()).incRef(tag); }
        void decRef(bool tag) { writableHeaderOf(this->getHandle()).decRef(tag); }

        AccessFlags getNoCacheFlag() const { return Items::noCacheOf(this->getHandle().getAccessMode()); }

    private:
        const Vector &vector() const { return this->getHandle(); }
        Vector &vector() { return this->getHandle(); }

        void checkIndex(std::uint64_t index) const
        {
            if (index >= size()) {
                THROWF(IndexException) << "Index out of range: " << index;
            }
        }

        // InputException "Expected an integer object, got " + type name for a non-integer,
        // "byte must be in range(0, 256)" for an integer outside 0..255.
        static std::uint8_t toByte(ObjectPtr object)
        {
            const std::int64_t value = LangToolkit::getTypeManager().extractInt64(object);
            if (value < 0 || value > 255) {
                THROWF(InputException) << "byte must be in range(0, 256)";
            }
            return static_cast<std::uint8_t>(value);
        }
    };

}
