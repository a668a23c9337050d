// PyWrapper, PyWrapperWithDict and PySharedWrapper: the records of Python objects that stand for
// core objects. Python allocates a record zero-filled; makeNew then puts the core object in it,
// and the type's deallocation (deallocWrapper) takes it out again.
// - PyWrapper: the object header, then one T in place. StoredObject marks the wrappers of
//   stored collections, whose T lives at an address of a prefix.
// - PyWrapperWithDict: the header, the instance dictionary pointer (at DICT_OFFSET, where memo
//   types point their instance dictionary offset), then one T in place.
// - PySharedWrapper: the header, then a shared pointer to T, which its owner may empty again;
//   an empty one refuses access.
// Not thread-safe: records are touched only by threads that hold the interpreter's global lock.
// Invariant: a T in place is destroyed exactly once, and only when makeNew made it; a record
// that was never made (its type called directly, or T's constructor threw) holds nothing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include <bindings/python/PyToolkit.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/get_type_name.hpp>

namespace hvk::python
{

    namespace detail
    {
        // A T made on demand in memory that Python zero-filled, so that "not made" is its
        // initial state.
        template <typename T> class InPlace
        {
        public:
            // Requires: not made.
            template <typename... Args> T &make(Args &&...args)
            {
                T *made = ::new (static_cast<void *>(m_bytes)) T(std::forward<Args>(args)...);
                m_made = true;
                return *made;
            }
            // The T that build places in the memory it is given (build answers whether it made
            // one). Requires: not made.
            template <typename Build> bool makeBy(Build &&build)
            {
                m_made = build(static_cast<void *>(m_bytes));
                return m_made;
            }
            void destroy() noexcept
            {
                if (m_made) {
                    m_made = false;
                    get().~T();
                }
            }
            bool made() const noexcept { return m_made; }
            // Requires: made.
            T &get() noexcept { return *std::launder(reinterpret_cast<T *>(m_bytes)); }
            const T &get() const noexcept { return *std::launder(reinterpret_cast<const T *>(m_bytes)); }

        private:
            alignas(T) unsigned char m_bytes[sizeof(T)];
            bool m_made;
        };

        // The accessors of a record that holds its T in place (as m_ext), for the record's type
        // to derive from; being empty, it adds nothing to the record's layout.
        template <typename Record, typename T> struct InPlaceAccess
        {
            // Whether makeNew made the T (and destroy did not take it out again).
            bool hasExt() const noexcept { return static_cast<const Record &>(*this).m_ext.made(); }
            // Requires: made.
            const T &ext() const noexcept { return static_cast<const Record &>(*this).m_ext.get(); }
            T &modifyExt() noexcept { return static_cast<Record &>(*this).m_ext.get(); }
            // Constructs T once, on a fresh record; a throwing constructor leaves it holding
            // nothing.
            template <typename... Args> T &makeNew(Args &&...args)
            {
                return static_cast<Record &>(*this).m_ext.make(std::forward<Args>(args)...);
            }
            // The T a builder places in the record's memory (see InPlace::makeBy).
            template <typename Build> bool makeBy(Build &&build)
            {
                return static_cast<Record &>(*this).m_ext.makeBy(std::forward<Build>(build));
            }
            // For a memo object the instance dictionary is its own to clear.
            void destroy() noexcept { static_cast<Record &>(*this).m_ext.destroy(); }
        };
    }

    template <typename T, bool StoredObject>
    struct PyWrapper : detail::InPlaceAccess<PyWrapper<T, StoredObject>, T>
    {
        PyObject_HEAD
        detail::InPlace<T> m_ext;

        static constexpr bool stored_object = StoredObject;
    };

    template <typename T, bool StoredObject>
    struct PyWrapperWithDict : detail::InPlaceAccess<PyWrapperWithDict<T, StoredObject>, T>
    {
        PyObject_HEAD
        PyObject *m_dict;
        detail::InPlace<T> m_ext;

        static constexpr bool stored_object = StoredObject;
    };

    // Where PyWrapperWithDict keeps the instance dictionary pointer.
    inline constexpr Py_ssize_t DICT_OFFSET = sizeof(PyObject);
    namespace detail
    {
        // The accessors' base takes no room: the records are laid out as declared.
        using CheckedWithDict = PyWrapperWithDict<int, false>;
        using CheckedInPlace = PyWrapper<int, false>;
        static_assert(offsetof(CheckedWithDict, m_dict) == DICT_OFFSET);
        static_assert(offsetof(CheckedInPlace, m_ext) == sizeof(PyObject));
    }

    // The zero-filled pointer of a fresh record is an empty std::shared_ptr.
    template <typename T> struct PySharedWrapper
    {
        PyObject_HEAD
        std::shared_ptr<T> m_ext;

        // InternalException "Instance of type: " + T's name + " is no longer accessible" when empty.
        const T &ext() const
        {
            if (!m_ext) {
                THROWF_COLD(InternalException, "Instance of type: ", object_model::get_type_name<T>(),
                            " is no longer accessible");
            }
            return *m_ext;
        }
        T &modifyExt() { return const_cast<T &>(std::as_const(*this).ext()); }
        // Shares a new T (makeNewAs: a U derived from T); once, on a fresh record.
        template <typename... Args> T &makeNew(Args &&...args) { return makeNewAs<T>(std::forward<Args>(args)...); }
        template <typename U, typename... Args> T &makeNewAs(Args &&...args)
        {
            ::new (static_cast<void *>(&m_ext)) std::shared_ptr<T>(std::make_shared<U>(std::forward<Args>(args)...));
            return *m_ext;
        }
        // Empties the record, as its owner does when the object goes; every access raises after.
        void destroy() noexcept { m_ext.reset(); }
    };

    // The deallocation of a wrapper record, for a type's tp_dealloc. Once the interpreter is no
    // longer valid (finalising or gone) it does nothing at all: neither the core object nor the
    // record is freed. Otherwise the core object goes (under the API lock when WithApiLock: the
    // wrappers of stored objects, iterators and memo objects) and the type's free function frees
    // the record.
    template <typename Wrapper, bool WithApiLock> void deallocWrapper(PyObject *self) noexcept
    {
        if (!PyToolkit::isValid()) {
            return;
        }
        PyToolkit::SafeRLock lock;
        if constexpr (WithApiLock) {
            lock = PyToolkit::lockPyApi();
        }
        if (PyType_IS_GC(Py_TYPE(self))) {
            PyObject_GC_UnTrack(self);
        }
        reinterpret_cast<Wrapper *>(self)->destroy();
        Py_TYPE(self)->tp_free(self);
    }

}
