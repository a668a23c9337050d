// bindex::interface::Impl<Definition>: the table of operations over one form of a morphing
// index: a shared pointer that co-owns the form object, a raw pointer to it (the first
// argument of every slot) and seventeen plain function pointers, in the slot order
// BulkInsertUnique, Insert, BulkErase, Empty, GetAddr, CountUnique, FindExisting,
// UpdateExisting, FindOne, CountExisting, Size, CopyAll, SizeOf, Destroy, Begin, Erase,
// Commit. createInterface<Impl, Form> builds the table of a form; each slot is the static
// execute of a stateless functor over the form type. A table owns one reference to the
// object and never frees stored data; only its Destroy slot does.
// bindex::MorphingBIndexDefinition<T, AddrT, Cmp> names one index kind and its bulk input
// range interface: IInputRange has, for each form, the abstract IContainerInputRange of that
// form (insert, erase, count the new items, count the held ones); the four range slots hand
// the current form to it.
// Thread-safety: a table and its object are used by one thread at a time; only the reference
// count is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include <core/collections/b_index/mb_index_forms.hpp>
#include <core/memory/Memspace.hpp>
#include <core/metaprog/make_shared_void.hpp>

namespace hvk::bindex
{

    template <typename T, typename AddrT, typename Cmp> struct MorphingBIndexDefinition
    {
        using item_type = T;
        using addr_type = AddrT;
        using comp_type = Cmp;
        using form_list = FormList<T, AddrT, Cmp>;
        using ItemCallback = std::function<void(T)>;
        // (items in the range, items inserted)
        using Counts = std::pair<std::uint32_t, std::uint32_t>;

        // A batch of items as one form sees it. The counts stop at the cap.
        template <typename Form> class IContainerInputRange
        {
        public:
            virtual ~IContainerInputRange() = default;
            virtual Counts insert(Form &form, const ItemCallback *callback) const = 0;
            virtual std::size_t erase(Form &form, const ItemCallback *callback) const = 0;
            virtual std::size_t countNew(const Form &form, std::size_t cap) const = 0;
            virtual std::size_t countExisting(const Form &form, std::size_t cap) const = 0;
        };

        template <typename Forms> struct ContainersDefinition;
        template <typename... Forms> struct ContainersDefinition<std::tuple<Forms...>>
        {
            class IInputRange : public IContainerInputRange<Forms>...
            {
            };
        };

        using IInputRange = typename ContainersDefinition<typename form_list::list>::IInputRange;
    };

    namespace interface
    {

        template <typename Definition> struct Impl
        {
            using definition_type = Definition;
            using T = typename Definition::item_type;
            using AddrT = typename Definition::addr_type;
            using IInputRange = typename Definition::IInputRange;
            using ItemCallback = typename Definition::ItemCallback;
            using Counts = typename Definition::Counts;

            std::shared_ptr<void> m_instance;
            void *m_raw = nullptr;

            Counts (*m_bulk_insert_unique)(void *, const IInputRange &, const ItemCallback *) = nullptr;
            void (*m_insert)(void *, const T &) = nullptr;
            std::size_t (*m_bulk_erase)(void *, const IInputRange &, const ItemCallback *) = nullptr;
            bool (*m_empty)(const void *) = nullptr;
            AddrT (*m_get_addr)(const void *) = nullptr;
            std::size_t (*m_count_unique)(const void *, const IInputRange &, std::size_t) = nullptr;
            bool (*m_find_existing)(const void *, const T &) = nullptr;
            bool (*m_update_existing)(void *, const T &, T *) = nullptr;
            bool (*m_find_one)(const void *, T &) = nullptr;
            std::size_t (*m_count_existing)(const void *, const IInputRange &, std::size_t) = nullptr;
            std::size_t (*m_size)(const void *) = nullptr;
            std::size_t (*m_copy_all)(const void *, T *) = nullptr;
            std::size_t (*m_size_of)(const void *) = nullptr;
            void (*m_destroy)(void *, Memspace &) = nullptr;
            std::shared_ptr<void> (*m_begin)(const void *, std::int32_t) = nullptr;
            void (*m_erase)(void *, const T &) = nullptr;
            void (*m_commit)(void *) = nullptr;
        };

        template <typename Form> Form &as(void *instance) { return *static_cast<Form *>(instance); }
        template <typename Form> const Form &as(const void *instance) { return *static_cast<const Form *>(instance); }

