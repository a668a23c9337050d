// The seven forms of a morphing index and the operations on them that the interface table and
// the bulk input ranges share. bindex::type numbers the forms; bindex::FormList names their
// types for one item type, address type and order; bindex::forms holds what the forms do
// differently (lookup, copy, measure, erase, address, iterator), so that the table and the
// ranges call one function per operation whatever the form:
//   0 empty_index          no item, no storage, address 0
//   1 IttyIndex            one item held in memory, the item's bytes as address
//   2, 3, 4                v_sorted_sequence of exactly 2, 3, 4 items
//   5                      v_sorted_vector (the b-index's data block) of at most 48 items
//   6                      v_bindex
// The sorted vector is the b-index's own block type, so that a b-index is built from it
// directly; its address is handed out as the index's address type like every other form's.
// Stateless helpers; thread-safety as the forms'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

#include <core/collections/b_index/IttyIndex.hpp>
#include <core/collections/b_index/bindex_iterator.hpp>
#include <core/collections/b_index/empty_index.hpp>
#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/b_index/v_sorted_sequence.hpp>
#include <core/collections/b_index/v_sorted_vector.hpp>
#include <core/memory/Address.hpp>
#include <core/metaprog/make_shared_void.hpp>

namespace hvk::bindex
{

    // The form of a morphing index, stored by its owners in one byte beside the address value.
    enum class type : std::uint8_t
    {
        empty = 0,
        itty = 1,
        sorted_sequence_2 = 2,
        sorted_sequence_3 = 3,
        sorted_sequence_4 = 4,
        sorted_vector = 5,
        bindex = 6,
    };

    inline constexpr int c_form_count = 7;

    template <typename T, typename AddrT, typename Cmp> struct FormList
    {
        using index_type = v_bindex<T, AddrT, Cmp>;
        using list = std::tuple<empty_index<AddrT>, IttyIndex<T, AddrT, Cmp>, v_sorted_sequence<T, 2, AddrT, Cmp>,
                                v_sorted_sequence<T, 3, AddrT, Cmp>, v_sorted_sequence<T, 4, AddrT, Cmp>,
                                typename index_type::block_type, index_type>;
        template <int N> using form = std::tuple_element_t<N, list>;
        static_assert(std::tuple_size_v<list> == c_form_count);
    };

    namespace forms
    {

        // The memory forms and the sequences answer through their own members; the sorted
        // vector and the b-index through the overloads below.

        template <typename Form, typename T> bool findExisting(const Form &form, const T &key)
        {
            if constexpr (requires { form.findExisting(key); }) {
                return form.findExisting(key);
            } else {
                return form.find(key);
            }
        }
        template <typename T, typename A, typename C> bool findExisting(const v_sorted_vector<T, A, C> &vector, const T &key)
        {
            return vector.find(key) != vector.end();
        }
        template <typename T, typename A, typename C> bool findExisting(const v_bindex<T, A, C> &index, const T &key)
        {
            T copy = key;
            return index.findOne(copy);
        }

        template <typename Form> bool isEmpty(const Form &form) { return form.empty(); }
        template <typename T, typename A, typename C> bool isEmpty(const v_sorted_vector<T, A, C> &vector)
        {
            return vector.size() == 0;
        }

        // Writes the items ascending to out; returns their number. Requires: room for them.
        template <typename Form, typename T> std::size_t copyAll(const Form &form, T *out) { return form.copyAll(out); }
        template <typename T, typename A, typename C> std::size_t copyAll(const v_sorted_vector<T, A, C> &vector, T *out)
        {
            const std::size_t n = vector.size();
            std::memcpy(static_cast<void *>(out), vector.begin(), n * sizeof(T));
            return n;
        }
        template <typename T, typename A, typename C> std::size_t copyAll(const v_bindex<T, A, C> &index, T *out)
        {
            std::size_t n = 0;
            for (auto it = index.begin(), end = index.end(); it != end; ++it) {
                out[n++] = *it;
            }
            return n;
        }

        // Bytes of storage the form holds.
        template <typename Form> std::uint64_t storageSize(const Form &form) { return form.getStorageSize(); }
        template <typename T, typename A, typename C> std::uint64_t storageSize(const v_sorted_vector<T, A, C> &vector)
        {
            return v_sorted_vector<T, A, C>::Block::measure(static_cast<std::uint32_t>(vector.capacity()));
        }
        // The head figure, the node records (one more than the nodes) and the blocks.
        template <typename T, typename A, typename C> std::uint64_t storageSize(const v_bindex<T, A, C> &index)
        {
            const auto figures = index.calculateStorageSize();
            return figures.tree_head_bytes + figures.node_bytes + figures.data_bytes;
        }

        // Removes the stored item equivalent to the key; the memory forms and the sequences
        // refuse.
        template <typename Form, typename T> void erase(Form &form, const T &key) { form.erase(key); }
        template <typename T, typename A, typename C> void erase(v_sorted_vector<T, A, C> &vector, const T &key)
        {
            const std::uint8_t *position = vector.find(key);
            if (position != vector.end()) {
                vector.eraseItem(position);
            }
        }
        template <typename T, typename A, typename C> void erase(v_bindex<T, A, C> &index, const T &key)
        {
            auto position = index.find(key);
            if (!(position == index.end())) {
                index.erase(position);
            }
        }

        // The address value: the item's bytes for one item, 0 for none, else the storage
        // address in the first 8 bytes (the rest 0).
        template <typename AddrT, typename Form> AddrT addressOf(const Form &form)
        {
            return AddrT(Address(form.getAddress()));
        }
        template <typename AddrT, typename T, typename C> AddrT addressOf(const IttyIndex<T, AddrT, C> &form)
        {
            return form.getAddress();
        }
        template <typename AddrT> AddrT addressOf(const empty_index<AddrT> &) { return AddrT(); }

        // The form's joinable iterator.
        template <typename T, typename Form> auto beginJoin(const Form &form, std::int32_t direction)
        {
            return form.beginJoin(direction);
        }
        template <typename T, typename AddrT> iterator::empty_joinable_const<T> beginJoin(const empty_index<AddrT> &,
                                                                                          std::int32_t)
        {
            return {};
        }

        template <typename T, typename Form> using joinable_of = decltype(beginJoin<T>(std::declval<const Form &>(), 0));

        // The form's joinable iterator in an untyped shared instance; a b-index's is built in
        // place, so that no handle of it is moved.
        template <typename T, typename Form> std::shared_ptr<void> makeJoin(const Form &form, std::int32_t direction)
        {
            return make_shared_void<joinable_of<T, Form>>(beginJoin<T>(form, direction));
        }
        template <typename T, typename A, typename C>
        std::shared_ptr<void> makeJoin(const v_bindex<T, A, C> &index, std::int32_t direction)
        {
            return make_shared_void<typename v_bindex<T, A, C>::joinable_const_iterator>(
                index.getTree(), index.getNodeCapacity(), direction);
        }

    }

}
