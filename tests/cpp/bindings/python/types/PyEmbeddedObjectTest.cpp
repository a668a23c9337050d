// The embedded views over a stored immutable record: what unloading its inline items gives for
// the container and object kinds, the shadow type of a memo type, and the views' hold on their
// root, which outlives every other reference to it.
#include "bindings/python/MemoTestSupport.hpp"

#include <map>
#include <string>

#include <bindings/python/Memo.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/TypeId.hpp>
#include <bindings/python/types/PyEmbeddedCollections.hpp>
#include <bindings/python/types/PyEmbeddedObject.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/object/o_dict.hpp>
#include <object_model/object/o_tuple_item.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/LangCacheView.hpp>

namespace hvk::python
{

    using hvk::testing::expectError;
    using object_model::FieldID;

    class PyEmbeddedObjectTest : public test::MemoTypesTest
    {
    protected:
        void SetUp() override
        {
            MemoTypesTest::SetUp();
            bind("Part", "def __init__(self, x):\n    self.x = x", "immutable=True");
            bind("Whole", "def __init__(self, **members):\n    for k, v in members.items():\n        setattr(self, k, v)",
                 "immutable=True");
            bind("Holder");
        }

        // The written object's inline items by member name.
        static std::map<std::string, const object_model::o_tuple_item *> itemsOf(PyObject *object)
        {
            const auto &core = coreOf<MemoImmutableRecord>(object);
            std::map<std::string, const object_model::o_tuple_item *> items;
            for (const object_model::o_dict_pair &pair : core.getHandle()->field_map()) {
                const auto index = static_cast<std::uint32_t>(pair.key().intValue());
                items[core.getType().getMember(FieldID::fromIndexAndOffset(index, 0)).m_name] = &pair.value();
            }
            return items;
        }

        static std::string reprOf(PyObject *object)
        {
            const shared_py_object repr(PyObject_Repr(object));
            const char *text = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
            return text ? text : "<failed>";
        }
    };

    // Each container and object item of the record is a view that holds one reference to the
    // root; without a root, or with a root that is no stored immutable memo object, it is refused.
    TEST_F(PyEmbeddedObjectTest, ContainerAndObjectItemsUnloadAsViewsHoldingTheRoot)
    {
        ASSERT_TRUE(run("whole = Whole(t=(1, 'a'), s={3}, d={'k': 1.5}, p=Part(2))\nholder = Holder()\n"
                        "holder.w = whole\n"));
        const shared_py_object whole = eval("whole");
        const shared_py_object not_immutable = eval("holder");
        const auto items = itemsOf(whole.get());
        const struct
        {
            const char *m_member;
            PyTypeObject *m_type;
            const char *m_repr;
        } cases[] = {
            {"t", &EmbeddedTupleType, "(1, 'a')"},
            {"s", &EmbeddedSetType, "{3}"},
            {"d", &EmbeddedDictType, "{'k': 1.5}"},
            {"p", nullptr, "<Part_cls embedded instance type=Part_cls>"},
        };
        const shared_py_object part_type = eval("Part");
        for (const auto &c : cases) {
            SCOPED_TRACE(c.m_member);
            ASSERT_EQ(items.count(c.m_member), 1u);
            const object_model::o_tuple_item &item = *items.at(c.m_member);
            const Py_ssize_t held = Py_REFCNT(whole.get());
            const shared_py_object view = PyToolkit::unloadEmbeddedInstance(m_fixture, whole.get(), item);
            ASSERT_TRUE(view);
            EXPECT_EQ(Py_REFCNT(whole.get()), held + 1);
            EXPECT_EQ(reprOf(view.get()), c.m_repr);
            if (c.m_type) {
                EXPECT_EQ(Py_TYPE(view.get()), c.m_type);
            } else {
                EXPECT_TRUE(PyEmbeddedMemo_Check(view.get()));
                EXPECT_EQ(Py_TYPE(view.get())->tp_base, reinterpret_cast<PyTypeObject *>(part_type.get()));
                EXPECT_EQ(getEmbeddedMemoRef(view.get()).rootObject(), whole.get());
            }
            EXPECT_FALSE(PyErr_Occurred());
            expectError<InputException>(
                [&] { PyToolkit::unloadEmbeddedInstance(m_fixture, not_immutable.get(), item); }, "Expected a memo object");
        }
    }

    // One shadow type per memo type: a subclass with the memo type's layout that the type
    // manager counts as an immutable memo object's type, and that no other type passes for.
    TEST_F(PyEmbeddedObjectTest, TheShadowTypeIsMadeOnceAndKnownAsImmutable)
    {
        auto *part = reinterpret_cast<PyTypeObject *>(eval("Part").get());
        PyTypeObject *shadow = getEmbeddedMemoType(part);
        ASSERT_TRUE(shadow);
        EXPECT_EQ(getEmbeddedMemoType(part), shadow);
        EXPECT_STREQ(shadow->tp_name, "memotests.Part_cls.__halvek_embedded_view__");
        EXPECT_EQ(shadow->tp_base, part);
        EXPECT_EQ(shadow->tp_basicsize, part->tp_basicsize);
        EXPECT_EQ(shadow->tp_dictoffset, part->tp_dictoffset);
        EXPECT_TRUE(PyEmbeddedMemoType_Check(shadow));
        EXPECT_FALSE(PyEmbeddedMemoType_Check(part));
        EXPECT_FALSE(PyMemoType_Check<MemoImmutableRecord>(shadow));
        const auto [found, id] = PyToolkit::getTypeManager().tryGetTypeId(shadow);
        EXPECT_TRUE(found && id == bindings::TypeId::MEMO_IMMUTABLE_OBJECT);
        ASSERT_TRUE(run("part = Part(1)\nwhole = Whole(p=part)\nholder = Holder()\nholder.w = whole\n"));
        EXPECT_EQ(Py_TYPE(eval("part").get()), shadow);
        EXPECT_EQ(Py_TYPE(eval("whole.p").get()), shadow);
    }

    // A view keeps the root's Python object, and so its record, alive after the program, the
    // holder and the cache let it go; the last view going releases it.
    TEST_F(PyEmbeddedObjectTest, AViewOutlivesEveryOtherReferenceToItsRoot)
    {
        ASSERT_TRUE(run("part = Part(7)\nwhole = Whole(p=part, t=(part,))\nholder = Holder()\nholder.w = whole\n"
                        "items = whole.t\ndel whole, holder\n"));
        {
            // the tag index lets go of the views it made for the nested objects' type tags
            const FixtureLock lock(m_fixture);
            m_fixture->flush();
        }
        m_fixture->getLangCacheView().clear(false, false);
        ASSERT_TRUE(run("import gc\ngc.collect()\n"));
        const shared_py_object part = eval("part");
        PyObject *root = getEmbeddedMemoRef(part.get()).rootObject();
        EXPECT_EQ(Py_REFCNT(root), 2) << "the part's and the tuple view's";
        EXPECT_EQ(reprOf(eval("items").get()), "(<Part_cls embedded instance type=Part_cls>,)");
        EXPECT_EQ(eval("part.x == 7 and items is not None").get(), Py_True);
        ASSERT_TRUE(run("del items\n"));
        EXPECT_EQ(Py_REFCNT(root), 1);
        EXPECT_EQ(PyLong_AsLong(eval("part.x").get()), 7);
    }

}
