/*
 * Defines the table of functions that the Python module exports, together with the entries that
 * need more than a plain forward. An entry checks its arguments, then runs its body through
 * runLocked, which holds the API lock. Entries that may write wrap this in runSafe with an
 * AtomicMutationApiScope made first, so the scope is entered before the lock and left after it.
 * Bodies give back a new reference, or null with a Python error set. The flags in the table must
 * agree with the C++ parameters of each entry, because the function casts hide any mismatch from
 * the compiler.
 */
#include <bindings/python/PyAPI.hpp>

#include <bindings/python/AtomicMutationApiScope.hpp>
#include <bindings/python/ClassInfo.hpp>
#include <bindings/python/Memo.hpp>
#include <bindings/python/MemoType.hpp>
#include <bindings/python/ObjectFetch.hpp>
#include <bindings/python/ObjectInspection.hpp>
#include <bindings/python/ObjectLoad.hpp>
#include <bindings/python/PyAccessAPI.hpp>
#include <bindings/python/PyContexts.hpp>
#include <bindings/python/PyCopyPrefix.hpp>
#include <bindings/python/PyHash.hpp>
#include <bindings/python/PyObjectTagManager.hpp>
#include <bindings/python/PyQueryAPI.hpp>
#include <bindings/python/PyTagsAPI.hpp>
#include <bindings/python/PyReadOnlyContext.hpp>
#include <bindings/python/PyReflectionAPI.hpp>
#include <bindings/python/PySerialize.hpp>
#include <bindings/python/PySnapshot.hpp>
#include <bindings/python/PySplitAPI.hpp>
#include <bindings/python/PyStatsAPI.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/PyWeakProxy.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/PyWorkspaceAPI.hpp>
#include <bindings/python/TypeDispatch.hpp>
#include <bindings/python/collections/PyByteArray.hpp>
#include <bindings/python/collections/PyDict.hpp>
#include <bindings/python/collections/PyIndex.hpp>
#include <bindings/python/collections/PyList.hpp>
#include <bindings/python/collections/PySet.hpp>
#include <bindings/python/collections/PyTuple.hpp>
#include <bindings/python/collections/PyWeakSet.hpp>
#include <bindings/python/iter/PyJoinIterable.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/types/PyEnum.hpp>
#include <bindings/python/types/PyTag.hpp>

namespace hvk::python
{

    namespace
    {
        using bindings::TypeId;

        // How an entry takes its arguments: a parse format with its keywords (positional only
        // when none), or a count of fast-call arguments.
        struct Signature
        {
            // The name goes into the standard count message built by checkCount.
            const char *m_name;
            // Null for the fast-call entries, which get a plain array of arguments and have no
            // tuple for the parser to read.
            const char *m_format = nullptr;
            const char *const *m_keywords = nullptr;
            // The two limits are inclusive and matter only to entries that call checkCount. The
            // defaults accept any count, which suits entries whose format string already fixes the
            // number of arguments.
            Py_ssize_t m_min_args = 0;
            Py_ssize_t m_max_args = PY_SSIZE_T_MAX;
            // the TypeError for a wrong count; null for the standard one
            const char *m_count_error = nullptr;
        };

        // Returns null so that an entry can set the error and leave in one statement. An error
        // already set, such as the parser's more detailed one, is replaced by this text.
        PyObject *invalidArgument(const char *text = "Invalid argument type")
        {
            PyErr_SetString(PyExc_TypeError, text);
            return nullptr;
        }

        // Drops the found flag of the lookup, so callers should compare the result with the ids
        // they accept and not take it as proof that the type is registered.
        TypeId typeIdOf(PyObject *object)
        {
            return PyToolkit::getTypeManager().tryGetTypeId(object).second;
        }

        bool isMutableMemo(PyObject *object) { return typeIdOf(object) == TypeId::MEMO_OBJECT; }

        // Looks up the type itself and not an instance of it. The cast is unchecked, so callers
        // must have passed PyType_Check first.
        bool isMemoType(PyObject *type)
        {
            const auto [found, id] = PyToolkit::getTypeManager().tryGetTypeId(reinterpret_cast<PyTypeObject *>(type));
            return found && (id == TypeId::MEMO_OBJECT || id == TypeId::MEMO_IMMUTABLE_OBJECT);
        }

