/*
 * Turns an object graph into plain Python values by recursion through tryLoad, which puts the
 * object on the load path, sorts it by type and hands it to a helper for its kind. loadItems,
 * loadMapping and tryLoadDictMembers call tryLoad again for their nested values with the same
 * kwargs and path. Python code can run in the middle of a load, through __load__, an iterator or
 * items(), so the helpers keep owned references and walk copies of mappings. A failed Python call
 * comes back as an empty shared_py_object with the error set, while a kind without a plain form
 * throws InputException.
 */
#include <bindings/python/ObjectLoad.hpp>

#include <bindings/python/Memo.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/TypeId.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/collections/PyDict.hpp>
#include <bindings/python/collections/PyList.hpp>
#include <bindings/python/collections/PySet.hpp>
#include <bindings/python/collections/PyTuple.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/enum/EnumValue.hpp>

namespace hvk::python
{

    namespace
    {
        using bindings::TypeId;

        // The loaded items in iteration order, as a list or a tuple.
        shared_py_object loadItems(PyObject *object, PyObject *kwargs, LoadPath &path, bool as_tuple)
        {
            // The list is the growing buffer for both results, since an iterator need not tell its
            // length. When it cannot be made the iterator stays null too, so one test covers both
            // failures.
            shared_py_object items(PyList_New(0));
            shared_py_object iterator(items ? PyObject_GetIter(object) : nullptr);
            if (!iterator) {
                return {};
            }
            // The item owns its reference during the nested load, so the address tryLoad puts on
            // the path cannot be freed and reused by another object meanwhile.
            while (shared_py_object item{PyIter_Next(iterator.get())}) {
                const shared_py_object loaded = tryLoad(item.get(), kwargs, nullptr, path, false);
                if (!loaded || PyList_Append(items.get(), loaded.get()) < 0) {
                    return {};
                }
            }
            // PyIter_Next returns null at the end and on an error alike; only the error indicator
            // tells a complete walk from a broken one.
            if (PyErr_Occurred()) {
                return {};
            }
            return as_tuple ? shared_py_object(PyList_AsTuple(items.get())) : items;
        }

