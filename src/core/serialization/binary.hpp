// o_binary: a stored byte blob, a u32 length n followed by n bytes (size n + 4).
// An overlay of alignment 1; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <core/serialization/base.hpp>

namespace hvk
{

#pragma pack(push, 1)
    // The object itself is only the length field; the payload lies directly behind it, so a record
    // must be placed where measure() bytes are available.
    class o_binary : public o_base<o_binary, 0, false>
    {
    public:
        // Writes the length only; the caller fills the n payload bytes.
        explicit o_binary(std::uint32_t n) : m_size(n) {}

        o_binary(const void *bytes, std::uint32_t n) : m_size(n)
        {
            // An empty vector's data() may be null, which memcpy must not be given even for zero
            // bytes.
            if (n > 0) {
                std::memcpy(getBuffer(), bytes, n);
            }
        }

        explicit o_binary(const std::vector<std::uint8_t> &bytes)
            : o_binary(bytes.data(), static_cast<std::uint32_t>(bytes.size()))
        {
        }

        // Writes the length, then writer(payload, context, nullptr) fills the payload.
        template <typename Writer, typename Context>
        o_binary(std::uint32_t n, const Writer &writer, const Context &context) : m_size(n)
        {
            // The writer is not passed n, so it must itself keep to the n bytes that measure()
            // counted.
            writer(getBuffer(), context, nullptr);
        }

        // As above; the offset collector records where embedded objects land in the payload.
        template <typename Writer, typename Context, typename Collector>
        o_binary(std::uint32_t n, const Writer &writer, const Context &context, Collector *collector) : m_size(n)
        {
            writer(getBuffer(), context, collector);
        }

        // A memberwise copy would take the length without the payload; the destination needs
        // other.size() + 4 bytes.
        o_binary(const o_binary &other) : o_binary(other.getBuffer(), other.size()) {}
        // The target's space was measured for its own payload, which another blob's may exceed.
        o_binary &operator=(const o_binary &) = delete;

        // Widened before adding: n = 4294967295 gives 4294967299, where 32-bit arithmetic would
        // wrap to 3.
        static std::uint64_t measure(std::uint32_t n) { return c_header + std::uint64_t(n); }
        static std::uint64_t measure(const void *, std::uint32_t n) { return measure(n); }
        static std::uint64_t measure(const std::vector<std::uint8_t> &bytes)
        {
            return measure(static_cast<std::uint32_t>(bytes.size()));
        }
        static std::uint64_t measure(const o_binary &other) { return measure(other.size()); }
        // The length alone decides the size, so the writer is not run while measuring.
        template <typename Writer, typename Context>
        static std::uint64_t measure(std::uint32_t n, const Writer &, const Context &)
        {
            return measure(n);
        }
        template <typename Writer, typename Context, typename Collector>
        static std::uint64_t measure(std::uint32_t n, const Writer &, const Context &, Collector *)
        {
            return measure(n);
        }

        // Hides the inherited version, which would count just the 4 fixed bytes; the inherited
        // sizeOf() calls this one through T.
        template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            // Over a bounded buffer this first requires the 4 length bytes, so the read of n below
            // stays inside it.
            const auto walk = sizeOfMembers(buf);
            std::uint32_t n;
            std::memcpy(&n, walk.start(), sizeof(n));
            // Checks the payload against the end too: n = 10 gives 14, and a bounded buffer of 12
            // bytes runs its handler.
            return walk.addCounted(n);
        }

        std::uint32_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        const std::uint8_t *getBuffer() const { return reinterpret_cast<const std::uint8_t *>(this) + c_header; }
        std::uint8_t *getBuffer() { return reinterpret_cast<std::uint8_t *>(this) + c_header; }

    private:
        static constexpr std::uint64_t c_header = sizeof(std::uint32_t);

        std::uint32_t m_size;
    };
#pragma pack(pop)

    // Payload access skips c_header bytes while the safe-size walk starts from sizeof(o_binary);
    // the two must agree.
    static_assert(sizeof(o_binary) == 4);

}
