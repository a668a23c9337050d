#include "bindings/python/MemoTestSupport.hpp"

#include <cstdint>
#include <string>

#include <bindings/python/collections/PyCollection.hpp>
#include <core/memory/SlabAllocator.hpp>
#include <workspace/Workspace.hpp>

#include "support/FailNth.hpp"

namespace hvk::python
{

    // Every change of a ByteArray from Python (item assignment, append, extend, insert) and every
    // call that makes a new one (the module function, the methods that give bytes), failed at its
    // k-th allocation or mapping for every k: the array keeps its bytes, in memory and in the
    // committed file, and a failed creation leaves nothing cached (nor, failed at an allocation,
    // stored); the call that completes gives what Python's bytearray gives.
    class ByteArrayFailTest : public test::MemoTypesTest
    {
    protected:
        void SetUp() override
        {
            MemoTypesTest::SetUp();
            bindModuleFunction("bytearray", "make");
            bind("Holder");
        }

        static std::string bytesOf(const PyToolkit::ByteArray &array)
        {
            std::string bytes(array.size(), '\0');
            array.copyTo(reinterpret_cast<std::uint8_t *>(bytes.data()));
            return bytes;
        }

        // The content of the ByteArray, or of the bytes-like object, named in __main__.
        static std::string contentOf(const std::string &name)
        {
            const shared_py_object object = eval(name);
            if (Py_TYPE(object.get()) == &ByteArrayObjectType) {
                return bytesOf(collectionOf<ByteArrayRecord>(object.get()));
            }
            const shared_py_object bytes(PyBytes_FromObject(object.get()));
            return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
        }

        // The prefix's free room in its slabs, after a commit has settled what was freed.
        std::uint64_t freeRoom()
        {
            workspace().commit();
            std::uint64_t room = 0;
            m_fixture->forAllSlabs([&](const SlabAllocator &slab, std::uint32_t) { room += slab.getRemainingCapacity(); });
            return room;
        }

        // b: a new stored ByteArray of several data blocks, held by a stored object, committed;
        // model: a Python bytearray of the same bytes. The array's address.
        Address prepare()
        {
            exec("h = Holder()\nh.b = make(bytes(range(256)) * 32)\nb = h.b\nmade = None\n"
                 "model = bytearray(bytes(range(256)) * 32)\n");
            workspace().commit();
            return collectionOf<ByteArrayRecord>(eval("b").get()).getAddress();
        }

        // The bytes stored at the address, read from the prefix opened anew (the arrays' Python
        // objects let go first; h, which holds the array, stays).
        std::string storedBytes(Address address)
        {
            exec("b = made = None\n");
            workspace().commit();
            m_fixture = {};
            workspace().close(PrefixName("a"));
            m_fixture = workspace().open(PrefixName("a"), AccessType::READ_WRITE);
            const PyToolkit::ByteArray stored(m_fixture, address);
            return bytesOf(stored);
        }
    };

    TEST_F(ByteArrayFailTest, AFailedChangeOrCreationLeavesTheArrayAndTheFileAsTheyWere)
    {
        // step(b, make): the call on the ByteArray and the module function, or on the model
        // and Python's bytearray
        // (the array's two data blocks are full, so that a byte more takes a new one)
        struct Case
        {
            const char *name;
            const char *step;
            bool allocates;
        };
        const Case cases[] = {
            {"item assignment", "b.__setitem__(5000, 65)", false},
            {"append", "b.append(65)", true},
            {"extend", "b.extend(b'xyz' * 2000)", true},
            {"insert", "b.insert(1, 65)", true},
            {"the module function", "make(b'q' * 5000)", true},
            {"a method giving bytes", "b.upper()", true},
            {"a method giving longer bytes", "b.replace(bytes([7]), b'seven')", true},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            exec(std::string("def step(b, make):\n    return ") + c.step + "\n");
            for (const char *point : {"memspace.alloc", "prefix.map"}) {
                SCOPED_TRACE(point);
                Address address = prepare();
                exec("model_made = step(model, bytearray)\n");
                const std::string before = contentOf("h.b");
                const std::string changed = contentOf("model");
                const std::string made = contentOf("model_made if model_made is not None else b''");
                std::uint64_t room = freeRoom();
                std::uint64_t cached = workspace().getLangCache()->size();
                const std::uint64_t failures = test::forEachFailure(
                    point, [&](std::uint64_t) { exec("made = step(b, make)\n"); },
                    [&](std::uint64_t k, bool failed) {
                        SCOPED_TRACE("k = " + std::to_string(k));
                        const std::string now = contentOf("b");
                        EXPECT_EQ(now, failed ? before : changed);
                        if (failed) {
                            EXPECT_EQ(workspace().getLangCache()->size(), cached);
                            // a record whose creation mapping fails keeps its allocation (v_object)
                            if (std::string(point) == "memspace.alloc") {
                                EXPECT_EQ(freeRoom(), room);
                            }
                        } else {
                            EXPECT_EQ(contentOf("made if made is not None else b''"), made);
                        }
                        EXPECT_EQ(storedBytes(address), now);
                        address = prepare();
                        room = freeRoom();
                        cached = workspace().getLangCache()->size();
                    });
                EXPECT_EQ(failures > 0, c.allocates || std::string(point) == "prefix.map");
            }
        }
    }

}