        // The four range slots: the range's operation for this form.
        template <typename Definition, typename Form> struct BulkInsertUniqueFunctor
        {
            using Range = typename Definition::template IContainerInputRange<Form>;
            static typename Definition::Counts execute(void *instance, const typename Definition::IInputRange &range,
                                                       const typename Definition::ItemCallback *callback)
            {
                return static_cast<const Range &>(range).insert(as<Form>(instance), callback);
            }
        };
        template <typename Definition, typename Form> struct BulkEraseFunctor
        {
            using Range = typename Definition::template IContainerInputRange<Form>;
            static std::size_t execute(void *instance, const typename Definition::IInputRange &range,
                                       const typename Definition::ItemCallback *callback)
            {
                return static_cast<const Range &>(range).erase(as<Form>(instance), callback);
            }
        };
        template <typename Definition, typename Form> struct CountUniqueFunctor
        {
            using Range = typename Definition::template IContainerInputRange<Form>;
            static std::size_t execute(const void *instance, const typename Definition::IInputRange &range,
                                       std::size_t cap)
            {
                return static_cast<const Range &>(range).countNew(as<Form>(instance), cap);
            }
        };
        template <typename Definition, typename Form> struct CountExistingFunctor
        {
            using Range = typename Definition::template IContainerInputRange<Form>;
            static std::size_t execute(const void *instance, const typename Definition::IInputRange &range,
                                       std::size_t cap)
            {
                return static_cast<const Range &>(range).countExisting(as<Form>(instance), cap);
            }
        };

        // Refused by every form but the sorted vector and the b-index.
        template <typename T, typename Form> struct InsertFunctor
        {
            static void execute(void *instance, const T &item) { as<Form>(instance).insert(item); }
        };
        template <typename T, typename Form> struct EmptyFunctor
        {
            static bool execute(const void *instance) { return forms::isEmpty(as<Form>(instance)); }
        };
        template <typename AddrT, typename Form> struct GetAddrFunctor
        {
            static AddrT execute(const void *instance) { return forms::addressOf<AddrT>(as<Form>(instance)); }
        };
        template <typename T, typename Form> struct FindExistingFunctor
        {
            static bool execute(const void *instance, const T &key) { return forms::findExisting(as<Form>(instance), key); }
        };
        template <typename T, typename Form> struct UpdateExistingFunctor
        {
            static bool execute(void *instance, const T &item, T *old)
            {
                return as<Form>(instance).updateExisting(item, old);
            }
        };
        template <typename T, typename Form> struct FindOneFunctor
        {
            static bool execute(const void *instance, T &item) { return as<Form>(instance).findOne(item); }
        };
        template <typename T, typename Form> struct SizeFunctor
        {
            static std::size_t execute(const void *instance) { return as<Form>(instance).size(); }
        };
        // Requires: room at out for SizeFunctor's count of items.
        template <typename T, typename Form> struct CopyAllFunctor
        {
            static std::size_t execute(const void *instance, T *out) { return forms::copyAll(as<Form>(instance), out); }
        };
        template <typename T, typename Form> struct SizeOfFunctor
        {
            static std::size_t execute(const void *instance) { return forms::storageSize(as<Form>(instance)); }
        };
        // Frees the form's storage through the memspace its handles hold (the index's).
        template <typename T, typename Form> struct DestroyFunctor
        {
            static void execute(void *instance, Memspace &) { as<Form>(instance).destroy(); }
        };
        template <typename T, typename Form> struct BeginFunctor
        {
            static std::shared_ptr<void> execute(const void *instance, std::int32_t direction)
            {
                return forms::makeJoin<T>(as<Form>(instance), direction);
            }
        };
        template <typename T, typename Form> struct EraseFunctor
        {
            static void execute(void *instance, const T &key) { forms::erase(as<Form>(instance), key); }
        };
        template <typename T, typename Form> struct CommitFunctor
        {
            static void execute(void *instance) { as<Form>(instance).commit(); }
        };

    }

}

namespace hvk
{

    // The table of Form over the object (made by make_shared_void for that very type).
    template <typename Impl, typename Form> Impl createInterface(std::shared_ptr<void> instance)
    {
        using namespace bindex::interface;
        using D = typename Impl::definition_type;
        using T = typename Impl::T;
        Impl impl;
        impl.m_raw = instance.get();
        impl.m_instance = std::move(instance);
        impl.m_bulk_insert_unique = &BulkInsertUniqueFunctor<D, Form>::execute;
        impl.m_insert = &InsertFunctor<T, Form>::execute;
        impl.m_bulk_erase = &BulkEraseFunctor<D, Form>::execute;
        impl.m_empty = &EmptyFunctor<T, Form>::execute;
        impl.m_get_addr = &GetAddrFunctor<typename Impl::AddrT, Form>::execute;
        impl.m_count_unique = &CountUniqueFunctor<D, Form>::execute;
        impl.m_find_existing = &FindExistingFunctor<T, Form>::execute;
        impl.m_update_existing = &UpdateExistingFunctor<T, Form>::execute;
        impl.m_find_one = &FindOneFunctor<T, Form>::execute;
        impl.m_count_existing = &CountExistingFunctor<D, Form>::execute;
        impl.m_size = &SizeFunctor<T, Form>::execute;
        impl.m_copy_all = &CopyAllFunctor<T, Form>::execute;
        impl.m_size_of = &SizeOfFunctor<T, Form>::execute;
        impl.m_destroy = &DestroyFunctor<T, Form>::execute;
        impl.m_begin = &BeginFunctor<T, Form>::execute;
        impl.m_erase = &EraseFunctor<T, Form>::execute;
        impl.m_commit = &CommitFunctor<T, Form>::execute;
        return impl;
    }

}
