// Lookups of stored objects that Python cannot reach yet: ids of stored classes, and intern
// objects embedded in another record. The records are written by the immutable stand-ins;
// the lookups read them as any stored record.
#include "object_model/object/ImmutableTestSupport.hpp"

#include "bindings/python/FrameSupport.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <bindings/python/ObjectFetch.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/types/PyClassObject.hpp>
#include <object_model/value/ObjectId.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::python
{

    using object_model::Class;
    using object_model::ObjectId;
    using object_model::StorageClass;
    using object_model::TypeObjectSharedPtr;
    using object_model::test::ImmutableTestToolkit;
    using object_model::test::MemoStandIns;

    namespace
    {
        // Builds stored classes and immutable objects in m_fixture for the lookups below. Each
        // class comes from a Python type that m_types keeps referenced for the whole test.
        class ObjectFetchTest : public object_model::test::ImmutableTest
        {
        protected:
            void TearDown() override
            {
                // The base teardown runs first, so the Python types are still referenced while it
                // works; only then are they released.
                ImmutableTest::TearDown();
                m_types.clear();
            }

            // The type goes into m_types before classIn gets its raw pointer, so a reference
            // outlives both this call and the test's use of the class.
            std::shared_ptr<Class> makeClass(const std::string &name, const std::string &memo)
            {
                m_types.push_back(makeType(name, memo));
                return classIn(m_fixture, m_types.back().get());
            }
            // A stored immutable object of the class with the members.
            shared_py_object store(const std::shared_ptr<Class> &cls,
                                   const std::vector<std::pair<std::string, shared_py_object>> &members)
            {
                // The object starts pending, takes its members through setPreInit and is finished
                // by postInit, so every member has to be set before that last call. An empty
                // member list goes straight to postInit.
                shared_py_object memo = pending(cls);
                FixtureLock lock(m_fixture);
                auto &object = *MemoStandIns::handleOf(memo.get());
                for (const auto &[name, value] : members) {
                    object.setPreInit(name, ImmutableTestToolkit::getTypeId(value.get()), value.get());
                }
                EXPECT_FALSE(ImmutableTestToolkit::postInit(lock, memo.get()));
                return memo;
            }
            // Reads the address from the memo's own handle. The address of an embedded object is
            // taken through PyToolkit::getMemoUniqueAddress instead.
            static UniqueAddress uniqueAddressOf(PyObject *memo)
            {
                return MemoStandIns::handleOf(memo)->getUniqueAddress();
            }
            // Joins the fixture's UUID to whatever address it is given without looking the address
            // up, which lets a test write a well-formed id for a place that holds nothing.
            std::string idText(UniqueAddress address, StorageClass storage_class) const
            {
                return ObjectId{m_fixture->getUUID(), address, storage_class}.toUUIDString();
            }
            shared_py_object text(const std::string &value) const
            {
                return shared_py_object(PyUnicode_FromString(value.c_str()));
            }

            std::vector<TypeObjectSharedPtr> m_types;
        };
    }

    // A class id fetches a Class object over that class, of no memo type; exists says the same,
    // and an address without a class is neither.
    TEST_F(ObjectFetchTest, AClassIdGivesAClassObject)
    {
        const shared_py_object id = text(idText(m_class->getUniqueAddress(), StorageClass::HVK_CLASS));
        PyObject *class_type = reinterpret_cast<PyObject *>(&ClassObjectType);
        // Naming no expected type and naming the Class type itself have to give the same answers.
        for (PyObject *expected : {static_cast<PyObject *>(nullptr), class_type}) {
            const shared_py_object fetched = tryFetchFrom(*m_workspace, id.get(), expected, nullptr);
            ASSERT_TRUE(PyClassObject_Check(fetched.get()));
            // Compares the shared pointers, so the fetched object must wrap the very Class
            // instance the test holds, not an equal copy.
            EXPECT_EQ(reinterpret_cast<ClassObject *>(fetched.get())->m_ext, m_class);
            EXPECT_TRUE(tryExistsIn(*m_workspace, id.get(), expected, nullptr));
        }
        // An expected memo type does not match a class id: exists answers false where fetch
        // throws.
        PyObject *memo_type = reinterpret_cast<PyObject *>(m_type.get());
        EXPECT_FALSE(tryExistsIn(*m_workspace, id.get(), memo_type, nullptr));
        hvk::testing::expectError<InputException>([&] { tryFetchFrom(*m_workspace, id.get(), memo_type, nullptr); },
                                             "Object ID type mismatch");

        // One past the address of a real class. With a class at 5000 the id names 5001, and the
        // message ends in that decimal number.
        const Address nowhere(m_class->getAddress().m_value + 1);
        const shared_py_object missing = text(idText(UniqueAddress(nowhere, 0), StorageClass::HVK_CLASS));
        EXPECT_FALSE(tryExistsIn(*m_workspace, missing.get(), nullptr, nullptr));
        hvk::testing::expectError<InputException>([&] { tryFetchFrom(*m_workspace, missing.get(), nullptr, nullptr); },
                                             "Class not found: " + std::to_string(nowhere.m_value));
    }

    // An intern object nested in a record has its own entry in its class's content index; an
    // address inside the record that no nested object starts at, or of a record of another
    // kind, names nothing interned.
    TEST_F(ObjectFetchTest, InternObjectsAreFoundTopLevelAndEmbedded)
    {
        // The classes differ in their flags: objects of the first are expected in a content index,
        // objects of the second are not.
        const std::shared_ptr<Class> word = makeClass("Word", "{'flags': 0x14}");
        const std::shared_ptr<Class> plain = makeClass("Plain", "{'flags': 4}");
        // Gets its member but no postInit of its own: it is stored as part of holder below.
        const shared_py_object nested = pending(word);
        {
            // This lock ends with the block, before store() locks the same fixture.
            FixtureLock lock(m_fixture);
            MemoStandIns::handleOf(nested.get())->setPreInit("v", ImmutableTestToolkit::getTypeId(Py_True), Py_True);
        }
        const shared_py_object holder = store(plain, {{"n", nested}});
        // Holds False where nested holds True, so the two objects of this class differ in content
        // and cannot be interned as one.
        const shared_py_object top = store(word, {{"v", shared_py_object::fromBorrowed(Py_False)}});
        const shared_py_object other = store(plain, {});
        // Once holder is stored, nested must have become a view into that record; its address is
        // read only after this check.
        ASSERT_TRUE(MemoStandIns::isView(nested.get()));
        const UniqueAddress embedded = PyToolkit::getMemoUniqueAddress(nested.get());
        const UniqueAddress start = uniqueAddressOf(holder.get());
        // If both addresses were equal, the rows for embedded and start would ask the same
        // question and expect opposite answers.
        ASSERT_NE(embedded.getAddress(), start.getAddress());

        const object_model::ClassFactory &factory = object_model::getClassFactory(*m_fixture);
        const struct
        {
            UniqueAddress address;
            // Null accepts an interned object of whatever class; otherwise the object must be of
            // this class, so top is found with null and word but not with plain.
            std::shared_ptr<Class> cls;
            bool interned;
        } cases[] = {
            {uniqueAddressOf(top.get()), nullptr, true},
            {uniqueAddressOf(top.get()), word, true},
            {uniqueAddressOf(top.get()), plain, false},
            {embedded, nullptr, true},
            {embedded, word, true},
            {embedded, plain, false},
            {start, nullptr, false},
            {UniqueAddress(Address(embedded.getAddress().m_value + 1), embedded.getInstanceId()), nullptr, false},
            {UniqueAddress(embedded.getAddress(), embedded.getInstanceId() + 1), nullptr, false},
            {uniqueAddressOf(other.get()), nullptr, false},
            {m_class->getUniqueAddress(), nullptr, false},
        };
        // The near misses shift one part of the embedded address at a time, first the address and
        // then the instance id, each by one; both must fail, so a match needs both parts.
        for (const auto &c : cases) {
            EXPECT_EQ(checkInternedAddress(m_fixture, factory, c.address, c.cls), c.interned)
                << std::hex << c.address.getValue() << " " << (c.cls ? c.cls->getTypeName() : "none");
        }
    }

}