        // Covers mutable and immutable memo objects. Entries that can work on only one of the two
        // must test further.
        bool isMemo(PyObject *object)
        {
            const TypeId id = typeIdOf(object);
            return id == TypeId::MEMO_OBJECT || id == TypeId::MEMO_IMMUTABLE_OBJECT;
        }

        // Must run before args is indexed, because a fast-call array has no terminator. For
        // getattr_as the limits are 3 and 3, so two arguments fail the first comparison and set
        // its own message.
        bool checkCount(const Signature &signature, Py_ssize_t count)
        {
            if (count >= signature.m_min_args && count <= signature.m_max_args) {
                return true;
            }
            if (signature.m_count_error) {
                PyErr_SetString(PyExc_TypeError, signature.m_count_error);
            } else {
                PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd were given",
                             signature.m_name, signature.m_min_args, signature.m_max_args, count);
            }
            return false;
        }

        // Returns an empty str and not None, so Python callers can treat the result as text.
        PyObject *buildFlags(PyObject *, PyObject *)
        {
            // no build flags are defined
            return runLocked([] { return PyUnicode_FromString(""); });
        }

        // The step through void (*)() is the usual way to cast between unrelated function types
        // without a compiler warning. It also removes all type checking: an entry listed with the
        // wrong flags compiles and is then called with the wrong arguments.
        template <typename F> PyCFunction function(F *f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

        // For entries of the form (self, args tuple, kwargs dict); kwargs is null when the call
        // has no keywords.
        constexpr int VK = METH_VARARGS | METH_KEYWORDS;
        // For entries that take an argument array, its count and a tuple of keyword names, where
        // the keyword values follow the positional ones in the array.
        constexpr int FK = METH_FASTCALL | METH_KEYWORDS;

        // keyword lists
        constexpr const char *RENAME_KW[] = {"class_obj", "from_name", "to_name", nullptr};
        // The parser finds the end of the list by the null entry, and the number of names before
        // it must match the format: three for "OO|O".
        constexpr const char *COMPARE_KW[] = {"first", "second", "tags", nullptr};

        // the signatures the entries below check their arguments against
        constexpr Signature S_DELETE{.m_name = "delete", .m_format = "O"};
        constexpr Signature S_GET_TYPE_INFO{.m_name = "get_type_info", .m_format = "O"};
        // The positional form fills the fields in order: name, format, keywords, smallest count,
        // largest count, count error. The two nulls mark a fast-call entry that does not use the
        // parser.
        constexpr Signature S_UUID{"uuid", nullptr, nullptr, 1, 1, "Invalid number of arguments"};
        constexpr Signature S_DESCRIBE{.m_name = "describe", .m_format = "O"};
        // The text after the colon is the function name that the parser puts in its messages. It
        // matters here because renameField lets the parser's error through unchanged.
        constexpr Signature S_RENAME_FIELD{"rename_field", "Oss:rename_field", RENAME_KW};
        constexpr Signature S_IS_SINGLETON{"is_singleton", "O"};
        constexpr Signature S_GETREFCOUNT{.m_name = "getrefcount", .m_format = "O"};
        constexpr Signature S_GET_ATTRIBUTES{"get_attributes", "O"};
        constexpr Signature S_GETATTR_AS{"getattr_as", nullptr, nullptr, 3, 3, "getattr_as requires exactly 3 arguments"};
        // These constants with static storage can also be template arguments, which is how
        // oneObject receives this one and S_GET_TYPE.
        constexpr Signature S_GET_ADDRESS{"get_address", nullptr, nullptr, 1, 1, "getAddress requires exactly 1 argument"};
        constexpr Signature S_GET_TYPE{"get_type", nullptr, nullptr, 1, 1, "getType requires exactly 1 argument"};
        constexpr Signature S_LOAD{"load", "O"};
        constexpr Signature S_LOAD_ALL{"load_all", "O"};
        constexpr Signature S_HASH{"hash", nullptr, nullptr, 1, 1, "hash requires exactly 1 argument"};
        constexpr Signature S_MATERIALIZED{"materialized", nullptr, nullptr, 1, 1,
                                           "materialized requires exactly 1 argument"};
        constexpr Signature S_WEAK_PROXY{"weak_proxy", nullptr, nullptr, 1, 1, "weakProxy requires exactly 1 argument"};
        constexpr Signature S_EXPIRED{"expired", nullptr, nullptr, 1, 1, "weakProxy requires exactly 1 argument"};
        constexpr Signature S_COMPARE{.m_name = "_compare", .m_format = "OO|O", .m_keywords = COMPARE_KW};


        // Entries that check more than their arguments' format before their bodies.

        // A call that writes a memo object not written yet (a mutating call) runs in body, else
        // under the API lock alone.
        template <typename Body> PyObject *writingIfPending(PyObject *object, Body &&body)
        {
            // This decides between the two paths before the API lock is taken. An object already
            // written needs no mutation scope, so the call does not enter one just to read.
            if (PyToolkit::isMaterialized(object)) {
                return runLocked(body);
            }
            // The scope is constructed before runLocked takes the API lock and destroyed after the
            // lock is released. Swapping the two would make this thread wait for another thread's
            // atomic section while it holds the lock.
            return runSafe([&body] {
                const AtomicMutationApiScope scope;
                return runLocked(body);
            });
        }

        // L form: the API lock before the count
        PyObject *uuid(PyObject *, PyObject *const *args, Py_ssize_t count)
        {
            // The count is tested again inside the body so that its error is raised under the
            // lock. With no arguments, checkCount fails for 0 against 1 and args[0] is not read.
            const auto body = [args, count] {
                return checkCount(S_UUID, count) ? tryGetUUID(args[0]) : shared_py_object();
            };
            // writingIfPending reads args[0] at once, so it may be used only when the count is
            // known to be 1.
            return count == 1 ? writingIfPending(args[0], body) : runLocked(body);
        }

        PyObject *getAttributes(PyObject *, PyObject *args)
        {
            return runLocked([args]() -> PyObject * {
                PyObject *type = nullptr;
                // The order of the tests matters: type is set only after a successful parse, and
                // isMemoType casts it, so PyType_Check has to come between them.
                if (!PyArg_ParseTuple(args, S_GET_ATTRIBUTES.m_format, &type) || !PyType_Check(type) ||
                    !isMemoType(type)) {
                    return invalidArgument();
                }
                // release hands the reference over to the caller, because this lambda returns a
                // raw pointer.
                return tryGetAttributes(reinterpret_cast<PyTypeObject *>(type)).release();
            });
        }

        PyObject *getAttrAs(PyObject *, PyObject *const *args, Py_ssize_t count)
        {
            return runLocked([args, count]() -> PyObject * {
                if (!checkCount(S_GETATTR_AS, count)) {
                    return nullptr;
                }
                // the type matters to memo objects alone
                if (!isMemo(args[0])) {
                    // This is an ordinary attribute read, so the third argument may be anything
                    // when the first is not a memo object.
                    return PyObject_GetAttr(args[0], args[1]);
                }
                if (!PyType_Check(args[2])) {
                    return invalidArgument();
                }
                // isMemo has already limited the object to the two memo kinds, so failing the
                // check for MemoRecord is enough to choose the immutable record.
                return (PyMemo_Check<MemoRecord>(args[0]) ? tryGetAttrAs<MemoRecord>(args[0], args[1], args[2])
                                                          : tryGetAttrAs<MemoImmutableRecord>(args[0], args[1], args[2]))
                    .release();
            });
        }

        PyObject *compare(PyObject *, PyObject *args, PyObject *kwargs)
        {
            PyObject *first = nullptr;
            PyObject *second = nullptr;
            PyObject *tags = nullptr;
            // The alternatives are evaluated from left to right, so the memo tests see first and
            // second only after the parser has set them. Two immutable memo objects are refused
            // with the same TypeError.
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, S_COMPARE.m_format, const_cast<char **>(COMPARE_KW), &first,
                                             &second, &tags) ||
                !isMutableMemo(first) || !isMutableMemo(second)) {
                return invalidArgument();
            }
            // it reads stored members, which the refresh thread may drop: under the API lock
            return runLocked([first, second] { return tryCompareMemo(first, second); });
        }

        PyObject *materialized(PyObject *, PyObject *const *args, Py_ssize_t count)
        {
            if (!checkCount(S_MATERIALIZED, count)) {
                return nullptr;
            }
            // Values of other kinds have nothing pending, so they come back unchanged. The check
            // also keeps getMaterializedMemoObject to memo objects.
            if (!isMemo(args[0])) {
                // The argument is only borrowed and the caller of an entry takes over the result,
                // so a new reference is needed.
                return Py_NewRef(args[0]);
            }
            return writingIfPending(args[0], [args] { return getMaterializedMemoObject(args[0]); });
        }

        PyObject *weakProxy(PyObject *, PyObject *const *args, Py_ssize_t count)
        {
            if (!checkCount(S_WEAK_PROXY, count)) {
                return nullptr;
            }
            // A target that is still pending takes the path with the mutation scope; one already
            // written needs the API lock only.
            return writingIfPending(args[0], [args] { return tryWeakProxy(args[0]); });
        }

        PyObject *expired(PyObject *, PyObject *const *args, Py_ssize_t count)
        {
            if (!checkCount(S_EXPIRED, count)) {
                return nullptr;
            }
            // The test needs the lock but no mutation scope.
            return runLocked([args] { return tryExpired(args[0]); });
        }

        PyObject *assign(PyObject *, PyObject *args, PyObject *kwargs)
        {
            // A null kwargs is valid: it means a call without keywords, and tryAssign then sets
            // nothing.
            if (kwargs && !PyDict_Check(kwargs)) {
                return invalidArgument();
            }
            // The whole positional tuple is the list of targets, so assign(a, b, x=1) sets x on a
            // and then on b. A call without targets changes nothing.
            return runLocked([args, kwargs] { return tryAssign(args, kwargs); });
        }

        // a mutating call: the mutation scope before the API lock
        PyObject *touch(PyObject *, PyObject *const *args, Py_ssize_t count)
        {
            // All arguments are checked before the first one is touched, so touch(a, 5) fails
            // without marking a. A call with no arguments passes the loop and marks nothing.
            for (Py_ssize_t i = 0; i < count; ++i) {
                if (!isMemo(args[i])) {
                    return invalidArgument();
                }
            }
            // The scope encloses the whole walk, so all objects of one call are marked within a
            // single mutation scope and under one hold of the lock.
            return runSafe([args, count] {
                const AtomicMutationApiScope scope;
                return runLocked([args, count] { return tryTouch(args, count); });
            });
        }

        PyObject *renameField(PyObject *, PyObject *args, PyObject *kwargs)
        {
            PyObject *type = nullptr;
            const char *from_name = nullptr;
            const char *to_name = nullptr;
            // The two names point into str objects held by args or kwargs, which outlive the call,
            // so the lambdas below can capture the bare pointers.
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, S_RENAME_FIELD.m_format, const_cast<char **>(RENAME_KW),
                                             &type, &from_name, &to_name)) {
                return nullptr;
            }
            // The format code O accepts any object, and the body casts this one to PyTypeObject
            // without a check of its own, so this test has to come first.
            if (!PyType_Check(type)) {
                return invalidArgument("First argument must be a type");
            }
            return runSafe([type, from_name, to_name] {
                const AtomicMutationApiScope scope;
                return runLocked([type, from_name, to_name] {
                    return tryRenameField(reinterpret_cast<PyTypeObject *>(type), from_name, to_name);
                });
            });
        }

        PyObject *getTypeInfo(PyObject *, PyObject *args)
        {
            PyObject *type = nullptr;
            // The parser only makes sure that there is one argument. What kind of object it may be
            // is decided in tryGetMemoTypeInfo.
            if (!PyArg_ParseTuple(args, S_GET_TYPE_INFO.m_format, &type)) {
                return invalidArgument();
            }
            return runLocked([type] { return tryGetMemoTypeInfo(type); });
        }

        PyObject *getRefCount(PyObject *, PyObject *args)
        {
            PyObject *object = nullptr;
            if (!PyArg_ParseTuple(args, S_GETREFCOUNT.m_format, &object)) {
                return invalidArgument();
            }
            // The body may flush queued tags to get a true count, so the call can write although
            // it only reports a number. It takes the fixture's lock for that itself.
            return runLocked([object] { return tryGetRefCount(object); });
        }

        // one object, under the API lock: get_address and get_type
        template <const Signature &S, shared_py_object (*Body)(PyObject *)>
        PyObject *oneObject(PyObject *, PyObject *const *args, Py_ssize_t count)
        {
            // Each instantiation is a separate function with the plain fast-call parameters that
            // the method table needs, since a table entry has no room for a signature or a body.
            if (!checkCount(S, count)) {
                return nullptr;
            }
            // The count was checked above against limits of 1 and 1, so args[0] exists.
            return runLocked([args] { return Body(args[0]); });
        }

        // load and load_all (LoadAll: no exclude sequence, the top object's __load__ skipped)
        template <bool LoadAll> PyObject *load(PyObject *, PyObject *args, PyObject *kwargs)
        {
            PyObject *object = nullptr;
            // Only the positional tuple is parsed, so the object cannot be passed by keyword. The
            // keywords are left whole, because they are meant for the __load__ methods met along
            // the graph.
            if (!PyArg_ParseTuple(args, (LoadAll ? S_LOAD_ALL : S_LOAD).m_format, &object)) {
                return nullptr;
            }
            // Makes sure that every keyword is a str, with the parser's usual TypeError, before
            // kwargs is used for lookups and calls.
            if (kwargs && !PyArg_ValidateKeywordArguments(kwargs)) {
                return nullptr;
            }
            // The reference is borrowed from kwargs, which the caller keeps alive through the
            // load. For load_all the entry is not looked up, so exclude has no special meaning
            // there.
            PyObject *exclude = !LoadAll && kwargs ? PyDict_GetItemString(kwargs, "exclude") : nullptr;
            if (exclude) {
                // A str is a sequence too, but a membership test on it matches substrings:
                // exclude="name" would also drop a member called "am". A set is refused because it
                // has no access by index.
                if (!PySequence_Check(exclude) || PyUnicode_Check(exclude)) {
                    return invalidArgument("Invalid argument type. Exclude shoud be a sequence");
                }
                if (!isMemo(object)) {
                    return invalidArgument("Exclude is only supported for memo objects");
                }
            }
            // Each call starts with its own empty path, so cycle detection never sees objects of
            // another load, not even one that a __load__ method starts.
            return runLocked([&] {
                LoadPath path;
                return tryLoad(object, kwargs, exclude, path, LoadAll);
            });
        }

        // a mutating call: inside another thread's atomic section it waits for the section's end
        PyObject *del(PyObject *, PyObject *args)
        {
            PyObject *object = nullptr;
            if (!PyArg_ParseTuple(args, S_DELETE.m_format, &object)) {
                return invalidArgument();
            }
            return runSafe([object]() -> PyObject * {
                const AtomicMutationApiScope scope;
                return runLocked([object]() -> PyObject * {
                    // The kind is looked up inside the scope and under the lock, together with the
                    // drop that depends on it, so nothing can change between the two.
                    const TypeId id = PyToolkit::getTypeManager().getTypeId(object);
                    // a delete that changes nothing must not pass for one that did
                    if (id != TypeId::MEMO_OBJECT) {
                        PyErr_Format(PyExc_TypeError, "delete() supports mutable memo objects only, not %s",
                                     Py_TYPE(object)->tp_name);
                        return nullptr;
                    }
                    // Only a mutable memo object gets this far, so the id passed on is always
                    // MEMO_OBJECT.
                    dropInstance(id, object);
                    Py_RETURN_NONE;
                });
            });
        }

        PyObject *describe(PyObject *, PyObject *args)
        {
            // The lambda returns shared_py_object to match the describe helpers. The null from
            // invalidArgument is therefore dropped and an empty object returned in its place, with
            // the error already set.
            return runLocked([args]() -> shared_py_object {
                PyObject *object = nullptr;
                if (!PyArg_ParseTuple(args, S_DESCRIBE.m_format, &object)) {
                    invalidArgument();
                    return {};
                }
                if (PyMemo_Check<MemoRecord>(object)) {
                    return MemoObject_DescribeObject<MemoRecord>(object);
                }
                // The record type is a template argument, so each memo kind needs its own check
                // and its own call.
                if (PyMemo_Check<MemoImmutableRecord>(object)) {
                    return MemoObject_DescribeObject<MemoImmutableRecord>(object);
                }
                invalidArgument();
                return {};
            });
        }

        PyObject *isMemoCheck(PyObject *, PyObject *const *args, Py_ssize_t count)
        {
            if (count != 1) {
                return invalidArgument("is_memo requires 1 argument");
            }
            // Runs without the API lock, unlike most entries here, so tryPyMemoCheck must not come
            // to depend on stored data.
            return PyBool_FromLong(tryPyMemoCheck(args[0]));
        }

        PyObject *getSchema(PyObject *, PyObject *const *args, Py_ssize_t count)
        {
            if (count != 1) {
                return invalidArgument("get_schema requires exactly 1 argument");
            }
            // Guards the cast below. Whether the type is a memo type is not tested here.
            if (!PyType_Check(args[0])) {
                return invalidArgument("get_schema: type expected");
            }
            return runLocked([args] { return tryGetSchema(reinterpret_cast<PyTypeObject *>(args[0])); });
        }

        PyObject *hash(PyObject *, PyObject *const *args, Py_ssize_t count)
        {
            if (!checkCount(S_HASH, count)) {
                return nullptr;
            }
            PyObject *object = args[0];
            // a lookup first: only the hash of a memo type without a class in the prefix writes
            // (it creates the class), as a mutating call
            PyObject *known = runLocked([object]() -> PyObject * {
                // The current fixture is fetched under the lock, so the lookup works on the prefix
                // that is current at this moment.
                Workspace &workspace = PyToolkit::m_py_workspace.getWorkspace();
                const auto hash = getPyHashIfExists(workspace.getCurrentFixture(), object);
                // Three outcomes leave this lambda: a number, null with an error, and null without
                // one. The last means that no hash exists yet.
                return hash ? PyLong_FromLongLong(hash->first) : nullptr;
            });
            // A failed lookup must end here. Going on would run the writing path with a Python
            // error already set.
            if (known || PyErr_Occurred()) {
                return known;
            }
            // The lock was released after the lookup, so tryHash works the hash out afresh and
            // takes nothing from the first pass.
            return runSafe([object] {
                const AtomicMutationApiScope scope;
                return runLocked([object] { return tryHash(object); });
            });
        }

        PyObject *isSingleton(PyObject *, PyObject *args)
        {
            return runLocked([args]() -> PyObject * {
                PyObject *object = nullptr;
                // The parser's own TypeError is kept here, while a wrong kind of object gets the
                // general message from the default case below.
                if (!PyArg_ParseTuple(args, S_IS_SINGLETON.m_format, &object)) {
                    return nullptr;
                }
                // Only a mutable memo object can be a singleton in this test. An immutable one
                // answers False without a look at its class, and other values are an error and not
                // False.
                switch (typeIdOf(object)) {
                    case TypeId::MEMO_OBJECT: return TryPyAPI_isSingleton(object).release();
                    case TypeId::MEMO_IMMUTABLE_OBJECT: Py_RETURN_FALSE;
                    default: return invalidArgument();
                }
            });
        }

        // Python keeps pointers into this table for as long as the functions exist, so it must
        // have static storage and must not be moved. Each row gives the name, the entry, the
        // calling convention and the help text, which may be null. METH_VARARGS entries take
        // (self, args), VK adds kwargs, and METH_FASTCALL entries take an array and a count. The
        // row of nulls marks the end and has to stay last.
        PyMethodDef halvek_methods[] = {
            {"_init", function(PyAPI_init), VK, "Initialize halvek workspace at a specific root path"},
            {"open", function(PyAPI_open), VK, "Open or create a prefix for read or read/write"},
            {"close", function(PyAPI_close), METH_VARARGS, nullptr},
            {"drop", function(PyAPI_drop), METH_VARARGS, "Drop prefix (if exists)"},
            {"commit", function(PyAPI_commit), METH_VARARGS, "Commit data to disk / persistent storage"},
            {"fetch", function(PyAPI_fetch), VK,
             "Retrieve halvek object instance by its UUID or type (in case of a singleton)"},
            {"exists", function(PyAPI_exists), VK,
             "Check if a specific UUID points to a valid halvek object instance or if singleton of a given type "
             "exists"},
            {"_check_interned", function(PyAPI_checkInterned), METH_VARARGS,
             "Check if a UUID is present in an intern ContentIndex"},
            {"delete", function(del), METH_VARARGS,
             "Delete halvek object and the corresponding Python instance"},
            {"get_type_info", function(getTypeInfo), METH_VARARGS, "Get halvek type information"},
            {"uuid", function(uuid), METH_FASTCALL, "Get unique object ID"},
            {"clear_cache", function(PyAPI_clearCache), METH_NOARGS, "Clear halvek cache"},
            {"list", function(PyAPI_makeList), METH_FASTCALL, "Create a new halvek list instance"},
            {"index", function(PyAPI_makeIndex), METH_FASTCALL, "Create a new halvek index instance"},
            {"tuple", function(PyAPI_makeTuple), METH_FASTCALL, "Create a new halvek tuple instance"},
            {"set", function(PyAPI_makeSet), METH_FASTCALL, "Create a new halvek set instance"},
            {"weak_set", function(PyAPI_makeWeakSet), METH_FASTCALL, "Create a new halvek weak set instance"},
            {"dict", function(PyAPI_makeDict), VK, "Create a new halvek dict instance"},
            {"bytearray", function(PyAPI_makeByteArray), METH_FASTCALL, "Create a new halvek bytearray instance"},
            {"tags", function(makeObjectTagManager), FK, nullptr},
            {"find", function(PyAPI_find), VK, "Find memo instances by tags with optional filtering"},
            {"predicate", function(PyAPI_predicate), VK,
             "Build a non-iterable predicate query for composing filters"},
            {"join", function(PyAPI_join), VK, "Join memo collections by common tags with optional filtering"},
            {"refresh", function(PyAPI_refresh), METH_VARARGS, nullptr},
            {"get_state_num", function(PyAPI_getStateNum), VK, nullptr},
            {"get_prefix_stats", function(PyAPI_getPrefixStats), VK, "Retrieve prefix specific statistics"},
            {"get_type_stats", function(PyAPI_getTypeStats), VK, "Retrieve memo type statistics"},
            {"snapshot", function(PyAPI_getSnapshot), VK, "Get snapshot of halvek state"},
            {"get_snapshot_of", function(PyAPI_getSnapshotOf), METH_FASTCALL,
             "Get snapshot associated with a specific object"},
            {"begin_atomic", function(PyAPI_beginAtomic), METH_FASTCALL,
             "Opens a new atomic operation's context"},
            {"begin_async_atomic", function(PyAPI_beginAsyncAtomic), METH_FASTCALL,
             "Opens a new async atomic operation's context"},
            {"_in_async_task", function(PyAPI_inAsyncTask), METH_FASTCALL,
             "Returns whether the current execution is an asyncio task"},
            {"begin_locked", function(PyAPI_beginLocked), METH_FASTCALL, "Enter a new locked section"},
            {"begin_read_only", function(PyAPI_beginReadOnly), METH_FASTCALL,
             "Enter a new read-only section"},
            {"_in_read_only", function(PyAPI_inReadOnly), METH_FASTCALL,
             "Returns whether the current execution is in a read-only section"},
            {"describe", function(describe), METH_VARARGS, "Get halvek object's description"},
            {"rename_field", function(renameField), VK, "Get snapshot of halvek state"},
            {"_init_data_masking", function(PyAPI_initDataMasking), VK,
             "Initialize data masking for specific prefixes"},
            {"_init_data_filter", function(PyAPI_initDataFilter), VK,
             "Initialize data filtering for specific prefixes"},
            {"set_field_access", function(PyAPI_setFieldAccess), METH_VARARGS,
             "Set protected field access masks for a memo class"},
            {"get_field_access", function(PyAPI_getFieldAccess), METH_VARARGS,
             "Get protected field access masks for a memo class and account"},
            {"reset_protect_fields", function(PyAPI_resetProtectFields), METH_VARARGS,
             "Clear the persisted protected-fields flag for a memo class"},
            {"is_singleton", function(isSingleton), METH_VARARGS,
             "Check if a specific instance is a halvek singleton"},
            {"getrefcount", function(getRefCount), METH_VARARGS, "Get halvek ref counts"},
            {"no", function(negTagSet), METH_FASTCALL, "Tag negation function"},
            {"build_flags", buildFlags, METH_NOARGS, "Retrieve halvek library build flags"},
            {"serialize", function(PyAPI_serialize), METH_FASTCALL, "Serialize halvek serializable instance"},
            {"deserialize", function(PyAPI_deserialize), METH_FASTCALL,
             "Serialize halvek serializable instance"},
            {"is_enum_value", function(PyAPI_isEnumValue), METH_FASTCALL,
             "Check if parameter represents a halvek enum value"},
            {"split_by", function(PyAPI_splitBy), VK, "Split query iterator by a given criteria"},
            {"filter", function(PyAPI_filter), VK, "Filter with a Python callable"},
            {"set_prefix", function(PyAPI_setPrefix), VK,
             "Allows dynamically specifying object's prefix during initialization"},
            {"get_slab_metrics", PyAPI_getSlabMetrics, METH_NOARGS,
             "Retrieve slab metrics of the current prefix"},
            {"set_cache_size", function(PyAPI_setCacheSize), METH_VARARGS,
             "Update halvek cache size with immediate effect"},
            {"get_cache_stats", PyAPI_getCacheStats, METH_NOARGS,
             "Retrieve halvek cache statistics"},
            {"get_lang_cache_stats", PyAPI_getLangCacheStats, METH_NOARGS,
             "Retrieve halvek language cache statistics"},
            {"get_storage_stats", function(PyAPI_getStorageStats), VK,
             "Retrieve halvek storage utilization statistics for a specific prefix"},
            {"get_attributes", function(getAttributes), METH_VARARGS, "Get attributes of a memo type"},
            {"getattr_as", function(getAttrAs), METH_FASTCALL,
             "Get memo member cast to a user defined type - e.g. MemoBase"},
            {"get_address", function(oneObject<S_GET_ADDRESS, tryGetAddress>), METH_FASTCALL, "Get halvek object's address"},
            {"get_type", function(oneObject<S_GET_TYPE, tryGetType>), METH_FASTCALL,
             "For a given halvek instance, get associated Python type"},
            {"load", function(load<false>), VK,
             "Load the entire instance graph from halvek to memory and return as the closest native Python type"},
            {"load_all", function(load<true>), VK,
             "Load the entire instance graph to memory without calling an overloaded __load__ method of the top "
             "level object"},
            {"hash", function(hash), METH_FASTCALL, "Returns hash of python or hvk object"},
            {"as_tag", function(PyAPI_asTag), METH_FASTCALL, "Returns tag of a @hvk.memo object"},
            {"materialized", function(materialized), METH_FASTCALL,
             "Returns a materialized version of a @hvk.memo object"},
            {"is_memo", function(isMemoCheck), METH_FASTCALL, "Checks if passed object is memo type"},
            {"is_enum", function(PyAPI_isEnum), METH_FASTCALL, "Checks if passed object is a hvk enum value"},
            {"wait", function(PyAPI_wait), VK, "Wait for desired prefix state number"},
            {"find_singleton", function(PyAPI_findSingleton), VK,
             "Try retrieving an existing singleton, possibly from a given prefix"},
            {"weak_proxy", function(weakProxy), METH_FASTCALL, "Construct weak proxy from a hvk object"},
            {"expired", function(expired), METH_FASTCALL, "Check if the weak reference has expired"},
            {"get_config", function(PyAPI_getConfig), METH_NOARGS,
             "Get halvek configuration, as passed to 'init' function"},
            {"assign", function(assign), VK,
             "Assign multiple attributes in a single operation (non-atomic)"},
            {"touch", function(touch), METH_FASTCALL,
             "Mark object to appear as modified in the current transaction (without actually modifying it)"},
            {"get_schema", function(getSchema), METH_FASTCALL, "Get deduced schema of a memo object"},
            {"copy_prefix", function(PyAPI_copyPrefix), VK,
             "Copy entire prefix contents to make a backup or clone"},
            {"_wrap_memo_type", function(PyAPI_wrapPyClass), VK, "Wraps a memo type for use with halvek"},
            {"_get_prefixes", function(PyAPI_getPrefixes), METH_NOARGS,
             "Get the list of prefixes accessible from the current context"},
            {"_get_mutable_prefixes", function(PyAPI_getMutablePrefixes), METH_NOARGS,
             "Get the list of prefixes opened with write access"},
            {"_get_memo_class", function(PyAPI_getMemoClass), METH_FASTCALL,
             "Get memo meta-class information for a given instance"},
            {"_get_memo_classes", function(PyAPI_getMemoClasses), VK,
             "Get the list of memo classes from a specific prefix"},
            {"_get_prefix_of", function(PyAPI_getPrefixOf), METH_VARARGS,
             "Get prefix name of a specific halvek object instance"},
            {"_get_current_prefix", function(PyAPI_getCurrentPrefix), METH_VARARGS,
             "Get current prefix name & UUID as tuple"},
            {"_make_enum", function(PyAPI_makeEnum), VK, "Define new or retrieve existing Enum type"},
            {"_compare", function(compare), VK,
             "Binary-compare (shallow) 2 halvek objects with optional tags' assignments check"},
            {"_async_wait", function(PyAPI_asyncWait), VK, "Get notified about state number being reached"},
            {"_select_mod_candidates", function(PyAPI_selectModCandidates), VK,
             "Filter to return only objects which could potentially be modified within a specific scope"},
            {"_split_by_snapshots", function(PyAPI_splitBySnapshots), METH_FASTCALL,
             "Splits a given query to produce results from the 2 given snapshots (as a tuple)"},
            {nullptr, nullptr, 0, nullptr},
        };
    }

    // Gives out the table itself and not a copy, so the caller must neither free it nor change it.
    PyMethodDef *moduleFunctions() noexcept { return halvek_methods; }

}
