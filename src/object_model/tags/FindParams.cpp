/*
 * Works out which prefix a find query runs in, then splits its arguments into a leading type and
 * the remaining criteria. Each argument is reduced to a fixture UUID, with 0 meaning that it names
 * no prefix, and nested containers are walked recursively. The UUIDs are folded into one scope,
 * and two different non-zero ones end the query with an InputException. One-shot iterables are
 * first copied into lists, because finding the scope walks the same arguments that the query reads
 * afterwards.
 */
#include <object_model/tags/FindParams.hpp>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/enum/EnumValue.hpp>
#include <object_model/tags/CompositeTagDef.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/TagSet.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/PrefixName.hpp>
#include <workspace/Snapshot.hpp>

namespace hvk::object_model
{

    namespace
    {
        using TypeId = bindings::TypeId;

        [[noreturn]] void inconsistent() { THROWF_COLD(InputException, "Inconsistent prefixes in find query"); }

        // Folds one more UUID into the scope found so far.
        void bind(std::uint64_t &scope, std::uint64_t uuid)
        {
            if (uuid == 0) {
                return;
            }
            // Zero never overrides a scope already found: 0, 7, 0, 7 gives 7, while 7 followed by
            // 9 throws.
            if (scope != 0 && scope != uuid) {
                inconsistent();
            }
            scope = uuid;
        }

        template <typename Items> std::uint64_t uuidOfItems(const Items &items)
        {
            std::uint64_t scope = 0;
            for (const auto &item : items) {
                bind(scope, getFindFixtureUUID(item.get()));
            }
            return scope;
        }

        std::uint64_t uuidOfIterable(PyObject *arg)
        {
            const python::shared_py_object iterator(PyObject_GetIter(arg));
            // An object that refuses iteration counts as naming no prefix; the Python error is
            // cleared so that it doesn't surface in a later, unrelated call.
            if (!iterator) {
                PyErr_Clear();
                return 0;
            }
            std::uint64_t scope = 0;
            while (const python::shared_py_object item = python::PyToolkit::next(iterator.get())) {
                bind(scope, getFindFixtureUUID(item.get()));
            }
            return scope;
        }

        // True for a generator, for instance; a list or tuple passes PySequence_Check and can be
        // walked again, so it is left as it is.
        bool isOneShot(PyObject *arg)
        {
            return !PyUnicode_Check(arg) && !PyType_Check(arg) && Py_TYPE(arg)->tp_iter != nullptr &&
                   !PySequence_Check(arg) && !python::PyToolkit::getTypeManager().tryGetTypeId(arg).first;
        }
    }

    std::uint64_t getFindFixtureUUID(PyObject *arg)
    {
        if (!arg) {
            return 0;
        }
        if (PyType_Check(arg)) {
            auto *type = reinterpret_cast<PyTypeObject *>(arg);
            // A memo type without a prefix name leaves the scope open, as a non-memo type does.
            const bool scoped = python::PyToolkit::isAnyMemoType(type) && python::PyToolkit::getPrefixName(type);
            return scoped ? python::PyToolkit::getFixtureUUID(type) : 0;
        }
        // Must come before the iteration below: a string yields strings, so the recursion would
        // not end.
        if (PyUnicode_Check(arg)) {
            return 0;
        }
        const auto [known, id] = python::PyToolkit::getTypeManager().tryGetTypeId(arg);
        if (known) {
            switch (id) {
            case TypeId::HVK_TAG:
                return 0;
            case TypeId::MEMO_OBJECT:
            case TypeId::MEMO_IMMUTABLE_OBJECT:
                return python::PyToolkit::getFixtureUUID(arg);
            case TypeId::OBJECT_ITERABLE:
                return python::PyToolkit::extractObjectIterable(arg).getFixture()->getUUID();
            case TypeId::HVK_ENUM_VALUE: {
                // The enum value's fixture is held weakly; once it is gone, the value no longer
                // constrains the scope.
                const swine_ptr<Fixture> fixture = python::PyToolkit::extractEnumValue(arg).getFixture().lock();
                return fixture ? fixture->getUUID() : 0;
            }
            case TypeId::HVK_TAG_SET:
                return uuidOfItems(python::PyToolkit::extractTagSet(arg).getArgs());
            case TypeId::HVK_COMPOSITE_TAG:
                return uuidOfItems(python::PyToolkit::extractCompositeTag(arg).getItems());
            default:
                break;
            }
        }
        // The sequence check lets through objects that have no tp_iter but can still be iterated
        // by index.
        if (Py_TYPE(arg)->tp_iter == nullptr && !PySequence_Check(arg)) {
            return 0;
        }
        return uuidOfIterable(arg);
    }

