// pools::RC_LimitedStringPool: the string pool of a prefix: each text (class, field, module
// and enum names, string tags) stored once as an o_base_string under a 32-bit handle, the
// address of its pool item (0: no text), with a reference count. Texts are C strings (up to
// the zero byte; null is the empty text) or std::strings (all their bytes, also for lookups).
// The pool memspace must hand out addresses below 2^32; one that does not is refused (see
// LimitedPool). Not thread-safe: used under the fixture's locks.
#pragma once

#include <cstdint>
#include <string>

#include <core/collections/pools/RC_LimitedPool.hpp>
#include <core/collections/pools/o_base_string.hpp>

namespace hvk::pools
{

    class RC_LimitedStringPool : public RC_LimitedPool<o_base_string<>, o_base_string<>::comp_t, std::uint32_t>
    {
        using base_type = RC_LimitedPool<o_base_string<>, o_base_string<>::comp_t, std::uint32_t>;

    public:
        using PtrT = std::uint32_t;

        using base_type::base_type;

        // The text's handle. A present text gains a reference only when added is true on
        // entry; an absent one is inserted with one reference and added is set to true.
        PtrT add(bool &added, const char *text) { return insert(text, added, added); }
        PtrT add(bool &added, const std::string &text) { return insert(text, added, added); }

        // One more reference, inserting the text with one when absent.
        PtrT addRef(const char *text)
        {
            bool added = false;
            return insert(text, true, added);
        }
        PtrT addRef(const std::string &text)
        {
            bool added = false;
            return insert(text, true, added);
        }

        // Drops one reference of a live handle.
        void unRef(PtrT handle) { unRefByAddr(handle); }

        // The handle, 0 when the text is absent; nothing is inserted.
        PtrT get(const char *text) const { return lookup(text); }
        PtrT get(const std::string &text) const { return lookup(text); }

        // A copy of the text of a live handle.
        std::string fetch(PtrT handle) const
        {
            const auto item = openItem(handle);
            const o_base_string<> &text = item.safeConstRef()->second();
            return std::string(text.data(), text.size());
        }

    private:
        template <typename K> PtrT lookup(const K &text) const
        {
            PtrT handle = 0;
            find(text, handle);
            return handle;
        }
    };

}
