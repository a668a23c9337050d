/*
 * Puts an ObjectTagManager behind the Python object that tags(...) returns. Creation sorts the
 * arguments into memo objects and queries, then builds the manager in place inside the wrapper.
 * After that the add and remove methods and the two operators all reach that one manager through
 * the same path: mutating takes the atomic mutation scope, then the API lock, and managerOf
 * fetches the wrapped manager. The lock order matters, so creation decides whether it is a
 * mutation before it takes either of them.
 */
#include <bindings/python/PyObjectTagManager.hpp>

#include <memory>
#include <utility>
#include <vector>

#include <bindings/python/AtomicMutationApiScope.hpp>
#include <bindings/python/Memo.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <bindings/python/types/PyObjectIterable.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk::python
{

    namespace
    {
        using object_model::ObjectTagManager;

        // In a fast call the keyword values follow the positional ones in the order of kwnames, so
        // values[i] belongs to name i. For tags(a, b, passive=True) the caller passes args + 2 and
        // values[0] is True. Without keywords kwnames is null, the loop does not run and the
        // result is false.
        bool readPassive(PyObject *const *values, PyObject *kwnames)
        {
            bool passive = false;
            for (Py_ssize_t i = 0; kwnames && i < PyTuple_GET_SIZE(kwnames); ++i) {
                PyObject *name = PyTuple_GET_ITEM(kwnames, i);
                if (!PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "passive") != 0) {
                    THROWF(InputException) << "Unknown keyword argument for halvek.tags";
                }
                const int truth = PyObject_IsTrue(values[i]);
                if (truth < 0) {
                    // The error raised by the value's own truth test is dropped, so that the
                    // InputException is the one reported.
                    PyErr_Clear();
                    THROWF(InputException) << "Unable to interpret passive argument as bool";
                }
                passive = truth != 0;
            }
            return passive;
        }

        // An empty result means that a memo object could not be written; no manager is allocated
        // then.
        shared_py_object tryMakeObjectTagManager(PyObject *const *args, Py_ssize_t count, PyObject *kwnames)
        {
            const bool passive = readPassive(args + count, kwnames);
            std::vector<shared_py_object> held;
            // The two kinds are collected apart: tags(a, q, b) gives held = a, b and targets = q,
            // so the order between memo objects and queries is not kept.
            ObjectTagManager::QueryTargets targets;
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyObject *arg = args[i];
                if (PyObjectIterable_Check(arg)) {
                    // shared with the query, not copied
                    targets.push_back(reinterpret_cast<ObjectIterableObject *>(arg)->m_ext);
                    continue;
                }
                if (!PyAnyMemo_Check(arg)) {
                    THROWF(InputException) << "All arguments must be halvek memo objects or object queries";
                }
                // A stored object only gains a reference here. For a pending one the object
                // returned by getMaterializedMemoObject is used, which needs the atomic scope that
                // makeObjectTagManager has taken for this case.
                shared_py_object object =
                    PyToolkit::isMaterialized(arg) ? shared_py_object::fromBorrowed(arg) : getMaterializedMemoObject(arg);
                if (!object) {
                    return {};
                }
                held.push_back(std::move(object));
            }
            // These are plain pointers borrowed from held, so held has to live until makeNew below
            // has returned.
            std::vector<PyObject *> objects;
            objects.reserve(held.size());
            for (const shared_py_object &object : held) {
                objects.push_back(object.get());
            }
            shared_py_object manager = allocateStatic(PyObjectTagManagerType);
            reinterpret_cast<PyTagManager *>(manager.get())->makeBy([&](void *memory) {
                ObjectTagManager::makeNew(memory, objects.data(), objects.size(), std::move(targets), passive);
                return true;
            });
            return manager;
        }

        // Anything but a memo object counts as not pending. A wrong argument therefore does not
        // start a mutation by itself and is refused later, in tryMakeObjectTagManager.
        bool isPending(PyObject *object) { return PyAnyMemo_Check(object) && !PyToolkit::isMaterialized(object); }

        ObjectTagManager &managerOf(PyObject *self) { return reinterpret_cast<PyTagManager *>(self)->modifyExt(); }

        // The body, a mutation of tags: the atomic mutation scope, then the API lock.
        template <typename Body> PyObject *mutating(Body &&body)
        {
            // runSafe is outermost so that an exception thrown while the scope is entered passes
            // through it as well as one thrown by the body.
            return runSafe([&body] {
                const AtomicMutationApiScope scope;
                return runLocked(body);
            });
        }

        PyObject *add(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            return mutating([=]() -> PyObject * {
                managerOf(self).add(args, std::size_t(count));
                Py_RETURN_NONE;
            });
        }

        PyObject *remove(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            return mutating([=]() -> PyObject * {
                managerOf(self).remove(args, std::size_t(count));
                Py_RETURN_NONE;
            });
        }

        template <auto Method> PyObject *binary(PyObject *self, PyObject *tag)
        {
            // 'a' + tags(x) reaches here with the manager on the right
            if (Py_TYPE(self) != &PyObjectTagManagerType) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            // The operand is passed as an array of one, so m + t equals m.add(t), and a list on
            // the right goes in as a single argument. The result is a new reference to the same
            // manager: m + a - b adds a, then removes b, on m.
            return mutating([=] {
                (managerOf(self).*Method)(&tag, 1);
                return Py_NewRef(self);
            });
        }

        // The detour through void (*)() only changes the static type. The interpreter picks the
        // real signature by the METH_FASTCALL flag, so the flag in the method table must match the
        // function's three parameters.
        template <typename F> PyCFunction function(F *f)
        {
            return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
        }
    }

    PyObject *makeObjectTagManager(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames)
    {
        // nargsf may carry a flag in its top bit, which PyVectorcall_NARGS masks out; used raw it
        // would not be a count.
        const Py_ssize_t count = PyVectorcall_NARGS(nargsf);
        const auto body = [=] { return tryMakeObjectTagManager(args, count, kwnames); };
        for (Py_ssize_t i = 0; i < count; ++i) {
            // writing a pending object is a mutation
            if (isPending(args[i])) {
                return mutating(body);
            }
        }
        // With nothing to write, the API lock alone is enough.
        return runLocked(body);
    }

    PyObject *PyObjectTagManager_new(PyTypeObject *type, PyObject *, PyObject *)
    {
        PyObject *object = type->tp_alloc(type, 0);
        if (object) {
            reinterpret_cast<PyTagManager *>(object)->makeNew();
        }
        return object;
    }

    void PyAPI_PyObjectTagManager_del(PyObject *self) { deallocWrapper<PyTagManager, true>(self); }

    PyObject *PyAPI_PyObjectTagManager_add_binary(PyObject *self, PyObject *tag)
    {
        return binary<&ObjectTagManager::add>(self, tag);
    }

    PyObject *PyAPI_PyObjectTagManager_remove_binary(PyObject *self, PyObject *tag)
    {
        return binary<&ObjectTagManager::remove>(self, tag);
    }

    // Slots not set here stay null. As there are no in-place slots, m += t falls back to nb_add
    // and rebinds m to the same manager.
    PyNumberMethods PyObjectTagManager_as_number = [] {
        PyNumberMethods methods{};
        methods.nb_add = PyAPI_PyObjectTagManager_add_binary;
        methods.nb_subtract = PyAPI_PyObjectTagManager_remove_binary;
        return methods;
    }();

    PyMethodDef PyObjectTagManager_methods[] = {
        {"add", function(add), METH_FASTCALL, "Assign tags to an instance."},
        {"remove", function(remove), METH_FASTCALL, "Remove tags from an instance."},
        {nullptr, nullptr, 0, nullptr},
    };

}
