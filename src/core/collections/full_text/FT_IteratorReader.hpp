// The reading side of the stored iterator records, shared by the reader of every kind: the read
// position, the declaration of deserializeFT_Iterator (defined in FT_Serialization.hpp, which
// every caller of a reader includes) and the bounded reads. Stored bytes are outside input:
// every read is bounded ("Not enough bytes to read"), no count is trusted before the bytes it
// announces are there, a direction must be 0x01 or 0xFF, and records nest at most
// FT_MAX_NESTING deep ("Query nesting too deep"), so no record can overrun the stack.
// The readers recurse once per level of nesting, so their frames are kept small: every refusal
// is raised out of line (FT_READ_FAIL, which records the site as THROWF does).
// Reentrant: every call works on the caller's bytes only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include <core/collections/full_text/FT_Iterator.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/serialization/bytes.hpp>
#include <core/serialization/type_id.hpp>

namespace hvk
{

    using FT_ReadPosition = std::vector<std::uint8_t>::const_iterator;

    // Records nested deeper than this (the root at depth 0) are refused.
    inline constexpr std::size_t FT_MAX_NESTING = 1024;

    // The tree stored at the position (which moves past it), or null for a record that stands
    // for an empty result; depth is that of the record within the stored tree.
    template <typename KeyT, typename KeyStorageT = KeyT, typename SnapshotT>
    std::unique_ptr<FT_Iterator<KeyT, KeyStorageT>> deserializeFT_Iterator(SnapshotT &snapshot, FT_ReadPosition &position,
                                                                          FT_ReadPosition end, std::size_t depth = 0);

    namespace ft_read
    {

        // Throws E with the message pieces, recording the given site.
        template <typename E, typename... Parts>
        [[noreturn, gnu::noinline, gnu::cold]] void raise(const char *file, const char *function, int line,
                                                          const Parts &...parts)
        {
            (ThrowIt<E>().fillBasicData(file, function, line) << ... << parts);
            __builtin_unreachable();
        }

    }

// Throws E with the message pieces from a reader, out of line.
#define FT_READ_FAIL(E, ...) ::hvk::ft_read::raise<E>(::hvk::site_file<__FILE__>, __func__, __LINE__, __VA_ARGS__)
// Reads a payload's key type id, which must be KeyT's.
#define FT_READ_KEY_TYPE(KeyT, position, end)                                                                          \
    ::hvk::ft_read::keyType<KeyT>(position, end, ::hvk::site_file<__FILE__>, __func__, __LINE__)

    namespace ft_read
    {

        // The fixed-size value at the position, which moves past it; InternalException "Not
        // enough bytes to read" (as serial::read) when fewer bytes remain.
        template <typename T> T value(FT_ReadPosition &position, FT_ReadPosition end)
        {
            static_assert(std::is_trivially_copyable_v<T>);
            if (end - position < static_cast<std::ptrdiff_t>(sizeof(T))) {
                FT_READ_FAIL(InternalException, "Not enough bytes to read");
            }
            T result{};
            std::memcpy(&result, std::to_address(position), sizeof(T));
            position += sizeof(T);
            return result;
        }

        // The direction byte: 0x01 or 0xFF; InternalException "Invalid direction: " + the value.
        inline int direction(FT_ReadPosition &position, FT_ReadPosition end)
        {
            const auto stored = value<std::int8_t>(position, end);
            if (stored != 1 && stored != -1) {
                FT_READ_FAIL(InternalException, "Invalid direction: ", int(stored));
            }
            return stored;
        }

        // Reads the key type id of a payload; InternalException "Key type mismatch: " + the id
        // read + " != " + that of KeyT, raised from the given site.
        template <typename KeyT>
        void keyType(FT_ReadPosition &position, FT_ReadPosition end, const char *file, const char *function, int line)
        {
            const auto stored = value<std::uint64_t>(position, end);
            if (stored != serial::typeId<KeyT>()) {
                raise<InternalException>(file, function, line, "Key type mismatch: ", stored, " != ",
                                         serial::typeId<KeyT>());
            }
        }

        // InternalException "Not enough bytes to read" unless count items of width bytes remain.
        inline void require(FT_ReadPosition position, FT_ReadPosition end, std::uint64_t count, std::uint64_t width)
        {
            if (static_cast<std::uint64_t>(end - position) / width < count) {
                FT_READ_FAIL(InternalException, "Not enough bytes to read");
            }
        }

    }

}
