// The reference counts of a stored class, through its Class object and its memo type, and
// rename_field failed at each allocation and mapping.
#include "bindings/python/MemoTestSupport.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include <bindings/python/Memo.hpp>
#include <bindings/python/ObjectInspection.hpp>
#include <bindings/python/types/PyClassObject.hpp>
#include <object_model/class/Class.hpp>

#include "bindings/python/collections/CollectionFailSupport.hpp"

namespace hvk::python
{

    class ObjectInspectionTest : public test::MemoTypesTest
    {
    protected:
        static std::uint64_t refCountOf(PyObject *object)
        {
            const shared_py_object count = tryGetRefCount(object);
            return PyLong_AsUnsignedLongLong(count.get());
        }

        // tag and object references of the class record
        static std::uint64_t recordRefsOf(const object_model::Class &cls)
        {
            const auto &header = cls.getHandle()->getHeader();
            return std::uint64_t(header.getTagRefs()) + header.getObjectRefs();
        }
    };

    // A Class object and its memo type answer the class record's two counts, which grow by one
    // with each stored instance.
    TEST_F(ObjectInspectionTest, AClassCountsItsRecordsReferences)
    {
        bind("Counted");
        ASSERT_TRUE(run("first = Counted()\n"));
        std::shared_ptr<object_model::Class> cls = coreOf<MemoRecord>(eval("first").get()).getClassPtr();
        const shared_py_object class_object = makeClass(cls);
        const auto flushed = [&] {
            const FixtureLock lock(m_fixture);
            m_fixture->flush();
        };
        flushed();
        const std::uint64_t one = refCountOf(class_object.get());
        EXPECT_EQ(one, recordRefsOf(*cls));
        EXPECT_EQ(refCountOf(eval("Counted").get()), one);
        ASSERT_TRUE(run("second = Counted()\n"));
        flushed();
        EXPECT_EQ(refCountOf(class_object.get()), one + 1);
        EXPECT_EQ(refCountOf(eval("Counted").get()), one + 1);
    }

    // rename_field failed at the k-th allocation or mapping: the member keeps its old name in the
    // process and after a commit, and the same rename then completes.
    TEST_F(ObjectInspectionTest, AFailedRenameLeavesTheMemberAsItWas)
    {
        bindModuleFunction("rename_field", "rename_field");
        int round = 0;
        std::string type;
        const auto next = [&] {
            type = "Renamed" + std::to_string(++round);
            bind(type);
            exec("obj = " + type + "()\nobj.a = 1\nobj.keep = 2\n");
            workspace().commit();
        };
        const auto rename = [&] { exec("rename_field(" + type + ", 'a', 'b')\n"); };
        const std::uint64_t failed = test::failEachPass(next, rename, [&](bool was_failed) {
            if (was_failed) {
                EXPECT_EQ(eval("obj.a == 1 and not hasattr(obj, 'b')").get(), Py_True);
                workspace().commit();
                EXPECT_EQ(eval("obj.a == 1 and not hasattr(obj, 'b')").get(), Py_True);
                rename();
            }
            EXPECT_EQ(eval("obj.b == 1 and obj.keep == 2 and not hasattr(obj, 'a')").get(), Py_True);
        });
        EXPECT_GT(failed, 0u);
    }

}