    swine_ptr<Fixture> getFindScope(Snapshot &snapshot, PyObject *const *args, std::size_t count,
                                     const char *prefix_name)
    {
        // An explicit prefix name wins outright: the arguments are not walked, so conflicts among
        // them are not detected here.
        if (prefix_name) {
            return snapshot.getFixture(PrefixName(prefix_name));
        }
        std::uint64_t scope = 0;
        for (std::size_t i = 0; i < count; ++i) {
            bind(scope, getFindFixtureUUID(args[i]));
        }
        return snapshot.getFixture(scope);
    }

    swine_ptr<Fixture> getFindParams(Snapshot &snapshot, PyObject *const *args, std::size_t count,
                                     std::vector<python::shared_py_object> &remaining, std::shared_ptr<Class> &type,
                                     PyTypeObject *&lang_type, bool &no_result, const char *prefix_name)
    {
        // read once: the scope walks the arguments before the query converts them
        std::vector<python::shared_py_object> held;
        // Borrowed pointers, index for index with held, which keeps the objects alive during the
        // call.
        std::vector<PyObject *> read;
        held.reserve(count);
        read.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (isOneShot(args[i])) {
                python::shared_py_object items(PySequence_List(args[i]));
                if (!items) {
                    python::PyToolkit::throwErrorWithPyErrorCheck("Iteration failed: ", "unknown error");
                }
                held.push_back(std::move(items));
            } else {
                held.push_back(python::shared_py_object::fromBorrowed(args[i]));
            }
            read.push_back(held.back().get());
        }
        // Runs before any output is touched, so a scope conflict leaves the caller's variables as
        // they were.
        swine_ptr<Fixture> fixture = getFindScope(snapshot, read.data(), count, prefix_name);
        ClassFactory &factory = getClassFactory(*fixture);
        no_result = false;
        lang_type = nullptr;
        type.reset();
        std::size_t first = 0;
        if (count > 0 && PyType_Check(read[0])) {
            auto *arg_type = reinterpret_cast<PyTypeObject *>(read[0]);
            first = 1;
            // A borrowed pointer: held is dropped on return and the type is not put in remaining,
            // so the caller's own argument must keep it alive.
            lang_type = arg_type;
            if (python::PyToolkit::isAnyMemoType(arg_type) &&
                !python::PyToolkit::getTypeManager().isMemoBase(arg_type)) {
                // Only looks the class up. If this prefix has none for the type, no_result is set,
                // yet the fixture and the other criteria are still returned.
                type = factory.tryGetExistingType(arg_type);
                if (!type) {
                    lang_type = nullptr;
                    no_result = true;
                }
            }
        } else if (count > 0 && python::PyToolkit::getTypeManager().tryGetTypeId(read[0]) ==
                                    std::pair<bool, TypeId>(true, TypeId::HVK_CLASS)) {
            const Class &given = python::PyToolkit::extractConstClass(read[0]);
            // Needed because getFindFixtureUUID has no case for class objects, and an explicit
            // prefix name skips the scope walk altogether.
            if (given.getFixture()->getUUID() != fixture->getUUID()) {
                inconsistent();
            }
            first = 1;
            type = factory.getTypeByAddr(given.getAddress()).m_class;
            // Without a language type, lang_type stays null and type alone identifies the class.
            if (factory.hasLangType(*type)) {
                // the factory holds the type
                lang_type = factory.getLangType(*type).get();
            }
        }
        // Appends without clearing remaining first; one-shot arguments arrive here as their list
        // copies.
        for (std::size_t i = first; i < count; ++i) {
            remaining.push_back(held[i]);
        }
        return fixture;
    }

}
