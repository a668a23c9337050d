/*
 * Turns an operand into an iterator and an item into the unsigned hash a set files or finds it
 * under.
 */
#include <bindings/python/collections/PySetFamily.hpp>

#include <bindings/python/PyHash.hpp>

namespace hvk::python
{

    namespace
    {
        // A -1 without a pending error counts as a valid hash, so no older error may be pending on
        // entry.
        bool hashFailed(std::int64_t hash) { return hash == -1 && PyErr_Occurred(); }
    }

    shared_py_object iterateOperand(PyObject *operand)
    {
        shared_py_object iterator(PyObject_GetIter(operand));
        if (!iterator) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, c_not_iterable);
        }
        return iterator;
    }

    bool storageHash(const swine_ptr<Fixture> &fixture, PyObject *item, std::uint64_t &hash)
    {
        const std::int64_t stable = getPyHash(fixture, item);
        // Written even on failure, so the result must be tested first; a valid -1 becomes 2^64 -
        // 1.
        hash = static_cast<std::uint64_t>(stable);
        return !hashFailed(stable);
    }

    bool lookupHash(const swine_ptr<Fixture> &fixture, PyObject *item, std::uint64_t &hash, shared_py_object &key)
    {
        auto found = getPyHashIfExists(fixture, item);
        // Either way out leaves hash and key untouched.
        if (!found || hashFailed(found->first)) {
            return false;
        }
        hash = static_cast<std::uint64_t>(found->first);
        key = std::move(found->second);
        return true;
    }

}
