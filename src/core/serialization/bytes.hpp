// Byte strings: the serialised form is a std::vector<std::uint8_t> that writers append to;
// a reader holds a position (a const_iterator, passed by reference and advanced) and the end
// of the readable range (by value). The form carries no framing of its own.
//   write / read      fixed-size values as their raw bytes (little-endian integers)
//   emplaceBack / pop variable-size overlay records as their own bytes, no length in front
// Reentrant: every call works on the caller's buffers only.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <core/exception/ThrowIt.hpp>
#include <core/serialization/bounded_buf.hpp>

namespace hvk::serial
{

    // Appends the sizeof(T) bytes of the value.
    template <typename T> void write(std::vector<std::uint8_t> &bytes, const T &value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        const auto *raw = reinterpret_cast<const std::uint8_t *>(&value);
        bytes.insert(bytes.end(), raw, raw + sizeof(T));
    }

    // Copies sizeof(T) bytes at the position into value and advances the position;
    // InternalException "Not enough bytes to read" (nothing changed) when fewer remain.
    template <typename T>
    void read(std::vector<std::uint8_t>::const_iterator &position, std::vector<std::uint8_t>::const_iterator end,
              T &value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        if (end - position < static_cast<std::ptrdiff_t>(sizeof(T))) {
            THROWF_COLD(InternalException, "Not enough bytes to read");
        }
        std::memcpy(&value, std::to_address(position), sizeof(T));
        position += sizeof(T);
    }

    // Grows the vector by T's measure of the arguments and builds a T over the new bytes;
    // on failure the vector keeps its old contents. The reference lives until the vector
    // changes. Requires: the arguments do not refer into the vector.
    template <typename T, typename... Args> T &emplaceBack(std::vector<std::uint8_t> &bytes, const Args &...args)
    {
        const std::size_t old_size = bytes.size();
        bytes.resize(old_size + T::measure(args...));
        try {
            return T::__new(bytes.data() + old_size, args...);
        } catch (...) {
            bytes.resize(old_size);
            throw;
        }
    }

    // Handler of pop's bounded walk: InputException "Buffer underflow".
    inline const OverflowHandler underflow_handler = []() { THROWF(InputException) << "Buffer underflow"; };

    // The T stored at the position, checked to end before end; the position moves past it.
    // InputException "Buffer underflow" (position unchanged) when the record runs past end.
    // The reference points into the caller's vector.
    template <typename T>
    const T &pop(std::vector<std::uint8_t>::const_iterator &position, std::vector<std::uint8_t>::const_iterator end)
    {
        const std::uint8_t *begin = std::to_address(position);
        const const_bounded_buf_t buf(underflow_handler, begin, begin + (end - position));
        const std::uint64_t size = T::safeSizeOf(buf);
        position += static_cast<std::ptrdiff_t>(size);
        return T::__const_ref(begin);
    }

}