        // Each loaded key to its loaded value; the items are taken first, so that a __load__
        // that changes the mapping cannot pull entries away under the walk.
        shared_py_object loadMapping(PyObject *object, PyObject *kwargs, LoadPath &path)
        {
            // Keys are loaded as well as values: a key whose loaded form is a list fails in
            // PyDict_SetItem as unhashable, and of two keys with equal loaded forms the later
            // value stays.
            shared_py_object result(PyDict_New());
            shared_py_object items(result ? PyMapping_Items(object) : nullptr);
            if (!items) {
                return {};
            }
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
                PyObject *item = PyList_GET_ITEM(items.get(), i);
                // For a mapping that is not a dict the entries come from its own items() method,
                // so each must be proved a pair before the unchecked PyTuple_GET_ITEM reads.
                if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
                    PyErr_SetString(PyExc_TypeError, "items() must give (key, value) pairs");
                    return {};
                }
                const shared_py_object key = tryLoad(PyTuple_GET_ITEM(item, 0), kwargs, nullptr, path, false);
                // The value is loaded only when the key was, so an empty value stands for either
                // failure in the test below.
                const shared_py_object value =
                    key ? tryLoad(PyTuple_GET_ITEM(item, 1), kwargs, nullptr, path, false) : shared_py_object();
                if (!value || PyDict_SetItem(result.get(), key.get(), value.get()) < 0) {
                    return {};
                }
            }
            return result;
        }

        // Only the memo kinds take exclude and load_all; the other kinds have no member names to
        // leave out.
        shared_py_object loadKind(PyObject *object, TypeId type_id, PyObject *kwargs, PyObject *exclude,
                                  LoadPath &path, bool load_all)
        {
            switch (type_id) {
            case TypeId::LIST: return tryLoadPyList(object, kwargs, path);
            case TypeId::HVK_LIST: return tryLoadList(object, kwargs, path);
            case TypeId::SET:
            case TypeId::HVK_SET: return tryLoadSet(object, kwargs, path);
            case TypeId::TUPLE: return tryLoadPyTuple(object, kwargs, path);
            case TypeId::HVK_TUPLE: return tryLoadTuple(object, kwargs, path);
            case TypeId::DICT: return loadMapping(object, kwargs, path);
            case TypeId::HVK_DICT: return tryLoadDict(object, kwargs, path);
            case TypeId::HVK_ENUM_VALUE: {
                const std::string &name = PyToolkit::extractEnumValue(object).getName();
                return shared_py_object(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
            }
            case TypeId::MEMO_OBJECT: return tryLoadMemo<MemoRecord>(object, kwargs, exclude, path, load_all);
            case TypeId::MEMO_IMMUTABLE_OBJECT:
                // Embedded memo objects share this type id with those that have their own record,
                // so they must be told apart before the record type is chosen.
                if (PyToolkit::isEmbeddedMemoObject(object)) {
                    return tryLoadEmbeddedMemo(object, kwargs, exclude, path, load_all);
                }
                return tryLoadMemo<MemoImmutableRecord>(object, kwargs, exclude, path, load_all);
            default: THROWF_COLD(InputException, "__load__ not implemented for type: ", Py_TYPE(object)->tp_name);
            }
        }
    }

    shared_py_object tryLoad(PyObject *object, PyObject *kwargs, PyObject *exclude, LoadPath &path, bool load_all)
    {
        // The guard lives until this call returns, so it covers all nested loads. For a list a
        // that contains itself, the nested call finds a on the path and fails; in [b, b] the first
        // b is off the path before the second starts.
        const LoadGuard guard(path, object);
        if (!guard.isNew()) {
            PyErr_SetString(PyExc_RecursionError, "Recursive loading detected");
            return {};
        }
        PyTypeObject *type = Py_TYPE(object);
        // The embedded types are compared exactly and settled before the type manager is asked.
        if (type == &EmbeddedTupleType) {
            return loadItems(object, kwargs, path, true);
        }
        if (type == &EmbeddedSetType) {
            return loadItems(object, kwargs, path, false);
        }
        if (type == &EmbeddedDictType) {
            return loadMapping(object, kwargs, path);
        }
        const PyTypeManager &types = PyToolkit::getTypeManager();
        const auto [found, type_id] = types.tryGetTypeId(object);
        if (!found || type_id == TypeId::NULL_OBJECT) {
            shared_py_object loaded;
            if (!load_all && tryLoadMethod(object, kwargs, exclude, path, loaded)) {
                return loaded;
            }
            return shared_py_object::fromBorrowed(object);
        }
        if (types.isSimplePyTypeId(type_id)) {
            return shared_py_object::fromBorrowed(object);
        }
        return loadKind(object, type_id, kwargs, exclude, path, load_all);
    }

    bool tryLoadMethod(PyObject *object, PyObject *kwargs, PyObject *exclude, LoadPath &path, shared_py_object &loaded)
    {
        const shared_py_object method(PyObject_GetAttrString(object, "__load__"));
        if (!method) {
            // An error other than AttributeError, such as one raised inside a property, has to
            // reach Python. Returning true with loaded still empty makes the caller return null
            // with that error set.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return true;
            }
            PyErr_Clear();
            return false;
        }
        if (!PyCallable_Check(method.get())) {
            return false;
        }
        loaded = executeLoadFunction(method.get(), kwargs, exclude, path);
        return true;
    }

    shared_py_object executeLoadFunction(PyObject *method, PyObject *kwargs, PyObject *exclude, LoadPath &path)
    {
        // An empty sequence is refused as well, since the test looks at the kind of exclude and
        // not at its length.
        if (exclude && exclude != Py_None && PySequence_Check(exclude)) {
            PyErr_SetString(PyExc_AttributeError, "Cannot exclude values when __load__ is implemented");
            return {};
        }
        shared_py_object result;
        if (kwargs) {
            const shared_py_object accepted = getKwargsForMethod(method, kwargs);
            const shared_py_object no_args(accepted ? PyTuple_New(0) : nullptr);
            if (!no_args) {
                return {};
            }
            result = shared_py_object(PyObject_Call(method, no_args.get(), accepted.get()));
        } else {
            result = shared_py_object(PyObject_CallNoArgs(method));
        }
        if (!result) {
            return {};
        }
        // When tryLoad led here its guard still holds the object, so a __load__ that returns its
        // own object ends in RecursionError and not in endless recursion.
        return tryLoad(result.get(), kwargs, nullptr, path, false);
    }

    shared_py_object getKwargsForMethod(PyObject *callable, PyObject *kwargs)
    {
        // With kwargs {"depth": 2, "lang": "en"} and a bound __load__(self, depth), the signature
        // lists only depth and the result is {"depth": 2}. Without this selection the call would
        // fail on the unexpected lang.
        const shared_py_object inspect(PyImport_ImportModule("inspect"));
        const shared_py_object signature(inspect ? PyObject_CallMethod(inspect.get(), "signature", "O", callable)
                                                 : nullptr);
        if (!signature) {
            return {};
        }
        const shared_py_object parameters(PyObject_GetAttrString(signature.get(), "parameters"));
        if (!parameters) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "Failed to get parameters");
            return {};
        }
        const shared_py_object names(PyObject_GetIter(parameters.get()));
        if (!names) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "Failed to get iterator");
            return {};
        }
        shared_py_object accepted(PyDict_New());
        if (!accepted) {
            return {};
        }
        while (const shared_py_object name{PyIter_Next(names.get())}) {
            // The value is borrowed, and null means either a missing key or a failed lookup, which
            // PyErr_Occurred separates. A missing name is left out, so the parameter's default
            // applies.
            PyObject *value = PyDict_GetItemWithError(kwargs, name.get());
            if (value ? PyDict_SetItem(accepted.get(), name.get(), value) < 0 : PyErr_Occurred() != nullptr) {
                return {};
            }
        }
        return PyErr_Occurred() ? shared_py_object() : accepted;
    }

    bool shouldSkipLoadMember(PyObject *exclude, PyObject *name, bool &error)
    {
        if (!exclude || exclude == Py_None) {
            return false;
        }
        // A failed test gives -1, which sets error and also returns true, so callers must look at
        // error before they treat the member as skipped.
        const int found = PySequence_Contains(exclude, name);
        error = found < 0;
        return found != 0;
    }

    shared_py_object tryLoadDictMembers(PyObject *dict, PyObject *kwargs, PyObject *exclude, LoadPath &path)
    {
        shared_py_object result(PyDict_New());
        shared_py_object items(result ? PyDict_Items(dict) : nullptr);
        if (!items) {
            return {};
        }
        // The list from PyDict_Items keeps keys and values alive even if a nested __load__ changes
        // the dict. Keys go into the result as they are; only values are loaded.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject *key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
            bool error = false;
            if (shouldSkipLoadMember(exclude, key, error)) {
                if (error) {
                    return {};
                }
                continue;
            }
            const shared_py_object value =
                tryLoad(PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1), kwargs, nullptr, path, false);
            if (!value || PyDict_SetItem(result.get(), key, value.get()) < 0) {
                return {};
            }
        }
        return result;
    }

    shared_py_object tryLoadEmbeddedMemo(PyObject *object, PyObject *kwargs, PyObject *exclude, LoadPath &path,
                                         bool skip_load_method)
    {
        shared_py_object loaded;
        // An exclude sequence together with a callable __load__ fails inside tryLoadMethod;
        // exclude reaches the members only when no such method is used.
        if (!skip_load_method && tryLoadMethod(object, kwargs, exclude, path, loaded)) {
            return loaded;
        }
        const shared_py_object dict(PyObject_GetAttrString(object, "__dict__"));
        if (!dict) {
            return {};
        }
        if (!PyDict_Check(dict.get())) {
            PyErr_SetString(PyExc_TypeError, "Embedded memo __dict__ did not return a dict");
            return {};
        }
        return tryLoadDictMembers(dict.get(), kwargs, exclude, path);
    }

}
