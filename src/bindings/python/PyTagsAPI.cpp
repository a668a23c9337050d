/*
 * Makes, recognises and frees the TagSet objects behind no(...): the arguments are gathered as
 * owned references and moved into a freshly allocated object marked as negated.
 */
#include <bindings/python/PyTagsAPI.hpp>

#include <vector>

#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk::python
{

    namespace
    {
        shared_py_object try_NegateTagSet(PyObject *const *args, Py_ssize_t count)
        {
            std::vector<shared_py_object> tags;
            tags.reserve(std::size_t(count));
            for (Py_ssize_t i = 0; i < count; ++i) {
                // The arguments are borrowed from the caller, while the set outlives the call, so
                // each needs a reference of its own.
                tags.push_back(shared_py_object::fromBorrowed(args[i]));
            }
            shared_py_object object = allocateStatic(TagSetType);
            // The true marks the set as negated.
            reinterpret_cast<PyTagSet *>(object.get())->makeNew(std::move(tags), true);
            return object;
        }
    }

    bool TagSet_Check(PyObject *object) noexcept { return object && PyObject_TypeCheck(object, &TagSetType); }

    const object_model::TagSet *tagSetOf(PyObject *object) noexcept
    {
        if (!TagSet_Check(object)) {
            return nullptr;
        }
        const auto *record = reinterpret_cast<const PyTagSet *>(object);
        // An object of the right type may still hold no value; it yields null just like a foreign
        // object.
        return record->hasExt() ? &record->ext() : nullptr;
    }

    PyObject *negTagSet(PyObject *, PyObject *const *args, Py_ssize_t count)
    {
        return runLocked([args, count] { return try_NegateTagSet(args, count); });
    }

    void PyTagSet_del(PyObject *self) { deallocWrapper<PyTagSet, false>(self); }

}
