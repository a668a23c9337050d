/*
 * Gives the Python byte array type its behaviour and creates new arrays in the current prefix.
 * Methods that touch the stored array enter through runLocked when they only read, and through
 * runMutating when they change the array or create one. Int arguments are range-checked as bytes
 * before they reach the core, while objects of other types go through to the core or get a
 * TypeError here. Methods borrowed from bytes are described by one constant table, from which both
 * the entry points and their documentation are generated; each call copies the content into a
 * bytes object and runs the method there. The finished slot and method tables are static, because
 * the type object keeps pointers into them.
 */
#include <bindings/python/collections/PyByteArray.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/collections/PyCollection.hpp>
#include <bindings/python/collections/PySequence.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        using ByteArray = PyToolkit::ByteArray;

        // Shared by the checks made for item assignment, append, extend, insert and count, so an
        // int out of range reads the same from each of them.
        constexpr const char *c_byte_range = "byte must be in range(0, 256)";

        // Throws a C++ exception, not a Python error, when the record holds no core or its prefix
        // is closed. For that reason the callers use it inside the function they hand to runLocked
        // or runMutating, never directly in a slot's body.
        const ByteArray &arrayOf(PyObject *object) { return liveCollectionOf<ByteArrayRecord>(object); }

        // The int's value as a byte; ValueError (set) and false outside 0..255. Requires: an int.
        bool toByte(PyObject *object, std::uint8_t &byte)
        {
            // An int too large for long long sets no Python error here: overflow becomes 1 or -1
            // and the value returned is -1. So 2**70 is refused by the same test as 256 or -1, and
            // the caller sees a ValueError, not an OverflowError.
            int overflow = 0;
            const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
            if (overflow != 0 || value < 0 || value > 255) {
                PyErr_SetString(PyExc_ValueError, c_byte_range);
                return false;
            }
            // The range test above makes this cast lossless. Python's bool is a subclass of int,
            // so True arrives here as well and gives the byte 1.
            byte = static_cast<std::uint8_t>(value);
            return true;
        }

        // An int outside 0..255 is refused here (ValueError set, false); any other object is
        // the core's to refuse.
        bool checkByte(PyObject *object)
        {
            std::uint8_t byte;
            // True therefore does not mean that the object is a byte: a str also passes, and the
            // core must still look at it. The converted byte is thrown away because the core's
            // calls take the object itself.
            return !PyLong_Check(object) || toByte(object, byte);
        }

        // A copy of the content as a bytes object.
        shared_py_object asBytes(const ByteArray &array)
        {
            // With a null source Python allocates the buffer without filling it, so it must be
            // written before the object is handed to anyone. A failed allocation gives an empty
            // pointer with MemoryError pending, which callers have to test for.
            shared_py_object bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(array.size())));
            if (bytes) {
                array.copyTo(reinterpret_cast<std::uint8_t *>(PyBytes_AS_STRING(bytes.get())));
            }
            return bytes;
        }

        // A new ByteArray in the current prefix holding the bytes object's content, entered in
        // the prefix's language cache. TypeError "bytearray() argument needs to be bytearray"
        // for another object. Requires: the API lock.
        shared_py_object makeInCurrentPrefix(PyObject *bytes)
        {
            // The pointer is declared before the lock, so the lock is released first and the
            // fixture is still held at that moment. The lock also spans newFilledCollection, which
            // needs it both for caching the new array and for dropping it on failure.
            const swine_ptr<Fixture> fixture = PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture();
            FixtureLock lock(fixture);
            if (!PyBytes_Check(bytes)) {
                PyErr_SetString(PyExc_TypeError, "bytearray() argument needs to be bytearray");
                return {};
            }
            // The constructor already receives the content, so the fill step has nothing to do and
            // simply reports success. The length is passed next to the pointer, which keeps zero
            // bytes inside the content: b'a\x00b' is stored as 3 bytes.
            return newFilledCollection<ByteArray>(
                *fixture, [](ByteArray &) { return true; }, fixture, PyBytes_AS_STRING(bytes),
                static_cast<std::uint64_t>(PyBytes_GET_SIZE(bytes)));
        }

        // Serves both a[i] = v and del a[i]; the interpreter signals the deletion with a null
        // value. Because the type has a length slot, the interpreter adds the length to a negative
        // index first: in an array of 5, a[-1] arrives as 4. Failure is reported as -1, as the
        // slot's int result demands, hence the template argument of runMutating.
        int setItem(PyObject *self, Py_ssize_t index, PyObject *value)
        {
            if (!value) {
                PyErr_SetString(PyExc_TypeError, "ByteArray does not support item deletion");
                return -1;
            }
            // Done before runMutating, so an int out of range is refused without a mutation being
            // started.
            if (!checkByte(value)) {
                return -1;
            }
            return detail::runMutating<-1>([=] {
                mutateSequence<ByteArrayRecord>(self, [=](FixtureLock &lock, ByteArray &array) {
                    array.setItem(lock, static_cast<std::uint64_t>(index), value);
                });
                return 0;
            });
        }

        // METH_FASTCALL hands over a plain array of borrowed arguments and their count, so the
        // number of arguments has to be checked by hand before args[0] is read. The same holds for
        // extend, insert and count.
        PyObject *append(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            if (count != 1) {
                PyErr_SetString(PyExc_TypeError, "append() takes exactly one argument");
                return nullptr;
            }
            if (!checkByte(args[0])) {
                return nullptr;
            }
            return detail::runMutating([=]() -> PyObject * {
                mutateSequence<ByteArrayRecord>(self,
                                                [=](FixtureLock &lock, ByteArray &array) { array.append(lock, args[0]); });
                Py_RETURN_NONE;
            });
        }

        // The items are taken from the iterable first, so that its code runs outside the call
        // (and the array itself, or a generator reading it, is taken as it was); those before the
        // first item refused or the iterable's own error are appended, then that error raised.
        PyObject *extend(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            if (count != 1) {
                PyErr_SetString(PyExc_TypeError, "extend() takes one argument.");
                return nullptr;
            }
            // Whatever error PyObject_GetIter raised is replaced by the TypeError below, even one
            // raised by the object's own __iter__.
            const shared_py_object iterator(PyObject_GetIter(args[0]));
            if (!iterator) {
                PyErr_SetString(PyExc_TypeError, "extend() argument must be iterable.");
                return nullptr;
            }
            std::vector<std::uint8_t> bytes;
            // an item that is no int, for the core to refuse with its own error
            shared_py_object refused;
            // The loop ends in four ways: the iterable is exhausted, it raises, an item is no int,
            // or an int is out of range. PyIter_Next returns null for the first two, and only the
            // pending error tells them apart. The second and the last leave an error pending; a
            // non-int leaves none and is kept in refused.
            while (shared_py_object item{PyIter_Next(iterator.get())}) {
                if (!PyLong_Check(item.get())) {
                    refused = std::move(item);
                    break;
                }
                std::uint8_t byte;
                if (!toByte(item.get(), byte)) {
                    break;
                }
                bytes.push_back(byte);
            }
            // Takes the pending error, if there is one, out of the interpreter, since the append
            // below must not run with an error set. All three pointers are null when nothing was
            // pending. For [1, 2, 300, 4] the loop has collected 1 and 2, and the ValueError for
            // 300 is held here while they are appended.
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            PyObject *result = detail::runMutating([&]() -> PyObject * {
                mutateSequence<ByteArrayRecord>(self, [&](FixtureLock &lock, ByteArray &array) {
                    // The collected bytes go in as one block, then the refused object by itself so
                    // that the core raises its own error for it. With [1, 'x', 4] the block holds
                    // just 1, 'x' follows, and 4 was never taken from the iterable.
                    array.append(lock, bytes.data(), bytes.size());
                    if (refused) {
                        array.append(lock, refused.get());
                    }
                });
                Py_RETURN_NONE;
            });
            // The append worked but the iteration had failed, so None is given up and the saved
            // error raised. PyErr_Restore takes over the three references, which is why this path
            // returns without releasing them.
            if (result && type) {
                Py_DECREF(result);
                PyErr_Restore(type, value, traceback);
                return nullptr;
            }
            // Reached when nothing was saved, or when the mutation failed too. In the second case
            // the mutation's error is the one raised and the saved one is dropped.
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            return result;
        }

        // The index is converted before the byte is checked, so when both are bad the index's
        // error is the one raised. An index too large for long long gives Python's OverflowError.
        PyObject *insert(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            if (count != 2) {
                PyErr_SetString(PyExc_TypeError, "insert() takes exactly two argument");
                return nullptr;
            }
            if (!PyLong_Check(args[0])) {
                PyErr_SetString(PyExc_TypeError, "insert() takes an integer as first argument");
                return nullptr;
            }
            const long long index = PyLong_AsLongLong(args[0]);
            // -1 is both a possible index and the conversion's failure value; only a pending error
            // makes it a failure.
            if ((index == -1 && PyErr_Occurred()) || !checkByte(args[1])) {
                return nullptr;
            }
            return detail::runMutating([=]() -> PyObject * {
                mutateSequence<ByteArrayRecord>(self, [=](FixtureLock &lock, ByteArray &array) {
                    array.insert(lock, static_cast<std::uint64_t>(index), args[1]);
                });
                Py_RETURN_NONE;
            });
        }

        // Accepts a single byte, or a run of bytes given as a bytes object or another ByteArray.
        // Unlike the mutators it checks the arguments inside the locked call, as reading the
        // arrays must happen there anyway. An int outside 0..255 raises ValueError instead of
        // counting as 0.
        PyObject *countOf(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            return runLocked([=]() -> PyObject * {
                if (count != 1) {
                    PyErr_SetString(PyExc_TypeError, "count() takes exactly one argument");
                    return nullptr;
                }
                const ByteArray &array = arrayOf(self);
                PyObject *what = args[0];
                if (PyLong_Check(what)) {
                    std::uint8_t byte;
                    return toByte(what, byte) ? PyLong_FromUnsignedLongLong(array.count(byte)) : nullptr;
                }
                if (PyBytes_Check(what)) {
                    // The length goes along with the pointer, so a pattern containing zero bytes
                    // is counted whole and not cut at the first of them.
                    return PyLong_FromUnsignedLongLong(
                        array.count(PyBytes_AS_STRING(what), static_cast<std::uint64_t>(PyBytes_GET_SIZE(what))));
                }
                if (ByteArrayObject_Check(what)) {
                    // The argument is a stored array in its own right, so it needs the same check
                    // for a live core and an open prefix as self.
                    const ByteArray &other = arrayOf(what);
                    return PyLong_FromUnsignedLongLong(array.count(other, other.size()));
                }
                PyErr_SetString(PyExc_TypeError, "count() takes an integer, bytearray or bytes as argument");
                return nullptr;
            });
        }

        // Equal to another ByteArray of the same bytes; anything else is the interpreter's to
        // compare (a bytes object by identity, so never equal).
        PyObject *compare(PyObject *self, PyObject *other, int op)
        {
            // Orderings such as < are also turned down here. NotImplemented lets the interpreter
            // try the other operand and then raise its usual TypeError. The check on other must
            // come before arrayOf, which casts the object to a ByteArray record without testing
            // its type.
            if ((op != Py_EQ && op != Py_NE) || !ByteArrayObject_Check(other)) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            return runLocked([=] {
                const ByteArray &array = arrayOf(self);
                const bool equal = array == arrayOf(other);
                // Answers both operators with one test. For two different arrays equal is false:
                // under == this compares false with true and gives False, under != it compares
                // false with false and gives True.
                return PyBool_FromLong(equal == (op == Py_EQ));
            });
        }

        // The methods of bytes run on a copy: BYTES gives the bytes result back as a new ByteArray
        // in the current prefix, AS_IS the result as it is.
        enum class Kind
        {
            // Suits only methods whose result is a bytes object, because makeInCurrentPrefix
            // raises TypeError for anything else.
            BYTES,
            // Covers str, bool, int, and also lists and tuples: split and partition return plain
            // bytes objects inside their containers, not ByteArrays.
            AS_IS
        };

        // One row describes one method completely. Sentences not given are null pointers, which is
        // how documentation() finds the end of a shorter list.
        struct Forwarded
        {
            // Used twice: as the name Python code sees on the ByteArray, and as the attribute
            // looked up on the bytes copy. The two can't differ.
            const char *m_name;
            Kind m_kind;
            // the documentation: the sentences joined by runs of m_spaces spaces
            std::array<const char *, 6> m_sentences;
            // Matters only with two or more sentences, so rows with a single one leave it at 0.
            std::size_t m_spaces = 0;
        };

        constexpr const char *FIND_1 =
            "Return the lowest index in the ByteArray where substring sub is found, such that sub is contained within "
            "s[start:end].";
        constexpr const char *FIND_2 = "Optional arguments start and end are interpreted as in slice notation.";
        constexpr const char *FIND_3 = "Return -1 on failure.";
        constexpr const char *RFIND_1 = "Return the highest index in the ByteArray where substring sub is found, such "
                                        "that sub is contained within s[start:end].";
        constexpr const char *RFIND_2 =
            "Optional arguments start and end are interpreted as in slice notation. Return -1 on failure.";

        // A row's position is its identity: it selects the instance of forwarded, the
        // documentation string, and the place in the method table. A new row needs nothing else
        // but a correct Kind and the count in the assertion below.
        constexpr Forwarded FORWARDED[] = {
            {"capitalize", Kind::BYTES, {"Capitalize ByteArray"}},
            {"removeprefix", Kind::BYTES, {"Remove prefix from ByteArray"}},
            {"removesuffix", Kind::BYTES, {"Remove suffix from ByteArray"}},
            {"decode",
             Kind::AS_IS,
             {"Return a string decoded from the ByteArray.",
              "The bytes in the ByteArray are decoded into characters using the given encoding.",
              "Errors are handled according to the errors argument.", "The encoding defaults to 'utf-8'.",
              "The errors argument defaults to 'strict'.", "Returns a string."},
             35},
            {"endswith",
             Kind::AS_IS,
             {"Return True if ByteArray ends with the specified suffix, False otherwise.",
              "With optional start, test beginning at that position.",
              "With optional end, stop comparing at that position.",
              "suffix can also be a tuple of suffixes to look for."},
             37},
            {"find", Kind::AS_IS, {FIND_1, FIND_2, FIND_3}, 33},
            {"index", Kind::AS_IS, {FIND_1, FIND_2, FIND_3}, 34},
            {"join",
             Kind::BYTES,
             {"Return a string which is the concatenation of the strings in the sequence seq.",
              "The separator between elements is the string providing this method.",
              "The sequence seq must be of type list, tuple, or set.",
              "If seq is a list, tuple or set, the elements must be strings.",
              "If the elements are not strings, this method raises a TypeError."},
             32},
            {"partition",
             Kind::AS_IS,
             {"Return a 3-tuple containing the part before the first occurrence of separator, the separator itself, "
              "and the part after it.",
              "If the separator is not found, return a 3-tuple containing the string itself, followed by two empty "
              "strings."},
             39},
            {"replace",
             Kind::BYTES,
             {"Return a copy of the string with all occurrences of substring old replaced by new.",
              "If the optional argument count is given, only the first count occurrences are replaced."},
             36},
            {"rfind", Kind::AS_IS, {RFIND_1, RFIND_2}, 35},
            {"rindex", Kind::AS_IS, {RFIND_1, RFIND_2}, 35},
            {"rpartition",
             Kind::AS_IS,
             {"Return a 3-tuple containing the part before the separator, the separator itself, and the part after it.",
              "If the separator is not found, return a 3-tuple containing two empty strings followed by the string "
              "itself."},
             39},
            {"startswith", Kind::AS_IS, {"Return True if ByteArray starts with str, False otherwise"}},
            {"translate",
             Kind::BYTES,
             {"Return a copy of the string in which each character has been mapped through the given translation "
              "table.",
              "The table must implement lookup/indexing via __getitem__(), for instance a dictionary or list,",
              "mapping Unicode ordinals to Unicode ordinals, strings, or None.",
              "Unmapped characters are left untouched. Characters mapped to None are deleted."},
             38},
            {"center",
             Kind::BYTES,
             {"Return a centered string of length width. Padding is done using the specified fill character (default "
              "is a space)."}},
            {"ljust",
             Kind::BYTES,
             {"Return a left-justified string of length width. Padding is done using the specified fill character "
              "(default is a space)."}},
            {"lstrip", Kind::BYTES, {"Return a copy of the string with leading whitespace removed."}},
            {"rjust",
             Kind::BYTES,
             {"Return a right-justified string of length width. Padding is done using the specified fill character "
              "(default is a space)."}},
            {"rstrip", Kind::BYTES, {"Return a copy of the string with trailing whitespace removed."}},
            {"split", Kind::AS_IS, {"Return a list of the words in the string, using sep as the delimiter string."}},
            {"strip", Kind::BYTES, {"Return a copy of the string with leading and trailing whitespace removed."}},
            {"expandtabs",
             Kind::BYTES,
             {"Return a copy where all ASCII tab characters are replaced by one or more ASCII spaces"}},
            {"isalnum",
             Kind::AS_IS,
             {"Return True if all characters in the string are alphanumeric and there is at least one character, "
              "False otherwise."}},
            {"isalpha",
             Kind::AS_IS,
             {"Return True if all characters in the string are alphabetic and there is at least one character, False "
              "otherwise."}},
            {"isascii", Kind::AS_IS, {"Return True if all characters in the string are ASCII, False otherwise."}},
            {"isdigit",
             Kind::AS_IS,
             {"Return True if all characters in the string are digits and there is at least one character, False "
              "otherwise."}},
            {"islower",
             Kind::AS_IS,
             {"Return True if all cased characters in the string are lowercase and there is at least one cased "
              "character, False otherwise."}},
            {"isspace",
             Kind::AS_IS,
             {"Return True if there are only whitespace characters in the string and there is at least one "
              "character, False otherwise."}},
            {"istitle",
             Kind::AS_IS,
             {"Return True if the string is a titlecased string and there is at least one character, for example "
              "uppercase characters may only follow uncased characters and lowercase characters only cased ones. "
              "Return False otherwise."}},
            {"isupper",
             Kind::AS_IS,
             {"Return True if all cased characters in the string are uppercase and there is at least one cased "
              "character, False otherwise."}},
            {"lower", Kind::BYTES, {"Return a copy of the string converted to lowercase."}},
            {"splitlines",
             Kind::AS_IS,
             {"Return a list of the lines in the string, breaking at line boundaries."}},
            {"swapcase",
             Kind::BYTES,
             {"Return a copy of the string with uppercase characters converted to lowercase and vice versa."}},
            {"title", Kind::BYTES, {"Return a version of the string where each word is titlecased."}},
            {"upper", Kind::BYTES, {"Return a copy of the string converted to uppercase."}},
            {"zfill",
             Kind::BYTES,
             {"Return a copy of the string left filled with ASCII '0' digits to make a string of length width."}},
        };
        constexpr std::size_t FORWARDED_COUNT = std::size(FORWARDED);
        // Stops the build when a row is added or lost unnoticed.
        static_assert(FORWARDED_COUNT == 37);

        // The method of the bytes copy called with the arguments as received. Requires: the API lock.
        shared_py_object callOnCopy(PyObject *self, const char *name, PyObject *args, PyObject *kwargs)
        {
            // The copy lives until the call has returned. Changes made to the stored array
            // afterwards do not show in the result.
            const shared_py_object bytes = asBytes(arrayOf(self));
            const shared_py_object method(bytes ? PyObject_GetAttrString(bytes.get(), name) : nullptr);
            if (!method) {
                // If the copy failed, its own error is already pending and stays. If the lookup
                // failed, as for a name that the running interpreter's bytes lacks, the error is
                // reworded so that it names ByteArray and not bytes.
                if (bytes) {
                    PyErr_Format(PyExc_AttributeError, "ByteArray object has no attribute '%s'", name);
                }
                return {};
            }
            // kwargs is null when the caller passed no keywords, which PyObject_Call accepts.
            // Wrong arguments are left to the bytes method, whose error then stays pending with an
            // empty result.
            return shared_py_object(PyObject_Call(method.get(), args, kwargs));
        }

        // A C entry point is not told which name it was called by, so each row gets a function of
        // its own with the row number compiled in.
        template <std::size_t I> PyObject *forwarded(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            constexpr Forwarded method = FORWARDED[I];
            if constexpr (method.m_kind == Kind::AS_IS) {
                return runLocked([=] { return callOnCopy(self, method.m_name, args, kwargs); });
            } else {
                // This kind creates a stored array, so it needs the mutating frame although self
                // is only read. The result is tested first: after a failed call there is no object
                // to store, and the method's error must remain the pending one.
                return detail::runMutating([=] {
                    const shared_py_object result = callOnCopy(self, method.m_name, args, kwargs);
                    return result ? makeInCurrentPrefix(result.get()) : shared_py_object();
                });
            }
        }

        // Joins the sentences with the row's run of spaces. For find this gives the first
        // sentence, 33 spaces, the second, 33 spaces and the third. The size test comes before the
        // null test because a full row, such as decode with six sentences, has no null to stop at.
        std::string documentation(const Forwarded &method)
        {
            std::string doc = method.m_sentences[0];
            for (std::size_t i = 1; i < method.m_sentences.size() && method.m_sentences[i]; ++i) {
                doc.append(method.m_spaces, ' ').append(method.m_sentences[i]);
            }
            return doc;
        }

        // append, extend, insert, the forwarded methods in their order, count; the sentinel.
        constexpr std::size_t METHOD_COUNT = 3 + FORWARDED_COUNT + 1;

        template <std::size_t... I>
        void fillForwarded(PyMethodDef *defs, const std::array<std::string, FORWARDED_COUNT> &docs,
                           std::index_sequence<I...>)
        {
            ((defs[I] = {FORWARDED[I].m_name, methodOf(forwarded<I>), METH_VARARGS | METH_KEYWORDS, docs[I].c_str()}),
             ...);
        }

        // Builds the table on the first call and returns the same one afterwards. docs has to be
        // complete before defs, and both are static because the entries keep pointers into the
        // strings for as long as the type is used.
        PyMethodDef *methods()
        {
            static const std::array<std::string, FORWARDED_COUNT> docs = [] {
                std::array<std::string, FORWARDED_COUNT> made;
                for (std::size_t i = 0; i < FORWARDED_COUNT; ++i) {
                    made[i] = documentation(FORWARDED[i]);
                }
                return made;
            }();
            // Holds 42 entries: 0 to 2 are the array's own mutators, 3 to 39 the forwarded
            // methods, 40 is count. Entry 41 stays zeroed by the braces, and its null name is
            // where Python stops reading.
            static std::array<PyMethodDef, METHOD_COUNT + 1> defs = [] {
                std::array<PyMethodDef, METHOD_COUNT + 1> made{};
                made[0] = {"append", methodOf(append), METH_FASTCALL, "Append an item to the container."};
                made[1] = {"extend", methodOf(extend), METH_FASTCALL,
                           "Add the elements of a any iterable, to the end of the current BytesArray."};
                made[2] = {"insert", methodOf(insert), METH_FASTCALL, "Insert the elements to position in ByteArray"};
                fillForwarded(made.data() + 3, docs, std::make_index_sequence<FORWARDED_COUNT>());
                made[METHOD_COUNT - 1] = {"count", methodOf(countOf), METH_FASTCALL,
                                          "Count occurences of byte in ByteArray"};
                return made;
            }();
            return defs.data();
        }

        // Not const, because the type's slot takes a pointer to a mutable table. Slots not set
        // here stay null, which tells the interpreter that the operation is not offered through
        // them.
        PySequenceMethods sequence_methods = [] {
            PySequenceMethods made{};
            made.sq_length = PyAPI_ObjectT_len<ByteArrayRecord>;
            made.sq_item = PyAPI_ObjectT_GetItem<ByteArrayRecord>;
            made.sq_ass_item = setItem;
            return made;
        }();
    }

    // Checks only the number of arguments. The type of the argument is checked in
    // makeInCurrentPrefix, which the forwarded methods share.
    PyObject *PyAPI_makeByteArray(PyObject *, PyObject *const *args, Py_ssize_t count)
    {
        if (count != 1) {
            PyErr_SetString(PyExc_TypeError, "make_bytearray() takes exacly 1 arguments");
            return nullptr;
        }
        return detail::runMutating([=] { return makeInCurrentPrefix(args[0]); });
    }

    // An exact comparison, so an instance of a subclass would not count. countOf and compare rely
    // on it before they treat an argument as a ByteArray record.
    bool ByteArrayObject_Check(PyObject *object) noexcept { return Py_TYPE(object) == &ByteArrayObjectType; }

    // Has to run before PyType_Ready, which builds the type's attributes from these tables.
    // Setting the comparison without a hash slot also makes Python treat the instances as
    // unhashable.
    void setByteArraySlots(PyTypeObject &type) noexcept
    {
        type.tp_as_sequence = &sequence_methods;
        type.tp_richcompare = compare;
        type.tp_methods = methods();
    }

}
