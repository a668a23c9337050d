// MorphingBIndex<T, AddrT, Cmp>: the persistent ordered set of unique fixed-width items whose
// form follows its size: nothing while empty, the item itself while it holds one, a fixed
// sorted sequence of 2 to 4 items, a sorted vector of at most 48, a b-index beyond (the forms
// of mb_index_forms.hpp). The index has no stored header: its identity is the pair (address
// value, form), which its owner keeps in its own record, hands back to reopen it, and stores
// again whenever either half changed after an operation. Every operation goes through the
// interface table of the current form (one call by plain function pointer); the form object is
// held by a Multimorph.
// Forms grow one step at a time through the small forms, then to the sorted vector and the
// b-index; only the small forms move down (a sorted vector or b-index keeps its form down to
// no item). A change of form builds and installs the new form before the old one's storage is
// freed: a failed build (or a failed first step on the new form) frees what the new form had
// made and leaves the index, its pair and the old storage as they were.
// Dropping the object, its forms or its iterators frees nothing stored: only destroy() and the
// morphing rules free storage, so an owner's stored pair always reopens exactly the items.
// Not thread-safe: the owner serialises every call. Iterators from beginJoin keep the form
// they walk alive, and are valid until the next change to the index or its commit.
// Invariant after construction: the form number is 0 to 6, the holder's object is of that
// form and the table is that form's, built over that object.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <core/collections/b_index/bindex_interface.hpp>
#include <core/collections/b_index/bindex_iterator.hpp>
#include <core/collections/b_index/mb_index_forms.hpp>
#include <core/collections/b_index/mb_index_generic_input_range.hpp>
#include <core/collections/vector/joinable_const_iterator.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/metaprog/Multimorph.hpp>
#include <core/serialization/type_id.hpp>
#include <core/vspace/mptr.hpp>

namespace hvk
{

    // The name the index's messages give its type, fixed per instance (the stored system's own
    // texts); the instances of the object model specialise it beside their index classes.
    template <typename T, typename AddrT, typename Cmp> struct MorphingBIndexTypeName;

    template <> struct MorphingBIndexTypeName<UniqueAddress, Address, std::less<UniqueAddress>>
    {
        static constexpr const char *c_name =
            "N3hvk14MorphingBIndexINS_13UniqueAddressENS_11AddressTypeIyEENSt3__14lessIS1_EEEE";
    };

    template <> struct MorphingBIndexTypeName<std::uint64_t, Address, std::less<std::uint64_t>>
    {
        static constexpr const char *c_name = "N3hvk14MorphingBIndexIyNS_11AddressTypeIyEENSt3__14lessIyEEEE";
    };

    namespace bindex
    {
        template <typename Impl, typename Forms> struct HolderOf;
        template <typename Impl, typename... Forms> struct HolderOf<Impl, std::tuple<Forms...>>
        {
            using type = Multimorph<Impl, Forms...>;
        };
    }

