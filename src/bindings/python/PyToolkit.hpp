// GIL_Lock and PyToolkit: the interpreter services the core calls: its global lock, whether
// it is still usable, the process-wide API mutex, typed reads of configuration dictionaries
// and the memo decoration of a type. PyToolkit has only static members; its functions are
// callable from any thread (the decoration reads with the global lock held).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <core/utils/SafeRMutex.hpp>

namespace hvk::python
{

    // Holds the interpreter's global lock for its lifetime, taken re-entrantly, so a thread
    // that already holds it may make another. Destroyed on the thread that made it, nested
    // ones in reverse order of making.
    // Requires: the interpreter is initialised.
    class GIL_Lock
    {
    public:
        GIL_Lock() noexcept;
        ~GIL_Lock();
        GIL_Lock(const GIL_Lock &) = delete;
        GIL_Lock &operator=(const GIL_Lock &) = delete;

    private:
        PyGILState_STATE m_state;
    };

    // Lets the interpreter's global lock go for its lifetime and takes it back at the end, so
    // that other Python threads run while the caller waits outside Python.
    // Requires: the calling thread holds the global lock; destroyed on that thread.
    class WithGIL_Unlocked
    {
    public:
        WithGIL_Unlocked() noexcept : m_state(PyEval_SaveThread()) {}
        ~WithGIL_Unlocked() { PyEval_RestoreThread(m_state); }
        WithGIL_Unlocked(const WithGIL_Unlocked &) = delete;
        WithGIL_Unlocked &operator=(const WithGIL_Unlocked &) = delete;

    private:
        PyThreadState *const m_state;
    };

    class PyTypeManager;
    class PyWorkspace;

    class PyToolkit
    {
    public:
        // The global lock taken, or empty when the interpreter is not initialised.
        static std::unique_ptr<GIL_Lock> ensureLocked();
        // True while the interpreter is initialised and not finalising.
        static bool isValid() noexcept;

        // The value of a dictionary's entry: none when the key is absent (or the dictionary is
        // null); InputException "Invalid type of: " + key + ". Integer expected but got: " + the
        // value's type name (". Boolean expected" for bool, ". String expected" for string) for
        // a value of another type, and "Invalid value of: " + key + ". Integer out of range" for
        // an integer the type cannot hold. Each takes the global lock for its calls.
        // Requires: a dict or null; the interpreter is initialised.
        static std::optional<long> getLong(PyObject *dict, const std::string &key);
        static std::optional<unsigned long long> getUnsignedLongLong(PyObject *dict, const std::string &key);
        static std::optional<unsigned int> getUnsignedInt(PyObject *dict, const std::string &key);
        static std::optional<bool> getBool(PyObject *dict, const std::string &key);
        static std::optional<std::string> getString(PyObject *dict, const std::string &key);
        static bool hasKey(PyObject *dict, const std::string &key);

        // Every module call and the workspace threads hold it while they reach a fixture.
        static SafeRMutex m_api_mutex;
        // The holder of the process's workspace.
        static PyWorkspace m_py_workspace;

        // Holds of the API mutex. lockApi takes it as it is, for threads that do not hold the
        // global lock. lockPyApi is the hold of an entry point: empty for a nested entry (the
        // calling thread holds the mutex already; the outer entry releases it), else taken at
        // once when it is free, else waited for with the global lock let go (when the calling
        // thread holds it), so that a holder waiting for the global lock cannot deadlock with
        // the caller; while another thread owns open atomic sections it waits for their end
        // (unless the interpreter is finalising).
        using SafeRLock = std::unique_lock<SafeRMutex>;
        static SafeRLock lockApi();
        static SafeRLock lockPyApi()
        {
            if (m_api_mutex.heldByThisThread()) {
                return {};
            }
            // Uncontended, the mutex is had without handing the global lock over and back.
            SafeRLock lock(m_api_mutex, std::try_to_lock);
            if (!lock) {
                waitForApi(lock);
            }
            waitForAtomicOwner(lock);
            return lock;
        }

        // True when the object has more than n Python references; the language cache asks with
        // n = 1, its own. Requires: the global lock.
        static bool hasAnyLangRefs(PyObject *object, Py_ssize_t n) noexcept { return Py_REFCNT(object) > n; }

        // Python equality, the first object the left operand. InputException "Comparison
        // failed" when the comparison raises (the Python error cleared). Requires: the global
        // lock.
        static bool compare(PyObject *lhs, PyObject *rhs);

        // The memo decoration of a type. Until memo types exist, a memo type is a class whose
        // own __dict__ (not a base's) holds the dict "__hvk_memo__", with the optional keys
        // "type_id" (str), "prefix" (str), "init_vars" (list of str), "flags" (int, the flag
        // word), "singleton" (bool) and "file" (str, the file the type was declared in).
        // A wrong type of value raises as getString, getUnsignedInt and getBool do.
        // Requires: the global lock.
        static bool isAnyMemoType(PyTypeObject *type);
        // The type's tp_name, as used in messages and name variants.
        static std::string getTypeName(PyTypeObject *type);
        // The type's __module__; for "__main__", a memo type's file name without folders and
        // extension (none without a file), none for other types; none without the attribute.
        static std::optional<std::string> tryGetModuleName(PyTypeObject *type);
        // The type id and the static prefix name, null when none; valid while the decoration
        // holds them.
        static const char *getMemoTypeID(PyTypeObject *type);
        static const char *getPrefixName(PyTypeObject *type);
        // The UUID of the prefix a memo type belongs to: its static prefix, opened read-only when
        // not open, else the workspace's current prefix. Requires: a workspace is held.
        static std::uint64_t getFixtureUUID(PyTypeObject *type);
        static std::vector<std::string> getInitVars(PyTypeObject *type);
        // The flag word: bit 0 no default tags, 1 no cache, 2 immutable, 3 protect fields,
        // 4 intern, 5 access control, the others carried as they are; 0 for other types.
        static std::uint32_t getMemoFlags(PyTypeObject *type);
        static bool isSingleton(PyTypeObject *type);
        static bool isNoDefaultTags(PyTypeObject *type) { return getMemoFlags(type) & 1u; }
        static bool isImmutable(PyTypeObject *type) { return getMemoFlags(type) & 4u; }
        static bool isProtectFields(PyTypeObject *type) { return getMemoFlags(type) & 8u; }
        static bool isIntern(PyTypeObject *type) { return getMemoFlags(type) & 16u; }
        static bool isAccessControl(PyTypeObject *type) { return getMemoFlags(type) & 32u; }
        // The type's direct base when that is a memo type (borrowed), else null.
        static PyTypeObject *getBaseMemoType(PyTypeObject *type);

        // The process's one type registry, made on first use (thread-safe) and destroyed at
        // exit. Requires: the global lock.
        static PyTypeManager &getTypeManager();

    private:
        // Waits for the mutex that another thread holds, with the global lock let go meanwhile
        // when the calling thread holds it. Requires: the lock is of the API mutex, not held.
        static void waitForApi(SafeRLock &lock);
        // While another thread owns the open atomic sections and the interpreter is usable,
        // lets the mutex go, waits for their end and takes the mutex again.
        // Requires: the lock holds the API mutex.
        static void waitForAtomicOwner(SafeRLock &lock);
    };

    // Raise and lower the count of a memo object's references that the store itself holds (the
    // language cache's, for one). No effect on other objects; every object is plain until the
    // memo types exist.
    inline void incExtRef(PyObject *) noexcept {}
    inline void decExtRef(PyObject *) noexcept {}

}
