/*
 * Decides whether the account in a context variable may read or change a protected field, and what
 * a reader gets instead. checkProtectedFieldAccess makes the decision and the other functions
 * translate it. Its false has two meanings: with a Python error set the check could not be made,
 * without one access is denied. The callers tell these apart with PyErr_Occurred, so no error may
 * be pending when they are entered.
 */
#include <bindings/python/DataMasking.hpp>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include <bindings/python/PyDataStates.hpp>
#include <core/memory/Settings.hpp>

namespace hvk::python
{

    namespace
    {
        using object_model::FieldMaskOptions;

        // Real account ids start at 0; these two negative values are handled apart, without a mask
        // lookup.
        constexpr std::int64_t c_read_only_account = -1;
        constexpr std::int64_t c_full_account = -2;

        // The account id read from the context variable; none with the error set.
        std::optional<std::int64_t> readAccount(PyObject *context_var)
        {
            PyObject *raw = nullptr;
            if (PyContextVar_Get(context_var, nullptr, &raw) < 0) {
                // The original error is dropped, so the caller sees one fixed RuntimeError
                // whatever the cause.
                PyErr_Clear();
                PyErr_SetString(PyExc_RuntimeError, "unable to read data masking account context");
                return std::nullopt;
            }
            const shared_py_object value(raw);
            if (!value) {
                PyErr_SetString(PyExc_RuntimeError, "data masking account context is not set");
                return std::nullopt;
            }
            if (!PyLong_Check(value.get())) {
                PyErr_SetString(PyExc_TypeError, "data masking account context must be an int");
                return std::nullopt;
            }
            int overflow = 0;
            const long long account = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
            // On overflow the conversion returns -1 without setting an error, which would pass for
            // c_read_only_account, so overflow is tested as well. Of the negative values -1 and -2
            // pass and -3 is refused.
            if (overflow != 0 || account < c_full_account) {
                PyErr_SetString(PyExc_RuntimeError, "invalid data masking account id");
                return std::nullopt;
            }
            return account;
        }

        void setDenied(FieldMaskOptions mode)
        {
            std::ostringstream text;
            text << "data masking denies " << mode << " access to protected field";
            PyErr_SetString(PyExc_PermissionError, text.str().c_str());
        }
    }

    bool checkProtectedFieldAccess(const object_model::Class &cls, const Fixture &fixture, FieldMaskOptions mode,
                                   const object_model::Class::MemberLoc &location, std::string_view field_name)
    {
        if (!cls.isProtectFields()) {
            return true;
        }
        const PyDataMaskingState *state = PyDataMaskingState::of(fixture);
        if (!Settings::m_data_masking_enabled || !state) {
            PyErr_SetString(PyExc_RuntimeError, "data masking is not initialized for protected fields");
            return false;
        }
        const std::optional<std::int64_t> account = readAccount(state->getContextVar());
        if (!account) {
            return false;
        }
        // Outside debug mode both special accounts are denied. In debug mode -2 gets every mode
        // and -1 only READ.
        if (*account == c_full_account || *account == c_read_only_account) {
            return state->isDebug() && (*account == c_full_account || mode == FieldMaskOptions::READ);
        }
        const auto id = static_cast<std::uint64_t>(*account);
        std::optional<object_model::FieldMaskFlags> mask = cls.tryGetFieldAccessByMemberLoc(id, location);
        // The name is tried only when the location has no entry, so an entry that denies the mode
        // is final. A null data pointer means that no name was given.
        if (!mask && field_name.data()) {
            mask = cls.tryGetFieldAccessByName(id, field_name);
        }
        // An account with no entry at all is denied.
        return mask && (*mask)[mode];
    }

    FieldView checkProtectedFieldView(const object_model::Class &cls, const Fixture &fixture,
                                      const object_model::Class::MemberLoc &location, std::string_view field_name)
    {
        if (checkProtectedFieldAccess(cls, fixture, FieldMaskOptions::READ, location, field_name)) {
            return FieldView::VALUE;
        }
        if (PyErr_Occurred()) {
            return FieldView::ERROR;
        }
        return getMaskingPlaceholder(fixture) ? FieldView::PLACEHOLDER : FieldView::HIDDEN;
    }

    // The state is dereferenced untested, so the prefix must have one. checkProtectedFieldView
    // gets here only after a denial without an error, which implies that the state was found. The
    // pointer is borrowed, and null means that no placeholder is configured.
    PyObject *getMaskingPlaceholder(const Fixture &fixture) noexcept
    {
        return PyDataMaskingState::of(fixture)->getPlaceholder();
    }

    shared_py_object checkProtectedFieldReadAccess(const object_model::Class &cls, const Fixture &fixture,
                                                   const object_model::Class::MemberLoc &location,
                                                   std::string_view field_name)
    {
        switch (checkProtectedFieldView(cls, fixture, location, field_name)) {
        case FieldView::PLACEHOLDER:
            return shared_py_object::fromBorrowed(getMaskingPlaceholder(fixture));
        case FieldView::HIDDEN:
            setDenied(FieldMaskOptions::READ);
            return {};
        // Empty stands for both VALUE and ERROR; only a set Python error tells the caller that the
        // read must fail.
        default:
            return {};
        }
    }

    bool checkProtectedFieldMutateAccess(const object_model::Class &cls, const Fixture &fixture,
                                         FieldMaskOptions mode, std::string_view field_name)
    {
        if (!cls.isProtectFields()) {
            return true;
        }
        if (checkProtectedFieldAccess(cls, fixture, mode, cls.findField(field_name), field_name)) {
            return true;
        }
        // An error already set says why the check failed and is kept; only a plain denial gets the
        // PermissionError.
        if (!PyErr_Occurred()) {
            setDenied(mode);
        }
        return false;
    }

}