    template <typename T, typename AddrT = Address, typename Cmp = std::less<T>> class MorphingBIndex
    {
    public:
        using Definition = bindex::MorphingBIndexDefinition<T, AddrT, Cmp>;
        using Impl = bindex::interface::Impl<Definition>;
        using ItemCallback = typename Definition::ItemCallback;
        using Counts = typename Definition::Counts;
        template <int N> using form = typename Definition::form_list::template form<N>;

        // The largest number of items of the sorted-vector form.
        static constexpr std::uint32_t c_sv_limit = 48;

        class joinable_const_iterator;

        // A new empty index: form 0, nothing allocated.
        explicit MorphingBIndex(Memspace &memspace) : m_memspace(&memspace), m_morph(factories()) { createNew<0>(); }

        // A new index of the one item: form 1, nothing allocated.
        MorphingBIndex(Memspace &memspace, const T &item) : m_memspace(&memspace), m_morph(factories())
        {
            createNew<1>(item);
        }

        // The stored index the pair names; nothing is read but a b-index's head.
        MorphingBIndex(Memspace &memspace, AddrT address, bindex::type type)
            : m_memspace(&memspace), m_morph(factories())
        {
            openExisting(address, type);
        }

        MorphingBIndex(const MorphingBIndex &) = delete;
        MorphingBIndex &operator=(const MorphingBIndex &) = delete;

        // Sets the first form: 0 (no arguments) or 1 (the item). InternalException
        // "createNew can only be called on null instance of " + the type's name once a form is
        // set.
        template <int N, typename... Args> void createNew(const Args &...args)
        {
            static_assert(N == 0 || N == 1, "only the memory forms are created");
            requireNull("createNew");
            m_impl = m_morph.template init<N>(*m_memspace, args...);
        }

        // Sets the first form from a stored pair. InternalException "unknown morphing bindex
        // type" for a form above 6 (also on a live index), "openExisting can only be called on
        // null instance of " + the type's name once a form is set.
        void openExisting(AddrT address, bindex::type type)
        {
            if (static_cast<int>(type) >= bindex::c_form_count) {
                THROWF(InternalException) << "unknown morphing bindex type";
            }
            withForm(static_cast<int>(type), [&](auto form) { openExisting<form.value>(address); });
        }

        // Adds an item the index does not hold (callers look it up first). True when the form
        // changed.
        bool insert(const T &item)
        {
            const int current = form_number();
            const int target = current == 6 ? 6 : targetFor(size() + 1);
            if (target <= current) {
                m_impl.m_insert(m_impl.m_raw, item);
                return false;
            }
            if (target <= 4) {
                morphToAndInsert(item);
            } else {
                upgrade(target, [&](Impl &next) { next.m_insert(next.m_raw, item); });
            }
            return true;
        }

        // Removes the stored item: the equivalent one from a sorted vector or b-index (which
        // keep their form), the equal one from a small form (rebuilt one size smaller). An
        // absent item changes nothing.
        void erase(const T &item)
        {
            if (form_number() >= 5) {
                m_impl.m_erase(m_impl.m_raw, item);
                return;
            }
            if (findExisting(item)) {
                morphToAndErase(item);
            }
        }

        // Adds the range's items the index does not hold; the callback (when given) learns each
        // one added. Returns (items in the range, items added).
        template <typename It> Counts bulkInsertUnique(It begin, It end, const ItemCallback *callback = nullptr)
        {
            if (begin == end) {
                return {0, 0};
            }
            const bindex::GenericInputRange<It, Definition> range(begin, end);
            const std::size_t added = m_impl.m_count_unique(m_impl.m_raw, range, c_sv_limit + 1);
            const auto length = static_cast<std::uint32_t>(std::distance(begin, end));
            if (added == 0) {
                return {length, 0};
            }
            const int current = form_number();
            const int target = current == 6 ? 6 : targetFor(size() + added);
            if (target <= current) {
                return m_impl.m_bulk_insert_unique(m_impl.m_raw, range, callback);
            }
            if (target <= 4) {
                return {length, static_cast<std::uint32_t>(morphToAndInsert(begin, end, callback))};
            }
            if (target == 6 && ascending(begin, end)) {
                return {length, static_cast<std::uint32_t>(upgradeSorted(begin, end, length, callback))};
            }
            Counts result;
            upgrade(target, [&](Impl &next) { result = next.m_bulk_insert_unique(next.m_raw, range, callback); });
            return result;
        }

        // Removes the stored items the range names; the callback (when given) learns each one
        // removed. Returns the number removed.
        template <typename It> std::uint64_t bulkErase(It begin, It end, const ItemCallback *callback = nullptr)
        {
            if (begin == end) {
                return 0;
            }
            const bindex::GenericInputRange<It, Definition> range(begin, end);
            if (form_number() >= 5) {
                return m_impl.m_bulk_erase(m_impl.m_raw, range, callback);
            }
            if (m_impl.m_count_existing(m_impl.m_raw, range, c_sv_limit + 1) == 0) {
                return 0;
            }
            return morphToAndErase(begin, end, callback);
        }

        // A joinable iterator over the current form: forward (direction > 0) from the least
        // item, else backward from the greatest. InternalException "invalid index type" without
        // a form.
        joinable_const_iterator beginJoin(std::int32_t direction) const
        {
            const int form = form_number();
            if (form < 0 || form >= bindex::c_form_count) {
                THROWF(InternalException) << "invalid index type";
            }
            return withForm(form, [&](auto n) { return iteratorOf<n.value>(direction); });
        }

        std::size_t size() const { return m_impl.m_size(m_impl.m_raw); }
        bool empty() const { return m_impl.m_empty(m_impl.m_raw); }
        AddrT getAddress() const { return m_impl.m_get_addr(m_impl.m_raw); }
        bindex::type getIndexType() const { return static_cast<bindex::type>(m_morph.getType()); }
        // Bytes of storage the current form holds.
        std::size_t getStorageSize() const { return m_impl.m_size_of(m_impl.m_raw); }

        bool findExisting(const T &item) const { return m_impl.m_find_existing(m_impl.m_raw, item); }
        // Copies the stored equivalent item into item; false, item untouched, when none.
        bool findOne(T &item) const { return m_impl.m_find_one(m_impl.m_raw, item); }
        // Overwrites the stored equivalent item (after copying it to *old when given); false,
        // nothing written, when none. On one item this changes the address value.
        bool updateExisting(const T &item, T *old = nullptr)
        {
            return m_impl.m_update_existing(m_impl.m_raw, item, old);
        }

        // Frees the current form's storage (nothing for forms 0 and 1); the owner then drops
        // the index and its pair.
        void destroy() { m_impl.m_destroy(m_impl.m_raw, *m_memspace); }

        // Lets the stored forms forget their mappings, so that the next operation maps the
        // newly committed state.
        void commit() { m_impl.m_commit(m_impl.m_raw); }

        void detach() const
        {
            THROWF(InternalException) << "Detach not supported by MorphingBIndex";
        }

        static std::uint64_t getSerialTypeId()
        {
            return serial::typeId<MorphingBIndex>(serial::composeIndexTypeId(
                serial::IndexKind::MORPHING_BINDEX, serial::typeId<T>(), serial::typeId<AddrT>()));
        }

        // The transitions between forms, as the four operations above use them.

        // From a small form: its items and the item (which it must not hold) as the next one.
        // InternalException "Operation not allowed" on a sorted vector or a b-index.
        void morphToAndInsert(const T &item)
        {
            requireSmall("morphToAndInsert");
            std::array<T, 4> items;
            std::size_t n = copyAll(items.data());
            items[n++] = item;
            setSmall(items.data(), n);
        }

        // From a small form: the items not equal to the item as the next smaller one; nothing
        // changes when none is equal. InternalException "Operation not allowed" on a sorted
        // vector or a b-index.
        void morphToAndErase(const T &item)
        {
            requireSmall("morphToAndErase");
            std::array<T, 4> items;
            const std::size_t n = copyAll(items.data());
            std::array<T, 4> kept;
            std::size_t k = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (!(items[i] == item)) {
                    kept[k++] = items[i];
                }
            }
            if (k < n) {
                setSmall(kept.data(), k);
            }
        }

