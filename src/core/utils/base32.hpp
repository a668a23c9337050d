// base32_encode / base32_decode: byte strings as text over the RFC 4648 base32 alphabet
// "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", without padding, most significant bit first.
// Object ids and the identifiers of serialisable objects are shown to users in this form.
// Reentrant; neither function allocates.
#pragma once

#include <cstdint>

namespace hvk
{

    // Writes the ceil(8 * length / 5) characters of the data and a terminating NUL to out and
    // returns the number of characters. Null data or length 0 writes the NUL alone, returns 0.
    // Requires: out has room for ceil(8 * length / 5) + 1 characters.
    std::uint64_t base32_encode(const std::uint8_t *data, std::uint64_t length, char *out);

    // Decodes the text up to its NUL or its first character outside the alphabet (lower-case
    // letters, "=", the digits 0, 1, 8 and 9 all end it) and returns the number of bytes the
    // bits touch: ceil(5n / 8) for n characters taken, at least 1 for a non-empty text (its
    // out[0] is zeroed first), 0 for a null or empty text. When 5n is not a multiple of 8 the
    // last byte holds the leftover bits of the last character, so 52 characters give 33 bytes.
    // Bytes past out_capacity are never written: the result is still the full count, so a
    // result above out_capacity means that the text does not fit and out holds only its start.
    std::uint64_t base32_decode(const char *text, std::uint8_t *out, std::uint64_t out_capacity);

}
