/*
 * Checks a stored byte array against the bytes it should hold. The fixture builds an array from a
 * string under a fixture lock and reads it back byte by byte, so the tests compare whole contents,
 * zero bytes included. Writes go through calls that take a lock and Python integers made by eval,
 * and a refused write must leave the contents as they were. Two tests close the loop over storage:
 * they keep just an address or a member value, reopen the fixture and read the same bytes again.
 */
#include "object_model/CollectionTestSupport.hpp"
#include "testing/ExpectError.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <object_model/bytes/ByteArray.hpp>
#include <object_model/value/Member.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    using python::shared_py_object;
    using testing::expectError;
    using StoredBytes = test::MemberTestToolkit::ByteArray;

    class ByteArrayTest : public test::CollectionTest
    {
    protected:
        // Holds its own lock just for the construction; a test that goes on to change the array
        // takes another lock for that.
        StoredBytes make(const std::string &bytes)
        {
            FixtureLock lock(m_fixture);
            return StoredBytes(m_fixture, bytes.data(), bytes.size());
        }

        // Goes by size() and getByte, not by a terminator, so a zero byte in the middle ends up in
        // the result like any other.
        static std::string bytesOf(const StoredBytes &array)
        {
            std::string result;
            for (std::uint64_t i = 0; i < array.size(); ++i) {
                result.push_back(static_cast<char>(array.getByte(i)));
            }
            return result;
        }
    };

    TEST_F(ByteArrayTest, bytesReadBackAsIntegers)
    {
        const StoredBytes array = make("abc");
        EXPECT_EQ(array.size(), 3u);
        EXPECT_TRUE(equal(array.getItem(1).get(), eval("98").get()));
        // IndexError ends Python's iteration and `in` over the item slot
        expectError<IndexException>([&] { array.getItem(3); }, "Index out of range: 3");
        // The largest unsigned index: adding one to it would wrap to 0, so a bounds check written
        // that way would let it through.
        expectError<IndexException>([&] { array.getItem(~std::uint64_t(0)); },
                                    "Index out of range: 18446744073709551615");
    }

    // The bytes from the index on move up one place; a refused index or value changes nothing.
    TEST_F(ByteArrayTest, insertMovesTheBytesFromTheIndexUp)
    {
        // value is Python source for eval. result is a std::string because one of the rows expects
        // a zero byte.
        struct Case
        {
            std::string bytes;
            std::uint64_t index;
            const char *value;
            std::string result;
        };
        // The insert goes before the byte at the index: 33 is '!', and at 3 in "abcdef" it lands
        // between c and d. The row with the zero byte gives its length, since a string built from
        // the bare literal would stop at that byte and be empty.
        const Case cases[] = {
            {"xy", 0, "65", "Axy"},
            {"xy", 1, "65", "xAy"},
            {"x", 0, "0", std::string("\0x", 2)},
            {"abcdef", 3, "33", "abc!def"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.bytes + " at " + std::to_string(c.index));
            StoredBytes array = make(c.bytes);
            FixtureLock lock(m_fixture);
            array.insert(lock, c.index, eval(c.value).get());
            EXPECT_EQ(bytesOf(array), c.result);
        }
        struct Refused
        {
            std::uint64_t index;
            const char *value;
            const char *message;
        };
        // For the two bytes "xy" index 2 equals the size and is refused, so insert cannot add at
        // the end; append does that.
        const Refused refused[] = {
            {2, "65", "Index out of range: 2"},
            {~std::uint64_t(0), "65", "Index out of range: 18446744073709551615"},
            {0, "256", "byte must be in range(0, 256)"},
            {1, "b'x'", "Expected an integer object, got bytes"},
        };
        StoredBytes array = make("xy");
        FixtureLock lock(m_fixture);
        for (const Refused &r : refused) {
            SCOPED_TRACE(r.message);
            // The catch takes the common base class, so one loop can check the message of each
            // refusal. getDesc ends with a newline, hence the "\n" added below. The type of the
            // index error is checked after the loop.
            try {
                array.insert(lock, r.index, eval(r.value).get());
                ADD_FAILURE() << "no error";
            } catch (const AbstractException &e) {
                EXPECT_EQ(e.getDesc(), std::string(r.message) + "\n");
            }
            // One array serves all the rows, so a byte changed by a refused insert would show here
            // and in the rows after it.
            EXPECT_EQ(bytesOf(array), "xy");
        }
        expectError<IndexException>([&] { array.insert(lock, 2, eval("65").get()); }, "Index out of range: 2");
    }

    // The big insert moves bytes across data blocks; it reads back so after a reopen.
    TEST_F(ByteArrayTest, insertAcrossBlocksSurvivesAReopen)
    {
        std::string bytes;
        for (int i = 0; i < 20000; ++i) {
            bytes.push_back(static_cast<char>('a' + i % 26));
        }
        // Declared outside the block because the address is all that is carried over the reopen;
        // the array object and the lock end with the block.
        Address address;
        {
            StoredBytes array = make(bytes);
            FixtureLock lock(m_fixture);
            array.insert(lock, 1, eval("33").get());
            array.append(lock, reinterpret_cast<const std::uint8_t *>("xyz"), 3);
            address = array.getAddress();
            // No member refers to this array, so the test itself counts a reference on it before
            // the reopen.
            array.incRef(false);
        }
        reopen();
        const StoredBytes array(m_fixture, address);
        // Inserting 33 at index 1 gives "a!bcd...", so the 20000 bytes become 20001, and the three
        // appended ones make 20004.
        EXPECT_EQ(bytesOf(array), bytes.substr(0, 1) + "!" + bytes.substr(1) + "xyz");
    }

    // Integers 0..255 are stored; anything else raises and stores nothing.
    TEST_F(ByteArrayTest, onlyBytesAreStored)
    {
        StoredBytes array = make("abc");
        FixtureLock lock(m_fixture);
        array.setItem(lock, 1, eval("255").get());
        array.append(lock, eval("0").get());
        // The literal is split after \xff because a following c would be read as one more hex
        // digit. The appended zero byte is added with an explicit count, which makes four bytes in
        // all.
        EXPECT_EQ(bytesOf(array), std::string("a\xff" "c", 3) + std::string(1, '\0'));
        struct Case
        {
            const char *value;
            const char *message;
        };
        const Case cases[] = {
            {"300", "byte must be in range(0, 256)"},
            {"256", "byte must be in range(0, 256)"},
            {"-1", "byte must be in range(0, 256)"},
            {"'a'", "Expected an integer object, got str"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.value);
            // setItem and append must refuse the same values, so each row runs through both.
            expectError<InputException>([&] { array.setItem(lock, 0, eval(c.value).get()); }, c.message);
            expectError<InputException>([&] { array.append(lock, eval(c.value).get()); }, c.message);
        }
        // The array holds four bytes by now, so 4 is the first index past the end.
        expectError<IndexException>([&] { array.setItem(lock, 4, eval("1").get()); }, "Index out of range: 4");
        EXPECT_EQ(bytesOf(array), std::string("a\xff" "c", 3) + std::string(1, '\0'));
    }

    // Occurrences that do not overlap, as Python counts them.
    TEST_F(ByteArrayTest, countFindsOccurrencesThatDoNotOverlap)
    {
        struct Case
        {
            std::string bytes;
            std::string pattern;
            std::uint64_t count;
        };
        // An empty pattern matches before each byte and at the end, so "abcde" gives 6 and ""
        // gives 1. A match is skipped whole: "aa" in "aaaaa" is found at 0 and 2, and "aba" in
        // "abababa" at 0 and 4, not at 2.
        const Case cases[] = {
            {"abcde", "", 6},      {"", "", 1},          {"aaaa", "aa", 2},    {"aabab", "ab", 2},
            {"aaaaa", "aa", 2},    {"abcab", "c", 1},    {"abababa", "aba", 2}, {"aabaabaab", "aab", 3},
            {"abc", "abcd", 0},    {"xyz", "q", 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.bytes + " / " + c.pattern);
            const StoredBytes array = make(c.bytes);
            EXPECT_EQ(array.count(c.pattern.data(), c.pattern.size()), c.count);
            // The stored pattern is longer than the length passed, so "c" is looked up from
            // "ctail" with length 1. Counting with the whole of other would give a different
            // result.
            const StoredBytes other = make(c.pattern + "tail");
            EXPECT_EQ(array.count(other, c.pattern.size()), c.count);
        }
        // The cast picks the overload for a single byte; b stands at 1 and 4.
        EXPECT_EQ(make("abcab").count(std::uint8_t('b')), 2u);
    }

    TEST_F(ByteArrayTest, equalityComparesEveryByte)
    {
        struct Case
        {
            const char *left;
            const char *right;
            bool equal;
        };
        // The unequal rows cover a left side that is a prefix of the right, and equal lengths that
        // differ in the last byte.
        const Case cases[] = {{"abc", "abc", true}, {"abc", "abcd", false}, {"abc", "abd", false}, {"", "", true}};
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
            const StoredBytes left = make(c.left);
            const StoredBytes right = make(c.right);
            EXPECT_EQ(left == right, c.equal);
            EXPECT_EQ(left != right, !c.equal);
        }
    }

    // A byte array member references the array; read back after a reopen; its last reference
    // takes it.
    TEST_F(ByteArrayTest, byteArrayMembersSurviveAReopen)
    {
        using Dispatch = MemberDispatch<test::MemberTestToolkit>;
        std::string bytes;
        for (int i = 0; i < 5000; ++i) {
            // The cast keeps the low eight bits, so i = 37 gives 259 - 256 = 3. As 7 is odd, 256
            // steps in a row pass through all byte values, zero and those above 127 among them.
            bytes.push_back(static_cast<char>(i * 7));
        }
        Value value;
        {
            // The lock is declared before the wrapper, so the wrapper is destroyed while the lock
            // is still held.
            FixtureLock lock(m_fixture);
            const shared_py_object array =
                Toolkit::wrap(std::make_unique<StoredBytes>(m_fixture, bytes.data(), bytes.size()));
            value = Dispatch::createMember(m_fixture, bindings::TypeId::HVK_BYTEARRAY, StorageClass::BYTES_ARRAY,
                                           array.get(), {});
        }
        reopen();
        {
            const shared_py_object array = Dispatch::unloadMember(m_fixture, StorageClass::BYTES_ARRAY, value, 0, {});
            EXPECT_EQ(bytesOf(Toolkit::extract<StoredBytes>(array.get())), bytes);
        }
        // The load above may have left an entry for this address in the language cache. It is
        // erased first so that the unref below drops the last reference.
        m_fixture->getLangCacheView().erase(Address(value));
        {
            FixtureLock lock(m_fixture);
            Dispatch::unrefMember(m_fixture, StorageClass::BYTES_ARRAY, value);
        }
        EXPECT_FALSE(isLive(Address(value)));
    }

}