        // From a small form: the held items and the range's new ones (each once; the callback,
        // when given, is told of each first), rebuilt as the small form of them all. Returns
        // the number added. Requires: at most 4 items in all.
        template <typename It> std::size_t morphToAndInsert(It begin, It end, const ItemCallback *callback)
        {
            requireSmall("morphToAndInsert");
            std::array<T, 4> items;
            const std::size_t held = copyAll(items.data());
            std::size_t n = held;
            for (It it = begin; it != end && n < items.size(); ++it) {
                const T item = *it;
                if (std::none_of(items.begin(), items.begin() + n, [&](const T &x) { return equivalent(x, item); })) {
                    items[n++] = item;
                    if (callback) {
                        (*callback)(item);
                    }
                }
            }
            setSmall(items.data(), n);
            return n - held;
        }

        // From a small form: the held items equal to one the range names go, the rest make the
        // next small form. The callback is told of each item removed, before the rebuild (after
        // it when none is left). Returns the number removed.
        template <typename It> std::uint64_t morphToAndErase(It begin, It end, const ItemCallback *callback)
        {
            requireSmall("morphToAndErase");
            std::array<T, 4> items;
            const std::size_t n = copyAll(items.data());
            std::array<bool, 4> named{};
            std::size_t hits = 0;
            for (It it = begin; it != end && hits < n; ++it) {
                const T key = *it;
                for (std::size_t i = 0; i < n; ++i) {
                    if (!named[i] && items[i] == key) {
                        named[i] = true;
                        ++hits;
                    }
                }
            }
            if (hits == 0) {
                return 0;
            }
            std::array<T, 4> kept;
            std::size_t k = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (!named[i]) {
                    kept[k++] = items[i];
                }
            }
            if (k > 0 && callback) {
                tell(items.data(), named.data(), n, *callback);
            }
            setSmall(kept.data(), k);
            if (k == 0 && callback) {
                tell(items.data(), named.data(), n, *callback);
            }
            return hits;
        }

        // Form N (1 to 4) of the items [first, last) (any order, distinct, N of them), then
        // the old form freed.
        template <int N> void morphToAndSet(const T *first, const T *last)
        {
            static_assert(N >= 1 && N <= 4, "the small forms with items");
            const Impl old = m_impl;
            m_impl = m_morph.template morphTo<N>(*m_memspace, first, last);
            old.m_destroy(old.m_raw, *m_memspace);
        }

        // The empty form, then the old form freed.
        void morphToEmpty()
        {
            if (form_number() == 0) {
                return;
            }
            const Impl old = m_impl;
            m_impl = m_morph.template morphTo<0>(*m_memspace);
            old.m_destroy(old.m_raw, *m_memspace);
        }

        // Form 5 or 6 with the current items, built and installed before the old form is
        // freed. InternalException "Unable to morph from v_bindex (downgrade not supported)"
        // from a b-index.
        template <int N> void morphTo()
        {
            static_assert(N == 5 || N == 6, "the forms beyond the small ones");
            if (N == 5 && form_number() == 5) {
                return;
            }
            upgrade(N, [](Impl &) {});
        }

    private:
        using MorphT = typename bindex::HolderOf<Impl, typename Definition::form_list::list>::type;

        static constexpr const char *c_type_name = MorphingBIndexTypeName<T, AddrT, Cmp>::c_name;

        static typename MorphT::factories_type factories()
        {
            return []<std::size_t... I>(std::index_sequence<I...>) {
                return typename MorphT::factories_type{&createInterface<Impl, form<int(I)>>...};
            }(std::make_index_sequence<bindex::c_form_count>());
        }

        int form_number() const { return m_morph.getType(); }

        // f(std::integral_constant<int, form>{}). Requires: form 0 to 6.
        template <typename F> static decltype(auto) withForm(int form, F &&f)
        {
            switch (form) {
            case 0:
                return f(std::integral_constant<int, 0>());
            case 1:
                return f(std::integral_constant<int, 1>());
            case 2:
                return f(std::integral_constant<int, 2>());
            case 3:
                return f(std::integral_constant<int, 3>());
            case 4:
                return f(std::integral_constant<int, 4>());
            case 5:
                return f(std::integral_constant<int, 5>());
            default:
                return f(std::integral_constant<int, 6>());
            }
        }

        void requireSmall(const char *function) const
        {
            if (form_number() >= 5) {
                ThrowIt<InternalException>().fillBasicData(site_file<__FILE__>, function, __LINE__)
                    << "Operation not allowed";
            }
        }

        template <int N> joinable_const_iterator iteratorOf(std::int32_t direction) const
        {
            using Adaptor = bindex::forms::joinable_of<T, form<N>>;
            return joinable_const_iterator(m_morph.getInstance(), m_impl.m_begin(m_impl.m_raw, direction),
                                           joinable_const_iterator::Slots::template of<Adaptor>());
        }

        // The form for n items.
        static int targetFor(std::size_t n) { return n <= 4 ? static_cast<int>(n) : n <= c_sv_limit ? 5 : 6; }

        std::size_t copyAll(T *out) const { return m_impl.m_copy_all(m_impl.m_raw, out); }

        void requireNull(const char *function) const
        {
            if (m_morph.getType() >= 0) {
                ThrowIt<InternalException>().fillBasicData(site_file<__FILE__>, function, __LINE__)
                    << function << " can only be called on null instance of " << c_type_name;
            }
        }

        template <int N> void openExisting(AddrT address)
        {
            requireNull("openExisting");
            if constexpr (N == 0) {
                m_impl = m_morph.template init<0>(*m_memspace);
            } else if constexpr (N == 1) {
                m_impl = m_morph.template init<1>(std::pair<Memspace *, AddrT>(m_memspace, address));
            } else {
                m_impl = m_morph.template init<N>(mptr(*m_memspace, Address(address)));
            }
        }

        // Frees the storage of a form that replaced another and no longer matters; a failure
        // here leaves its space behind rather than hide the one that got us here.
        void discard(Impl &table) noexcept
        {
            try {
                table.m_destroy(table.m_raw, *m_memspace);
            } catch (...) {
            }
        }

        // Installs the small form of the n items (any order, distinct), then frees the old form.
        void setSmall(const T *items, std::size_t n)
        {
            if (n == 0) {
                return morphToEmpty();
            }
            withForm(static_cast<int>(std::min<std::size_t>(n, 4)), [&](auto form) {
                if constexpr (form.value >= 1 && form.value <= 4) {
                    morphToAndSet<form.value>(items, items + form.value);
                }
            });
        }

        // Moves to form 5 or 6 (target), carrying the current items over, and runs the first
        // step on the new form before it is installed; when building, filling or the step
        // fails, the new form's storage is freed and the index stays as it was. The old storage
        // is freed last. InternalException "Unable to morph from v_bindex (downgrade not supported)"
        // from a b-index.
        template <typename Step> void upgrade(int target, Step &&step)
        {
            if (form_number() == 6) {
                ThrowIt<InternalException>().fillBasicData(site_file<__FILE__>, "morphTo", __LINE__)
                    << "Unable to morph from v_bindex (downgrade not supported)";
            }
            // at most the limit: a sorted vector never holds more
            std::array<T, c_sv_limit> items;
            const T *first = items.data();
            upgradeWith(target, first, first + held(items.data()), step);
        }

        // The items held (none for the empty form) into out. Requires: room for them.
        std::size_t held(T *out) const { return form_number() == 0 ? 0 : copyAll(out); }

        // upgrade carrying [first, last) (ascending, distinct) instead of the current items.
        // Requires: not a b-index.
        template <typename Step> void upgradeWith(int target, const T *first, const T *last, Step &&step)
        {
            const int current = form_number();
            const auto guarded = [&](Impl &next) {
                try {
                    if (target == 6) {
                        // filled here rather than by its constructor, so that a failure midway
                        // gives back what was made
                        static_cast<form<6> *>(next.m_raw)->bulkPushBack(first, last);
                    }
                    step(next);
                } catch (...) {
                    discard(next);
                    throw;
                }
            };
            const Impl old = m_impl;
            if (target == 6) {
                m_impl = m_morph.template morphToAfter<6>(guarded, *m_memspace);
            } else if (current == 0) {
                m_impl = m_morph.template morphToAfter<5>(guarded, *m_memspace);
            } else {
                m_impl = m_morph.template morphToAfter<5>(guarded, *m_memspace, first, last);
            }
            old.m_destroy(old.m_raw, *m_memspace);
        }

        // Whether the range's items strictly ascend (so it holds no two equivalent ones).
        template <typename It> static bool ascending(It begin, It end)
        {
            if (begin == end) {
                return true;
            }
            T previous = *begin;
            for (++begin; begin != end; ++begin) {
                const T item = *begin;
                if (!Cmp{}(previous, item)) {
                    return false;
                }
                previous = item;
            }
            return true;
        }

        // From a small form or a sorted vector to a b-index, for a strictly ascending range of
        // length items: the held items and the range's new ones merged in one pass and appended
        // to the new b-index block by block, compared with nothing stored; then the callback
        // learns each new item, ascending. Returns the number added.
        template <typename It>
        std::size_t upgradeSorted(It begin, It end, std::size_t length, const ItemCallback *callback)
        {
            std::array<T, c_sv_limit> items;
            const std::size_t n = held(items.data());
            std::vector<T> merged;
            merged.reserve(n + length);
            std::size_t h = 0;
            for (It it = begin; it != end; ++it) {
                const T item = *it;
                while (h < n && Cmp{}(items[h], item)) {
                    merged.push_back(items[h++]);
                }
                if (h < n && !Cmp{}(item, items[h])) {
                    // the equivalent held item stays
                    merged.push_back(items[h++]);
                } else {
                    merged.push_back(item);
                }
            }
            merged.insert(merged.end(), items.begin() + static_cast<std::ptrdiff_t>(h),
                          items.begin() + static_cast<std::ptrdiff_t>(n));
            const std::size_t added = merged.size() - n;
            upgradeWith(6, merged.data(), merged.data() + merged.size(), [&](Impl &) {
                if (!callback) {
                    return;
                }
                // the merged items not held before are the new ones
                std::size_t old = 0;
                for (const T &item : merged) {
                    if (old < n && equivalent(items[old], item)) {
                        ++old;
                    } else {
                        (*callback)(item);
                    }
                }
            });
            return added;
        }

        static void tell(const T *items, const bool *named, std::size_t n, const ItemCallback &callback)
        {
            for (std::size_t i = 0; i < n; ++i) {
                if (named[i]) {
                    callback(items[i]);
                }
            }
        }

        static bool equivalent(const T &a, const T &b) { return !Cmp{}(a, b) && !Cmp{}(b, a); }

        Memspace *m_memspace;
        MorphT m_morph;
        Impl m_impl;
    };

    // The one iterator type of every form: the form's own joinable iterator (its adaptor) as an
    // untyped shared instance and the thirteen operations on it as plain function pointers,
    // chosen when the iterator is begun. It also holds the form object it walks, so that the
    // index object may be dropped while it is open; any change to the index, and its commit,
    // end its validity (the form's mapping or storage may go).
    // Reading, the end test and the steps that stay between the first and last item of the
    // adaptor's sorted array (all a small form's or sorted vector's items, a b-index block's)
    // are made inline on that array's iterator inside the adaptor, until a limit is set; the
    // rest goes through the adaptor's operations.
    // A copy is independent (the adaptor cloned); a moved-from or default iterator is an empty
    // one: at its end, stepping and reading raise as over an empty index.
    // Not thread-safe: one thread at a time, with the index.
    // Invariant: the array pointer is null or points into the adaptor this iterator owns.
    template <typename T, typename AddrT, typename Cmp> class MorphingBIndex<T, AddrT, Cmp>::joinable_const_iterator
    {
        using Empty = bindex::iterator::empty_joinable_const<T>;
        using Array = hvk::joinable_const_iterator<T, Cmp>;

    public:
        using value_type = T;

        struct Slots
        {
            void (*m_increment)(void *);
            void (*m_decrement)(void *);
            T (*m_deref)(const void *);
            bool (*m_is_end)(const void *);
            void (*m_stop)(void *);
            bool (*m_join)(void *, const T &, std::int32_t);
            void (*m_join_bound)(void *, const T &);
            std::pair<T, bool> (*m_peek)(const void *, const T &);
            bool (*m_limit_by)(void *, const T &);
            bool (*m_has_limit)(const void *);
            const T &(*m_get_limit)(const void *);
            std::shared_ptr<void> (*m_clone)(const void *);
            bool (*m_is_next_key_duplicated)(const void *);
            Array *(*m_items)(void *);

            template <typename A> static Slots of()
            {
                using namespace bindex::iterator;
                return {&IncrementFunctor<T, A>::execute,     &DecrementFunctor<T, A>::execute,
                        &ConstDerefFunctor<T, A>::execute,    &IsEndFunctor<T, A>::execute,
                        &StopFunctor<T, A>::execute,          &JoinFunctor<T, A>::execute,
                        &JoinBoundFunctor<T, A>::execute,     &PeekFunctor<T, A>::execute,
                        &LimitByFunctor<T, A>::execute,       &HasLimitFunctor<T, A>::execute,
                        &GetLimitFunctor<T, A>::execute,      &CloneFunctor<T, A>::execute,
                        &IsNextKeyDuplicatedFunctor<T, A>::execute, &ItemsFunctor<Array, A>::execute};
            }
        };

        joinable_const_iterator() : m_raw(emptyAdaptor()), m_slots(Slots::template of<Empty>()) {}

        joinable_const_iterator(const joinable_const_iterator &other)
            : m_form(other.m_form), m_instance(other.m_instance ? other.m_slots.m_clone(other.m_raw) : nullptr),
              m_raw(m_instance ? m_instance.get() : emptyAdaptor()), m_slots(other.m_slots),
              m_items(m_instance ? m_slots.m_items(m_raw) : nullptr), m_limited(other.m_limited)
        {
        }

        joinable_const_iterator(joinable_const_iterator &&other) noexcept
            : m_form(std::move(other.m_form)), m_instance(std::move(other.m_instance)), m_raw(other.m_raw),
              m_slots(other.m_slots), m_items(other.m_items), m_limited(other.m_limited)
        {
            other.m_raw = emptyAdaptor();
            other.m_slots = Slots::template of<Empty>();
            other.m_items = nullptr;
            other.m_limited = false;
        }

        joinable_const_iterator &operator=(joinable_const_iterator other) noexcept
        {
            std::swap(m_form, other.m_form);
            std::swap(m_instance, other.m_instance);
            std::swap(m_raw, other.m_raw);
            std::swap(m_slots, other.m_slots);
            std::swap(m_items, other.m_items);
            std::swap(m_limited, other.m_limited);
            return *this;
        }

        ~joinable_const_iterator() = default;

        joinable_const_iterator &operator++()
        {
            if (inside() && m_items->current() + 1 != m_items->items().end()) {
                ++*m_items;
            } else {
                m_slots.m_increment(m_raw);
            }
            return *this;
        }
        joinable_const_iterator &operator--()
        {
            if (inside() && m_items->current() != m_items->items().begin()) {
                --*m_items;
            } else {
                m_slots.m_decrement(m_raw);
            }
            return *this;
        }
        // Requires: not at the end.
        T operator*() const { return m_items ? **m_items : m_slots.m_deref(m_raw); }
        bool isEnd() const { return m_items ? m_items->isEnd() : m_slots.m_is_end(m_raw); }
        void stop() { m_slots.m_stop(m_raw); }
        bool join(const T &key, std::int32_t direction) { return m_slots.m_join(m_raw, key, direction); }
        void joinBound(const T &key) { m_slots.m_join_bound(m_raw, key); }
        std::pair<T, bool> peek(const T &key) const { return m_slots.m_peek(m_raw, key); }
        bool limitBy(const T &limit)
        {
            m_limited = true;
            return m_slots.m_limit_by(m_raw, limit);
        }
        bool hasLimit() const { return m_slots.m_has_limit(m_raw); }
        const T &getLimit() const { return m_slots.m_get_limit(m_raw); }
        joinable_const_iterator clone() const { return *this; }
        bool isNextKeyDuplicated() const { return m_slots.m_is_next_key_duplicated(m_raw); }

        // The adaptor's array iterator, which holds the position, while no limit is set (null
        // once one is, and for an iterator that holds no adaptor). A caller may read it and step
        // it down itself between the array's first and last item, where operator-- does just
        // that. It lives as long as this iterator's adaptor: not across a move or assignment.
        Array *inlineItems() const { return m_limited ? nullptr : m_items; }

    private:
        friend class MorphingBIndex;

        joinable_const_iterator(std::shared_ptr<void> form, std::shared_ptr<void> adaptor, const Slots &slots)
            : m_form(std::move(form)), m_instance(std::move(adaptor)), m_raw(m_instance.get()), m_slots(slots),
              m_items(m_slots.m_items(m_raw))
        {
        }

        // On an item of the adaptor's array, with no limit to heed.
        bool inside() const { return m_items && !m_limited && !m_items->isEnd(); }

        // The adaptor of an iterator that holds none: stateless, so one serves all.
        static void *emptyAdaptor()
        {
            static Empty adaptor;
            return &adaptor;
        }

        std::shared_ptr<void> m_form;
        std::shared_ptr<void> m_instance;
        void *m_raw;
        Slots m_slots;
        // where the adaptor keeps its position (null: the empty form)
        Array *m_items = nullptr;
        // a limit was set: every step goes through the adaptor
        bool m_limited = false;
    };

}
