/*
 * Copies a prefix's storage file to a new path on behalf of a Python call. PyAPI_copyPrefix
 * unpacks the arguments and enters tryCopyPrefix through runLocked; that checks types, converts
 * the step sizes and opens a source, and tryCopyPrefixImpl then checks the path, creates the file
 * and copies into it. Failures travel in two ways: an empty result with a Python error pending, or
 * a C++ exception passing through. The arguments are settled before the source is opened, so a bad
 * one costs no file access.
 */
#include <bindings/python/PyCopyPrefix.hpp>

#include <memory>

#include <bindings/python/PrefixArgs.hpp>
#include <bindings/python/TypeError.hpp>
#include <bindings/python/runSafe.hpp>
#include <core/storage/CFile.hpp>

namespace hvk::python
{

    namespace
    {

        // 1 << 22 is 4194304 bytes, used when neither the caller nor the source gives a usable
        // step.
        constexpr std::uint64_t c_default_page_io_step_size = std::uint64_t(1) << 22;

        // None or absent: no size; an int: its unsigned 64-bit value (OverflowError when negative
        // or too large); false for anything else.
        bool readStepSize(PyObject *object, std::optional<std::uint64_t> &size)
        {
            if (!object || object == Py_None) {
                return true;
            }
            if (!PyLong_Check(object)) {
                return false;
            }
            // On overflow this stores the all-ones value, leaves OverflowError pending and still
            // reports true. The caller must therefore test PyErr_Occurred before using the size,
            // as tryCopyPrefix does.
            size = PyLong_AsUnsignedLongLong(object);
            return true;
        }

        // A read-only storage of the committed file, of an open prefix or through the catalogue.
        std::unique_ptr<BDevStorage> openSource(PyObject *prefix, std::optional<std::uint64_t> meta_io_step_size)
        {
            const StorageFlags options(StorageOptions::NO_LOAD);
            if (const swine_ptr<Fixture> fixture = tryFindPrefixFromArgs(prefix)) {
                // The open storage lends its file name and meta step only; the reading goes
                // through the second storage made here. The caller's meta_io_step_size matters
                // just on the catalogue path below.
                BDevStorage &storage = fixture->getPrefix().getStorage().asFile();
                return std::make_unique<BDevStorage>(storage.getFileName(), AccessType::READ_ONLY, LockFlags{},
                                                     storage.getMetaIOStepSize(), options);
            }
            return getPrefixStorage(prefix, meta_io_step_size, options);
        }

    }

    PyObject *PyAPI_copyPrefix(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"output", "prefix", "page_io_step_size", "meta_io_step_size", nullptr};
        PyObject *output = nullptr;
        PyObject *prefix = nullptr;
        PyObject *page_io_step_size = nullptr;
        PyObject *meta_io_step_size = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO", const_cast<char **>(keywords), &output, &prefix,
                                         &page_io_step_size, &meta_io_step_size)) {
            return nullptr;
        }
        return runLocked([=] { return tryCopyPrefix(output, prefix, page_io_step_size, meta_io_step_size); });
    }

    shared_py_object tryCopyPrefix(PyObject *output, PyObject *prefix, PyObject *page_io_step_size,
                                   PyObject *meta_io_step_size)
    {
        if (!PyUnicode_Check(output)) {
            return typeError("Invalid output argument type");
        }
        std::optional<std::uint64_t> page_step;
        if (!readStepSize(page_io_step_size, page_step)) {
            return typeError("Invalid page_io_step_size argument type");
        }
        std::optional<std::uint64_t> meta_step;
        if (!readStepSize(meta_io_step_size, meta_step)) {
            return typeError("Invalid meta_io_step_size argument type");
        }
        Py_ssize_t size = 0;
        const char *path = PyUnicode_AsUTF8AndSize(output, &size);
        // One test covers two sources of error: text that cannot be encoded as UTF-8, and a step
        // size that overflowed in readStepSize above.
        if (PyErr_Occurred()) {
            return {};
        }
        std::unique_ptr<BDevStorage> source = openSource(prefix, meta_step);
        shared_py_object result;
        try {
            // The UTF-8 buffer belongs to the output object, so it is copied, with its explicit
            // length, and never freed here.
            result = tryCopyPrefixImpl(*source, std::string(path, static_cast<std::size_t>(size)), page_step);
        } catch (...) {
            source->close();
            throw;
        }
        source->close();
        return result;
    }

    shared_py_object tryCopyPrefixImpl(BDevStorage &source, const std::string &output,
                                       std::optional<std::uint64_t> page_io_step_size)
    {
        // This test must come first, since back() on an empty string is undefined.
        if (output.empty()) {
            PyErr_SetString(PyExc_OSError, "Output file path is empty");
            return {};
        }
        if (output.back() == '/') {
            PyErr_Format(PyExc_OSError, "Output file points to a directory:  '%s'", output.c_str());
            return {};
        }
        if (CFile::exists(output)) {
            PyErr_Format(PyExc_OSError, "Output file already exists:  '%s'", output.c_str());
            return {};
        }
        // Tests for an absent value, not for zero: an explicit 0 is passed on as given. With
        // 4096-byte blocks, a source step of 16 gives 65536, while a step of 1 gives the 4 MiB
        // default.
        if (!page_io_step_size) {
            page_io_step_size = source.getPageIOStep() >= 2
                                    ? std::uint64_t(source.getPageIOBlockSize()) * source.getPageIOStep()
                                    : c_default_page_io_step_size;
        }
        // Exclusive: a file that appeared since the check is refused, and the create removes
        // what it made itself when it fails; from here on the file is this call's own.
        BDevStorage::create(output, source.getPageSize(), source.getDRAMPageSize(), page_io_step_size, LockFlags{},
                            true);
        // The try starts after the create, so the removal below can only hit a file this call
        // made. The destination is scoped inside it and is destroyed before the catch block
        // removes the file.
        try {
            BDevStorage destination(output, AccessType::READ_WRITE);
            source.copyTo(destination);
            destination.close();
        } catch (...) {
            CFile::remove(output);
            throw;
        }
        // None marks success; an empty result would mean that a Python error is pending.
        return shared_py_object::fromBorrowed(Py_None);
    }

}
