/*
 * Gives Python a snapshot object that wraps a shared view of the workspace. The arguments of a
 * snapshot call are gathered into a Request, takeSnapshot turns that into a view, and makeSnapshot
 * stores the shared pointer in a new wrapper. The methods reach the view through viewOf, so they
 * raise once the wrapper has let it go. Closing and leaving a with block differ: close shuts the
 * view itself, while leaving only gives up this wrapper's share. The wrapper's type has to be
 * filled in by setSnapshotSlots before it is made ready.
 */
#include <bindings/python/PySnapshot.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <bindings/python/Memo.hpp>
#include <bindings/python/ObjectFetch.hpp>
#include <bindings/python/PrefixArgs.hpp>
#include <bindings/python/PyDeserialize.hpp>
#include <bindings/python/PyQueryAPI.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/StringArgument.hpp>
#include <bindings/python/TypeDispatch.hpp>
#include <bindings/python/TypeError.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/Prefix.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/Workspace.hpp>
#include <workspace/WorkspaceView.hpp>

namespace hvk::python
{

    namespace
    {
        // Shared by fetch and exists. The order must agree with the "O|Os" format, and the null
        // entry ends the list.
        constexpr const char *FETCH_KW[] = {"id", "type", "prefix", nullptr};

        // The cast is unchecked. It holds because Python calls these methods and slots with an
        // instance of the snapshot type, whose tp_basicsize is that of SnapshotRecord.
        SnapshotRecord &recordOf(PyObject *self) { return *reinterpret_cast<SnapshotRecord *>(self); }
        // The view; the wrapper's "no longer accessible" error once it was let go.
        Snapshot &viewOf(PyObject *self) { return recordOf(self).modifyExt(); }

        // The states a snapshot call asks for.
        struct Request
        {
            // A number given without a prefix name; the map below holds those given by name. Both
            // go to getWorkspaceView separately.
            std::optional<std::uint64_t> m_state_num;
            WorkspaceView::StateNums m_state_nums;

            // True when the head state is wanted. takeSnapshot relies on it twice: to admit a
            // frozen snapshot and to decide whether to refresh.
            bool empty() const { return !m_state_num && m_state_nums.empty(); }

            // Adds what one argument asks for; false with a Python error.
            bool read(PyObject *arg)
            {
                // Arguments are told apart by kind, not by position, so (7, {"a": 5}) and ({"a":
                // 5}, 7) ask for the same states. A second plain number is refused even if it
                // equals the first. As bool is a subclass of int, True counts as state 1.
                if (PyLong_Check(arg)) {
                    if (m_state_num) {
                        typeError("Duplicate state_num argument");
                        return false;
                    }
                    const std::optional<std::uint64_t> state = stateOf(arg);
                    m_state_num = state;
                    return state.has_value();
                }
                if (!PyDict_Check(arg)) {
                    // None and every other kind ask for nothing
                    return true;
                }
                // PyDict_Next needs a position that starts at 0 and lends out key and value as
                // borrowed references. The dict must not be changed during the walk, and the loop
                // body only reads it.
                Py_ssize_t position = 0;
                PyObject *key = nullptr;
                PyObject *value = nullptr;
                while (PyDict_Next(arg, &position, &key, &value)) {
                    if (!PyUnicode_Check(key) || !PyLong_Check(value)) {
                        typeError("Invalid argument type");
                        return false;
                    }
                    const char *name = PyUnicode_AsUTF8(key);
                    const std::optional<std::uint64_t> state = stateOf(value);
                    // Either conversion has set its own Python error when it fails, so none is
                    // added here.
                    if (!name || !state) {
                        return false;
                    }
                    // Both arguments may be dicts and are merged into one map. {"a": 3} with {"a":
                    // 3} passes, since emplace finds an equal entry; {"a": 3} with {"a": 4} is a
                    // conflict.
                    const auto [at, added] = m_state_nums.emplace(name, *state);
                    if (!added && at->second != *state) {
                        PyErr_Format(PyExc_TypeError, "Conflicting state numbers requested for the same prefix: %s",
                                     name);
                        return false;
                    }
                }
                return true;
            }

            static std::optional<std::uint64_t> stateOf(PyObject *number)
            {
                const unsigned long long state = PyLong_AsUnsignedLongLong(number);
                // The error marker equals 2^64 - 1, which is also a valid result, so only
                // PyErr_Occurred tells them apart. A negative number or one of 2^64 and above sets
                // OverflowError and gives nullopt.
                if (state == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                    return std::nullopt;
                }
                return state;
            }
        };

