// The pieces of a morphing index's type-erased joinable iterator (the protocol of
// JoinableIterator.hpp): the iterator of the empty form, and the thirteen operations as
// stateless functors whose static execute casts an untyped pointer to the form's concrete
// iterator (its adaptor) and acts on it, so that the erased iterator keeps plain function
// pointers and no virtual call is made. The adaptors: empty_joinable_const for form 0, the
// sorted-array joinable_const_iterator for forms 1 to 5 (the one item, a sequence's items, a
// sorted vector's items, all in place), the b-index joinable iterator for form 6. Each but the
// empty one keeps its position in a sorted-array iterator that ItemsFunctor hands out.
// Thread-safety: as the adaptors'; one thread at a time.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <core/exception/ThrowIt.hpp>
#include <core/metaprog/make_shared_void.hpp>

namespace hvk::bindex::iterator
{

    // The iterator over no item: at its end from the start, every search fails, stepping or
    // reading raises. Stateless.
    template <typename T> class empty_joinable_const
    {
    public:
        using value_type = T;

        void operator++() { refuseStep(); }
        void operator--() { refuseStep(); }
        T operator*() const
        {
            THROWF(InternalException) << "attempt to dereference end iterator";
            __builtin_unreachable();
        }
        static bool isEnd() { return true; }
        static void stop() {}
        static bool join(const T &, std::int32_t) { return false; }
        static void joinBound(const T &) {}
        static std::pair<T, bool> peek(const T &key) { return {key, false}; }
        // No limit is kept.
        static bool limitBy(const T &) { return false; }
        static bool hasLimit() { return false; }
        static const T &getLimit()
        {
            static const T zero = std::bit_cast<T>(std::array<std::uint8_t, sizeof(T)>{});
            return zero;
        }
        empty_joinable_const clone() const { return {}; }
        static bool isNextKeyDuplicated() { return false; }

    private:
        static void refuseStep()
        {
            THROWF(InternalException) << "increment out of bounds with empty const iterator";
        }
    };

    template <typename A> A &as(void *instance) { return *static_cast<A *>(instance); }
    template <typename A> const A &as(const void *instance) { return *static_cast<const A *>(instance); }

    template <typename T, typename A> struct IncrementFunctor
    {
        static void execute(void *it) { ++as<A>(it); }
    };
    template <typename T, typename A> struct DecrementFunctor
    {
        static void execute(void *it) { --as<A>(it); }
    };
    // The item by value: stored items lie at any byte.
    template <typename T, typename A> struct ConstDerefFunctor
    {
        static T execute(const void *it) { return *as<A>(it); }
    };
    template <typename T, typename A> struct IsEndFunctor
    {
        static bool execute(const void *it) { return as<A>(it).isEnd(); }
    };
    template <typename T, typename A> struct StopFunctor
    {
        static void execute(void *it) { as<A>(it).stop(); }
    };
    template <typename T, typename A> struct JoinFunctor
    {
        static bool execute(void *it, const T &key, std::int32_t direction) { return as<A>(it).join(key, direction); }
    };
    template <typename T, typename A> struct JoinBoundFunctor
    {
        static void execute(void *it, const T &key) { as<A>(it).joinBound(key); }
    };
    template <typename T, typename A> struct PeekFunctor
    {
        static std::pair<T, bool> execute(const void *it, const T &key) { return as<A>(it).peek(key); }
    };
    template <typename T, typename A> struct LimitByFunctor
    {
        static bool execute(void *it, const T &key) { return as<A>(it).limitBy(key); }
    };
    template <typename T, typename A> struct HasLimitFunctor
    {
        static bool execute(const void *it) { return as<A>(it).hasLimit(); }
    };
    template <typename T, typename A> struct GetLimitFunctor
    {
        static const T &execute(const void *it) { return as<A>(it).getLimit(); }
    };
    template <typename T, typename A> struct CloneFunctor
    {
        static std::shared_ptr<void> execute(const void *it) { return make_shared_void<A>(as<A>(it).clone()); }
    };
    template <typename T, typename A> struct IsNextKeyDuplicatedFunctor
    {
        static bool execute(const void *it) { return as<A>(it).isNextKeyDuplicated(); }
    };
    // The sorted-array iterator that holds the adaptor's position: the adaptor itself (forms 1
    // to 5), the b-index iterator's block iterator, none for the empty form.
    template <typename Array, typename A> struct ItemsFunctor
    {
        static Array *execute(void *it)
        {
            if constexpr (std::is_same_v<A, Array>) {
                return &as<A>(it);
            } else if constexpr (requires(A &a) { a.blockIterator(); }) {
                return &as<A>(it).blockIterator();
            } else {
                return nullptr;
            }
        }
    };

}
