#include <bindings/python/types/PyEmbeddedCollections.hpp>

#include <string>

#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/types/EmbeddedView.hpp>
#include <object_model/object/o_tuple_item.hpp>

namespace hvk::python
{

    using object_model::o_tuple_item;

    namespace
    {
        template <typename RecordT> const auto &refOf(PyObject *self) { return reinterpret_cast<RecordT *>(self)->ext(); }

        // A stored item's repr appended to the text; false with the Python error of a failed one.
        class ItemPrinter
        {
        public:
            template <typename RefT>
            explicit ItemPrinter(const RefT &ref) : m_fixture(refreshedFixture(ref)), m_root(ref.rootObject())
            {
            }

            bool append(std::string &text, const o_tuple_item &item) const
            {
                const shared_py_object value = PyToolkit::unloadEmbeddedInstance(m_fixture, m_root, item);
                const shared_py_object repr(PyObject_Repr(value.get()));
                Py_ssize_t size = 0;
                const char *bytes = repr ? PyUnicode_AsUTF8AndSize(repr.get(), &size) : nullptr;
                if (!bytes) {
                    return false;
                }
                text.append(bytes, static_cast<std::size_t>(size));
                return true;
            }

        private:
            swine_ptr<Fixture> m_fixture;
            PyObject *m_root;
        };

        shared_py_object textOf(const std::string &text)
        {
            return shared_py_object(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        }

        // The items' reprs between open and close; one, text of an only item after its repr.
        template <typename RecordT>
        shared_py_object printItems(PyObject *self, const char *open, const char *close, const char *one = "")
        {
            const auto &ref = refOf<RecordT>(self);
            const ItemPrinter printer(ref);
            std::string text = open;
            std::size_t count = 0;
            for (const o_tuple_item &item : ref.layout()) {
                if (count++ > 0) {
                    text += ", ";
                }
                if (!printer.append(text, item)) {
                    return {};
                }
            }
            text += count == 1 ? one : "";
            return textOf(text + close);
        }

        PyObject *PyAPI_EmbeddedTuple_str(PyObject *self)
        {
            return runLocked([self] { return printItems<EmbeddedTupleRecord>(self, "(", ")", ","); });
        }

        PyObject *PyAPI_EmbeddedSet_str(PyObject *self)
        {
            return runLocked([self] {
                return refOf<EmbeddedSetRecord>(self).layout().empty() ? textOf("set()")
                                                                       : printItems<EmbeddedSetRecord>(self, "{", "}");
            });
        }

        PyObject *PyAPI_EmbeddedDict_str(PyObject *self)
        {
            return runLocked([self]() -> shared_py_object {
                const EmbeddedDictRef &ref = refOf<EmbeddedDictRecord>(self);
                const ItemPrinter printer(ref);
                std::string text = "{";
                for (const object_model::o_dict_pair &pair : ref.layout()) {
                    if (text.size() > 1) {
                        text += ", ";
                    }
                    if (!printer.append(text, pair.key())) {
                        return {};
                    }
                    text += ": ";
                    if (!printer.append(text, pair.value())) {
                        return {};
                    }
                }
                return textOf(text + "}");
            });
        }

        template <typename RecordT>
        PyTypeObject viewType(const char *name, const char *doc, reprfunc repr)
        {
            return makeEmbeddedViewType(name, doc, sizeof(RecordT), deallocWrapper<RecordT, true>, repr,
                                        traverseRoot<RecordT>);
        }
    }

    PyTypeObject EmbeddedTupleType = viewType<EmbeddedTupleRecord>(
        "halvek.EmbeddedTuple", "halvek embedded immutable tuple view", PyAPI_EmbeddedTuple_str);
    PyTypeObject EmbeddedSetType =
        viewType<EmbeddedSetRecord>("halvek.EmbeddedSet", "halvek embedded immutable set view", PyAPI_EmbeddedSet_str);
    PyTypeObject EmbeddedDictType = viewType<EmbeddedDictRecord>(
        "halvek.EmbeddedDict", "halvek embedded immutable dict view", PyAPI_EmbeddedDict_str);

    shared_py_object makeEmbeddedTuple(PyObject *root, const object_model::o_tuple<false> &layout)
    {
        return newEmbeddedView<EmbeddedTupleRecord>(&EmbeddedTupleType, root, layout);
    }

    shared_py_object makeEmbeddedSet(PyObject *root, const object_model::o_set &layout)
    {
        return newEmbeddedView<EmbeddedSetRecord>(&EmbeddedSetType, root, layout);
    }

    shared_py_object makeEmbeddedDict(PyObject *root, const object_model::o_dict &layout)
    {
        return newEmbeddedView<EmbeddedDictRecord>(&EmbeddedDictType, root, layout);
    }

}
