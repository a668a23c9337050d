#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <bindings/python/MemoExpiredRef.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <bindings/python/types/PyDatetime.hpp>
#include <bindings/python/types/PyDecimal.hpp>
#include <object_model/object/o_tuple_item.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/LangCacheView.hpp>

#include "object_model/object/InitializerTestSupport.hpp"

namespace hvk::python
{

    using hvk::testing::expectError;
    using object_model::StorageClass;
    using Element = object_model::o_tuple_item::Element;

    namespace
    {
        shared_py_object eval(const std::string &source)
        {
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            PyObject *object = PyRun_String(source.c_str(), Py_eval_input, globals, globals);
            if (!object) {
                PyErr_Print();
            }
            return shared_py_object(object);
        }

        // The bytes of one stored item.
        using Bytes = std::vector<std::uint8_t>;

        Bytes itemOf(const Element &element)
        {
            Bytes bytes(object_model::o_tuple_item::measure(element));
            object_model::o_tuple_item::__new(bytes.data(), element);
            return bytes;
        }

        // A kind byte, then a u32 length and the data: the form of the BYTES kind.
        Bytes blobItem(StorageClass kind, const std::string &data)
        {
            Bytes bytes{static_cast<std::uint8_t>(kind)};
            const auto size = static_cast<std::uint32_t>(data.size());
            bytes.resize(5);
            std::memcpy(bytes.data() + 1, &size, 4);
            bytes.insert(bytes.end(), data.begin(), data.end());
            return bytes;
        }

        // A kind byte, then the packed length and the text: the form of the string kinds.
        Bytes stringItem(StorageClass kind, const std::string &text)
        {
            Bytes bytes = itemOf(Element::string(text));
            bytes[0] = static_cast<std::uint8_t>(kind);
            return bytes;
        }

        const object_model::o_tuple_item &asItem(const Bytes &bytes)
        {
            return object_model::o_tuple_item::__const_ref(bytes.data());
        }

        std::uint64_t packedOf(std::uint64_t (*pack)(PyObject *), const std::string &source)
        {
            return pack(eval(source).get());
        }
    }

    class PyToolkitUnloadTest : public object_model::test::InitializerTest
    {
    protected:
        void SetUp() override
        {
            InitializerTest::SetUp();
            // a tzinfo whose utcoffset takes a time, as packing an aware time asks
            ASSERT_EQ(PyRun_SimpleString("import datetime, decimal\n"
                                         "class FixedForTimes(datetime.tzinfo):\n"
                                         "    def __init__(self, hours): self.hours = hours\n"
                                         "    def utcoffset(self, _): return datetime.timedelta(hours=self.hours)\n"),
                      0);
        }

        LangCacheView &cache() { return m_fixture->getLangCacheView(); }
    };

    TEST_F(PyToolkitUnloadTest, InlineItemsUnloadAsTheirPythonValues)
    {
        const std::string long_text(300, 'x');
        struct Case
        {
            const char *m_name;
            std::function<Bytes()> m_item;
            std::string m_expected;
        };
        const std::vector<Case> cases = {
            {"None", [] { return itemOf(Element::none()); }, "None"},
            {"embedded string", [] { return itemOf(Element::string("z\xc3\xa9ro")); }, "'z\\xe9ro'"},
            {"string ref, a two-byte length", [&] { return stringItem(StorageClass::STRING_REF, long_text); },
             "'x' * 300"},
            {"empty string", [] { return itemOf(Element::string("")); }, "''"},
            {"int64", [] { return itemOf(Element::integer(-(std::int64_t(1) << 40))); }, "-(1 << 40)"},
            {"int64 minimum", [] { return itemOf(Element::integer(INT64_MIN)); }, "-(1 << 63)"},
            {"uint64", [] { return itemOf(Element::timestamp(UINT64_MAX)); }, "(1 << 64) - 1"},
            {"float", [] { return itemOf(Element::floating(-2.5)); }, "-2.5"},
            {"date",
             [] { return itemOf(Element::date(packedOf(pyDateToUint64, "datetime.date(2024, 2, 29)"))); },
             "datetime.date(2024, 2, 29)"},
            {"datetime",
             [] {
                 return itemOf(Element::datetime(
                     packedOf(pyDateTimeToToUint64, "datetime.datetime(1999, 12, 31, 23, 59, 58, 999999)")));
             },
             "datetime.datetime(1999, 12, 31, 23, 59, 58, 999999)"},
            {"aware datetime",
             [] {
                 return itemOf(Element::datetimeTz(packedOf(
                     pyDateTimeWithTzToUint64,
                     "datetime.datetime(2020, 5, 1, 8, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=-5)))")));
             },
             "datetime.datetime(2020, 5, 1, 8, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=-5)))"},
            {"time", [] { return itemOf(Element::time(packedOf(pyTimeToUint64, "datetime.time(7, 6, 5, 4)"))); },
             "datetime.time(7, 6, 5, 4)"},
            {"aware time",
             [] {
                 return itemOf(Element::timeTz(packedOf(
                     pyTimeWithTzToUint64, "datetime.time(7, 6, tzinfo=FixedForTimes(3))")));
             },
             "datetime.time(7, 6, tzinfo=datetime.timezone(datetime.timedelta(hours=3)))"},
            {"decimal", [] { return itemOf(Element::decimal(packedOf(pyDecimalToUint64, "decimal.Decimal('-12.0345')"))); },
             "decimal.Decimal('-12.0345')"},
            {"embedded bytes", [] { return itemOf(Element::bytes("a\0b", 3)); }, "b'a\\x00b'"},
            {"bytes", [] { return blobItem(StorageClass::BYTES, "raw"); }, "b'raw'"},
            {"true", [] { return itemOf(Element::boolean(true)); }, "True"},
            {"false", [] { return itemOf(Element::boolean(false)); }, "False"},
            {"packed int32, the largest", [] { return itemOf(Element::integer(4294967295)); }, "4294967295"},
            {"packed int32, zero", [] { return itemOf(Element::integer(0)); }, "0"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.m_name);
            const Bytes bytes = c.m_item();
            const shared_py_object expected = eval(c.m_expected);
            const shared_py_object value = PyToolkit::unloadEmbeddedInstance(m_fixture, nullptr, asItem(bytes));
            ASSERT_TRUE(value && expected);
            EXPECT_EQ(Py_TYPE(value.get()), Py_TYPE(expected.get()));
            EXPECT_EQ(PyObject_RichCompareBool(value.get(), expected.get(), Py_EQ), 1);
            EXPECT_FALSE(PyErr_Occurred());
        }
    }

