/*
 * Lets Python step through one query pass and keeps the prefix's pool in step with the wrapper's
 * life. makeObjectIterator moves the shared pass into a new record, each tp_iternext call advances
 * that pass and packs its result, and deallocation takes the pass out of the pool before giving up
 * the reference. The pool is told which pass to drop by its address, so that order has to hold.
 */
#include <bindings/python/types/PyObjectIterator.hpp>

#include <utility>
#include <vector>

#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/tags/ObjectIteratorPool.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    namespace
    {
        PyObject *selfIterator(PyObject *self)
        {
            // tp_iter must hand back an owned reference. As it is the same object, a second for
            // loop goes on where the first one stopped.
            Py_INCREF(self);
            return self;
        }

        PyObject *nextResult(PyObject *self)
        {
            return runLocked([self]() -> shared_py_object {
                object_model::ObjectIterator &pass = reinterpret_cast<ObjectIteratorObject *>(self)->modifyExt();
                shared_py_object item = pass.next();
                const std::vector<PyObject *> &decorations = pass.getDecorations();
                // null with no error set: the pass has ended
                if (!item || decorations.empty()) {
                    return item;
                }
                shared_py_object decorated(PyTuple_New(static_cast<Py_ssize_t>(decorations.size() + 1)));
                if (!decorated) {
                    return decorated;
                }
                // The tuple takes over the item's reference, so it is released here; if the tuple
                // allocation failed above, the smart pointer still drops it.
                PyTuple_SET_ITEM(decorated.get(), 0, item.release());
                for (std::size_t i = 0; i < decorations.size(); ++i) {
                    // PyTuple_SET_ITEM steals a reference while the pointer stays in the pass's
                    // vector, so each one needs its own. Two decorations make a tuple of three and
                    // land at positions 1 and 2.
                    Py_INCREF(decorations[i]);
                    PyTuple_SET_ITEM(decorated.get(), static_cast<Py_ssize_t>(i + 1), decorations[i]);
                }
                return decorated;
            });
        }

        // A closed prefix has let its pool go: there is nothing to unregister from.
        void unregister(const object_model::ObjectIterator &pass) noexcept
        {
            try {
                const swine_ptr<Fixture> fixture = pass.getFixture();
                if (auto *pool = fixture->getResourceManager().trySelect<object_model::ObjectIteratorPool>()) {
                    pool->remove(&pass);
                }
            } catch (const InputException &) {
            }
        }

        void deallocIterator(PyObject *self) noexcept
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            const PyToolkit::SafeRLock lock = PyToolkit::lockPyApi();
            auto *record = reinterpret_cast<ObjectIteratorObject *>(self);
            // A record made by calling the type directly is zero-filled and holds no pass.
            if (record->m_ext) {
                unregister(*record->m_ext);
            }
            // Comes after unregister, which needs the pass alive, and before tp_free, which
            // returns the memory without running C++ destructors.
            record->destroy();
            Py_TYPE(self)->tp_free(self);
        }

        PyTypeObject makeObjectIteratorType()
        {
            PyTypeObject type{};
            Py_SET_REFCNT(reinterpret_cast<PyObject *>(&type), 1);
            type.tp_name = "ObjectIterator";
            type.tp_basicsize = sizeof(ObjectIteratorObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_doc = "halvek object iterator";
            type.tp_new = PyType_GenericNew;
            type.tp_dealloc = deallocIterator;
            type.tp_iter = selfIterator;
            type.tp_iternext = nextResult;
            return type;
        }
    }

    PyTypeObject PyObjectIteratorType = makeObjectIteratorType();

    shared_py_object makeObjectIterator(std::shared_ptr<object_model::ObjectIterator> iterator)
    {
        shared_py_object object = allocateStatic(PyObjectIteratorType);
        // a fresh record's zero-filled pointer is an empty one
        reinterpret_cast<ObjectIteratorObject *>(object.get())->m_ext = std::move(iterator);
        return object;
    }

}
