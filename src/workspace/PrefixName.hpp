// PrefixName: a prefix name as the user gave it, ready to name a file under the workspace
// root: leading '/' and '\' are stripped, so "/a", "\a" and "a" name one prefix, and inner
// '/' make sub-folders ("x/y" lives in root/x/y.hvk). A name built from a null pointer is
// invalid and stands for no prefix; every other name must be a relative path that stays
// under the root: no component (between '/' or '\') may be empty, "." or "..".
// A plain value, not synchronised.
// Invariant: a valid name is not empty and has only proper components.
#pragma once

#include <ostream>
#include <string>

namespace hvk
{

    class PrefixName
    {
    public:
        // InternalException "Invalid prefix name: '" + name for a non-null name that is empty
        // once stripped or has an empty, "." or ".." component.
        PrefixName(const char *name);
        PrefixName(const std::string &name);

        bool isValid() const { return m_valid; }
        bool operator!() const { return !m_valid; }

        // InternalException "Invalid prefx name object accessed" on an invalid name.
        const std::string &get() const;
        const char *c_str() const { return get().c_str(); }

        // True when either name is invalid (two invalid names are unequal), else whether the
        // names differ.
        bool operator!=(const PrefixName &other) const;

        // The stored text, also of an invalid name (empty), so that messages never throw.
        friend std::ostream &operator<<(std::ostream &os, const PrefixName &name);

    private:
        std::string m_name;
        bool m_valid;
    };

}