        std::shared_ptr<Snapshot> takeSnapshot(const Request &request, bool frozen)
        {
            Workspace &workspace = PyToolkit::m_py_workspace.getWorkspace();
            if (frozen) {
                // A frozen view exists for the head alone, so numbers are refused, not ignored.
                if (!request.empty()) {
                    THROWF(InputException) << "Frozen snapshot can only be taken for the head state (i.e. no state "
                                              "numbers can be requested)";
                }
                return workspace.getFrozenWorkspaceHeadView();
            }
            // Without numbers the caller wants the newest state, so the workspace is refreshed
            // before the view is taken. Requested numbers name fixed states and need no refresh.
            if (request.empty()) {
                workspace.refresh(true);
            }
            return workspace.getWorkspaceView(request.m_state_num, request.m_state_nums);
        }

        PyObject *fetch(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            return runLocked([=]() -> shared_py_object {
                PyObject *identifier = nullptr;
                PyObject *expected_type = nullptr;
                const char *prefix = nullptr;
                // The "s" format does not accept None, so prefix=None is an error here; leaving
                // the argument out keeps the pointer null.
                if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Os", const_cast<char **>(FETCH_KW), &identifier,
                                                 &expected_type, &prefix)) {
                    typeError("Invalid arguments");
                    return {};
                }
                if (!tryOrderFetchArgs(identifier, expected_type)) {
                    return {};
                }
                return tryFetchFrom(viewOf(self), identifier, expected_type, prefix);
            });
        }

        PyObject *exists(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            PyObject *identifier = nullptr;
            PyObject *expected_type = nullptr;
            const char *prefix = nullptr;
            // Parsing sets its own Python error and touches no view, so it is done before the API
            // lock is taken.
            if (!tryParseFetchArgs(args, kwargs, identifier, expected_type, prefix, FETCH_KW)) {
                return nullptr;
            }
            return runLocked([=] {
                return PyBool_fromBool(tryExistsIn(viewOf(self), identifier, expected_type, prefix));
            });
        }

        PyObject *find(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            const char *prefix_name = nullptr;
            // The only keyword that is read; others are passed over. PyDict_GetItemString gives a
            // borrowed reference, and kwargs itself is null when the call has no keywords.
            if (PyObject *prefix = kwargs ? PyDict_GetItemString(kwargs, "prefix") : nullptr) {
                prefix_name = parseStringLikeArgument(prefix, "find", "prefix");
                if (!prefix_name) {
                    return nullptr;
                }
            }
            // the query holds the Snapshot object, and so its view
            return runLocked([=] {
                // The positional arguments are the query terms. The item pointer leads straight
                // into the argument tuple, so it is valid only while this call runs.
                return findIn(viewOf(self), PySequence_Fast_ITEMS(args),
                              static_cast<std::size_t>(PyTuple_GET_SIZE(args)), self, prefix_name, false, false);
            });
        }

        PyObject *getStateNum(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            return runLocked([=] {
                // The fixture is looked up in this snapshot's view, so the number is the one the
                // view sees and not necessarily that of the head.
                const swine_ptr<Fixture> fixture = getPrefixFromArgs(viewOf(self), args, kwargs, "prefix");
                return PyLong_FromUnsignedLongLong(fixture->getPrefix().getStateNum(false));
            });
        }

        // the count first, then the body under the API lock, in the snapshot's view
        PyObject *PyAPI_PySnapshot_deserialize(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            if (count != 1) {
                typeError("deserialize requires exactly 1 argument");
                return nullptr;
            }
            return runLocked([=] { return tryDeserialize(viewOf(self), args[0]); });
        }

        PyObject *close(PyObject *self, PyObject *)
        {
            return runLocked([self]() -> PyObject * {
                Snapshot &snapshot = viewOf(self);
                // closing the workspace would join its threads, which wait for the API lock held here
                if (dynamic_cast<Workspace *>(&snapshot)) {
                    THROWF(InputException) << "Cannot close the head workspace through a snapshot; use close()";
                }
                // Closes the view for every holder, not just this wrapper, which keeps its
                // pointer.
                snapshot.close(false);
                Py_RETURN_NONE;
            });
        }

        // The with statement owns what __enter__ returns, so a new reference is needed. The view
        // is not touched, hence no API lock.
        PyObject *enter(PyObject *self, PyObject *) { return Py_NewRef(self); }

        PyObject *exit(PyObject *self, PyObject *)
        {
            // the view closes with its last holder
            return runLocked([self]() -> PyObject * {
                // Gives up this wrapper's share, after which viewOf raises. The exception
                // arguments are not read, and returning None lets an exception from the with block
                // continue.
                recordOf(self).destroy();
                Py_RETURN_NONE;
            });
        }

        Py_ssize_t length(PyObject *self)
        {
            // Length and membership slots report failure as -1 instead of null, hence the template
            // argument: an exception has to come out as -1 with the Python error set.
            return runLocked<-1>([self] { return static_cast<Py_ssize_t>(viewOf(self).size()); });
        }

        int contains(PyObject *self, PyObject *key)
        {
            // Asking for a key that is not a str raises TypeError instead of answering False, so a
            // mistaken type does not pass as a missing prefix.
            if (!PyUnicode_Check(key)) {
                typeError("Prefix name must be a string");
                return -1;
            }
            const char *name = PyUnicode_AsUTF8(key);
            if (!name) {
                return -1;
            }
            return runLocked<-1>([self, name] { return viewOf(self).hasFixture(PrefixName(name)) ? 1 : 0; });
        }

        // The functions have different signatures, and the interpreter calls each one as its METH_
        // flags say. The flags in the table must therefore match the real parameters: three for
        // VK, the array and count for METH_FASTCALL. Going through void (*)() is the usual way to
        // avoid the compiler's warning about mismatched function types.
        template <typename F> PyCFunction method(F *f)
        {
            return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
        }

        constexpr int VK = METH_VARARGS | METH_KEYWORDS;

        PyMethodDef snapshot_methods[] = {
            {"exists", method(exists), VK,
             "Check if a specific UUID points to a valid halvek object instance or if singleton of a given type "
             "exists"},
            {"fetch", method(fetch), VK, "Fetch halvek object instance by its ID or type (in case of a singleton)"},
            {"find", method(find), VK, ""},
            {"deserialize", method(PyAPI_PySnapshot_deserialize), METH_FASTCALL,
             "Deserialize from bytes within the snapshot's context"},
            {"close", method(close), METH_NOARGS, "Close halvek snapshot"},
            {"get_state_num", method(getStateNum), VK, "Get state number of the snapshot"},
            {"__enter__", method(enter), METH_NOARGS, "Enter halvek snapshot context"},
            {"__exit__", method(exit), METH_VARARGS, "Exit halvek snapshot's context"},
            {nullptr, nullptr, 0, nullptr},
        };
    }

    // Matches the exact type only; an instance of a subclass would give false.
    bool PySnapshot_Check(PyObject *object) noexcept { return Py_IS_TYPE(object, &PySnapshotObjectType); }

    shared_py_object makeSnapshot(std::shared_ptr<Snapshot> snapshot)
    {
        shared_py_object object = allocateStatic(PySnapshotObjectType);
        // The wrapper becomes one more owner of the view, which lives at least as long as the
        // wrapper holds it.
        recordOf(object.get()).m_ext = std::move(snapshot);
        return object;
    }

    PyObject *PyAPI_getSnapshot(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return runLocked([args, kwargs]() -> shared_py_object {
            static const char *const keywords[] = {"state_num", "prefix_state_nums", "frozen", nullptr};
            PyObject *first = nullptr;
            PyObject *second = nullptr;
            int frozen = 0;
            // The "p" format takes any object and stores its truth value as 0 or 1, so frozen need
            // not be a bool.
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOp", const_cast<char **>(keywords), &first, &second,
                                             &frozen)) {
                typeError("Invalid arguments");
                return {};
            }
            Request request;
            for (PyObject *arg : {first, second}) {
                // An argument left out is null and is skipped. A false result means the Python
                // error is set, and no view has been taken by then.
                if (arg && !request.read(arg)) {
                    return {};
                }
            }
            return makeSnapshot(takeSnapshot(request, frozen != 0));
        });
    }

    PyObject *PyAPI_getSnapshotOf(PyObject *, PyObject *const *args, Py_ssize_t count)
    {
        return runLocked([args, count]() -> shared_py_object {
            if (count != 1) {
                typeError("get_snapshot_of requires exactly 1 argument");
                return {};
            }
            if (!PyAnyMemo_Check(args[0])) {
                typeError("Invalid argument type (must be a memo object)");
                // The view comes from the object's own fixture, so an object fetched through a
                // snapshot leads back to that snapshot, not to the head. Each call makes a new
                // wrapper, and the wrappers share one view.
                return {};
            }
            // a view being destroyed can no longer be shared: std::bad_weak_ptr
            return makeSnapshot(getFixtureOf(args[0])->getWorkspace().shared_from_this());
        });
    }

    void setSnapshotSlots(PyTypeObject &type) noexcept
    {
        // Static because the type keeps a pointer to it for as long as it exists; zero
        // initialization leaves the other sequence slots empty.
        static PySequenceMethods sequence{};
        sequence.sq_length = length;
        sequence.sq_contains = contains;
        // Instances must have room for the whole record, including the shared pointer that
        // makeSnapshot assigns.
        type.tp_basicsize = sizeof(SnapshotRecord);
        type.tp_dealloc = deallocWrapper<SnapshotRecord, true>;
        type.tp_as_sequence = &sequence;
        type.tp_methods = snapshot_methods;
    }

}
