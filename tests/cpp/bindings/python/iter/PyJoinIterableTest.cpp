#include "object_model/tags/TagTestSupport.hpp"

#include <memory>
#include <optional>

#include "support/ApiMutex.hpp"
#include <bindings/python/Types.hpp>
#include <bindings/python/iter/PyJoinIterable.hpp>
#include <bindings/python/iter/PyJoinIterator.hpp>

namespace hvk::python
{

    namespace
    {
        // Whether the thread that destroyed the last probe held the API mutex.
        std::optional<bool> destroyed_under_api_lock;
        void noteDestruction() { destroyed_under_api_lock = PyToolkit::m_api_mutex.heldByThisThread(); }

        struct ProbeJoin : object_model::JoinIterable
        {
            using JoinIterable::JoinIterable;
            ~ProbeJoin() override { noteDestruction(); }
        };

        struct ProbePass : object_model::JoinIterator
        {
            using JoinIterator::JoinIterator;
            ~ProbePass() override { noteDestruction(); }
        };

        PyObject *allocate(PyTypeObject &type)
        {
            if (!PyType_HasFeature(&type, Py_TPFLAGS_READY)) {
                EXPECT_EQ(PyType_Ready(&type), 0);
            }
            return type.tp_alloc(&type, 0);
        }
    }

    using PyJoinDeallocation = test::TagIndexTest;

    // The refresh thread detaches the prefix's passes under the API lock, and the core join is
    // not thread-safe: the last reference of a join or a pass goes under the API lock too.
    TEST_F(PyJoinDeallocation, ReleasesTheCoreJoinUnderTheApiLock)
    {
        PyObject *join = allocate(PyJoinIterableType);
        reinterpret_cast<JoinIterableRecord *>(join)->m_ext = std::make_shared<ProbeJoin>(
            m_fixture, nullptr, object_model::JoinIterable::Types(), object_model::JoinIterable::LangTypes(),
            object_model::JoinIterable::FilterList());
        PyObject *pass = allocate(PyJoinIteratorType);
        reinterpret_cast<JoinIteratorRecord *>(pass)->m_ext = std::make_shared<ProbePass>(
            m_fixture, nullptr, object_model::JoinIterable::Types(), object_model::JoinIterable::LangTypes(),
            object_model::JoinIterable::FilterList());
        for (PyObject *object : {join, pass}) {
            SCOPED_TRACE(Py_TYPE(object)->tp_name);
            destroyed_under_api_lock.reset();
            {
                // as a Python thread drops it, holding the global lock alone
                const testing::ApiMutexReleased released;
                Py_DECREF(object);
                EXPECT_FALSE(PyToolkit::m_api_mutex.heldByThisThread());
            }
            EXPECT_EQ(destroyed_under_api_lock, std::optional<bool>(true));
        }
    }

}