    TEST_F(PyToolkitUnloadTest, InlineItemsOfKindsWithoutAValueOrARootRaise)
    {
        const shared_py_object root = eval("object()");
        struct Case
        {
            Bytes m_item;
            PyObject *m_root;
            std::string m_message;
        };
        const Bytes layout(4, 0);
        const std::vector<Case> cases = {
            {Bytes{3}, nullptr, "Unsupported embedded immutable member storage class: 3"},
            {Bytes{200}, nullptr, "Unsupported embedded immutable member storage class: 200"},
            {itemOf(Element::embeddedTuple(layout.data(), 4)), nullptr,
             "Embedded tuple retrieval requires a root memo object"},
            {itemOf(Element::embeddedSet(layout.data(), 4)), nullptr,
             "Embedded set retrieval requires a root memo object"},
            {itemOf(Element::embeddedDict(layout.data(), 4)), nullptr,
             "Embedded dict retrieval requires a root memo object"},
            {itemOf(Element::embeddedObject(layout.data(), 4)), nullptr,
             "Embedded object retrieval requires a root memo object"},
            {itemOf(Element::string("\xff\xfe")), nullptr, "Failed to convert embedded string"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.m_message);
            expectError<InputException>([&] { PyToolkit::unloadEmbeddedInstance(m_fixture, c.m_root, asItem(c.m_item)); },
                                        c.m_message);
            EXPECT_FALSE(PyErr_Occurred());
        }
        expectError<InternalException>(
            [&] {
                PyToolkit::unloadEmbeddedInstance(m_fixture, root.get(),
                                                  asItem(itemOf(Element::embeddedSet(layout.data(), 4))));
            },
            "Not built yet: EmbeddedSet");
    }

    TEST_F(PyToolkitUnloadTest, ADeadReferenceUnloadsAsOneCachedPlaceholder)
    {
        const Address address(0x4000);
        const UniqueAddress target(address, 7);
        const shared_py_object first = PyToolkit::unloadExpiredRef(m_fixture, address, m_fixture->getUUID(), target);
        ASSERT_TRUE(MemoExpiredRef_Check(first.get()));
        const auto &expired = *reinterpret_cast<const MemoExpiredRef *>(first.get());
        EXPECT_EQ(expired.getFixtureUUID(), m_fixture->getUUID());
        EXPECT_EQ(expired.getUniqueAddress(), target);
        EXPECT_EQ(expired.getAddress(), address);
        EXPECT_EQ(PyToolkit::unloadExpiredRef(m_fixture, address, m_fixture->getUUID(), target).get(), first.get());
    }

    // A placeholder of one object, or any other object, cached at the address does not stand
    // for another object that lived there.
    TEST_F(PyToolkitUnloadTest, AnotherObjectCachedAtTheAddressGivesAnUncachedPlaceholder)
    {
        const Address address(0x4000);
        const UniqueAddress older(address, 7);
        const UniqueAddress newer(address, 8);
        const std::uint64_t uuid = m_fixture->getUUID();
        const shared_py_object plain = eval("object()");
        const std::vector<shared_py_object> cached = {
            PyToolkit::unloadExpiredRef(m_fixture, address, uuid, newer),
            PyToolkit::unloadExpiredRef(m_fixture, address, uuid + 1, older),
            plain,
        };
        for (const shared_py_object &occupant : cached) {
            cache().add(address, occupant.get());
            const shared_py_object unloaded = PyToolkit::unloadExpiredRef(m_fixture, address, uuid, older);
            ASSERT_TRUE(MemoExpiredRef_Check(unloaded.get()));
            EXPECT_NE(unloaded.get(), occupant.get());
            EXPECT_EQ(reinterpret_cast<const MemoExpiredRef *>(unloaded.get())->getUniqueAddress(), older);
            EXPECT_EQ(tryUnloadObjectFromCache(cache(), address, nullptr).get(), occupant.get());
        }
    }

    TEST_F(PyToolkitUnloadTest, CacheLookupWithAClassRefusesAnObjectThatIsNoMemoObject)
    {
        const Address address(0x4000);
        EXPECT_FALSE(tryUnloadObjectFromCache(cache(), address, m_class));
        const shared_py_object plain = eval("12345678");
        cache().add(address, plain.get());
        EXPECT_EQ(tryUnloadObjectFromCache(cache(), address, nullptr).get(), plain.get());
        expectError<InputException>([&] { tryUnloadObjectFromCache(cache(), address, m_class); },
                                    "Invalid object type: int (Memo expected)");
    }

}
