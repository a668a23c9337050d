// Test support for the tree algorithms: stand-in node kinds of the three node classes (b-index
// nodes, map nodes, SGB nodes) keyed by a u64, and TestTree, a tree in a real memspace that is
// built from a shape text, node by node through the link setters, and read back through new
// node pointers (so what the tests see is what is stored, not what a handle remembers).
// Shape text: a key, optionally followed by "(left,right)" where either side may be empty:
// "4(2(1,3),6(5,))". Keys of the key-value kind are written key.value ("10.2"; value 0 is
// written as the bare key).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/collections/intrusive_tree/SGB_IntrusiveNode.hpp>
#include <core/collections/intrusive_tree/base_traits.hpp>
#include <core/collections/intrusive_tree/o_sgtree_node_traits.hpp>
#include <core/collections/intrusive_tree/sg_tree_data.hpp>
#include <core/collections/intrusive_tree/tree_algorithms.hpp>
#include <core/collections/intrusive_tree/v_map_node_traits.hpp>
#include <core/serialization/simple.hpp>
#include <support/TestMemspace.hpp>

namespace hvk::testing
{

#pragma pack(push, 1)
    // A b-index node payload as the node trees store it: the item, then the u64 address of
    // the node's data block (0 here).
    template <typename T> struct TestBlockNode
    {
        T m_item;
        std::uint64_t m_block = 0;

        explicit TestBlockNode(const T &item) : m_item(item) {}
        T get_key() const { return m_item; }
    };

    // An item ordered by its key alone, as key_value items are.
    struct KeyValue
    {
        std::uint64_t m_key;
        std::uint64_t m_value;
    };

    // An SGB-shaped node: the links, u16 node size, u16 item count, then one u32 item.
    class TestSgbNode : public o_fixed<TestSgbNode>
    {
    public:
        explicit TestSgbNode(std::uint32_t item) : m_size(sizeof(TestSgbNode)), m_count(1), m_item(item) {}
        std::uint32_t get_key() const { return m_item; }

        tree_ptr_set<std::uint64_t> m_links;
        std::uint16_t m_size;
        std::uint16_t m_count;
        std::uint32_t m_item;
    };
#pragma pack(pop)

    // Orders key-value items, and bare u64 keys against them, by the key alone.
    struct KeyValueLess
    {
        static std::uint64_t keyOf(const KeyValue &item) { return item.m_key; }
        static std::uint64_t keyOf(std::uint64_t key) { return key; }
        template <typename A, typename B> bool operator()(const A &lhs, const B &rhs) const
        {
            return keyOf(lhs) < keyOf(rhs);
        }
    };

    // How a test kind makes a node from a shape entry and names it back.
    struct ShapeKey
    {
        std::uint64_t m_key;
        std::uint64_t m_value = 0;
    };

    struct BIndexU64Kind
    {
        using kind = o_sgtree_node_traits<TestBlockNode<std::uint64_t>, std::less<>>;
        using node = kind::node;
        using head_type = sg_tree_data<kind::node_type>;

        static node create(Memspace &ms, const ShapeKey &key) { return node(ms, key.m_key); }
        static std::uint64_t probe(const ShapeKey &key) { return key.m_key; }
        static std::string label(const kind::node_ptr &p) { return std::to_string(p->get_key()); }
    };

    struct KeyValueKind
    {
        using kind = o_sgtree_node_traits<TestBlockNode<KeyValue>, KeyValueLess>;
        using node = kind::node;
        using head_type = sg_tree_data<kind::node_type>;

        static node create(Memspace &ms, const ShapeKey &key) { return node(ms, KeyValue{key.m_key, key.m_value}); }
        static KeyValue probe(const ShapeKey &key) { return {key.m_key, key.m_value}; }
        static std::string label(const kind::node_ptr &p)
        {
            const KeyValue item = p->get_key();
            const std::string key = std::to_string(item.m_key);
            return item.m_value == 0 ? key : key + "." + std::to_string(item.m_value);
        }
    };

    // Keys are zero-padded numbers, so that the string order is the numbers' order.
    struct MapU32Kind
    {
        using kind = v_map_node_traits<o_simple<std::uint32_t>>;
        using node = kind::node;
        using head_type = sg_tree_data<kind::node_type>;

        static std::string text(std::uint64_t key)
        {
            char buf[24];
            std::snprintf(buf, sizeof(buf), "k%06llu", static_cast<unsigned long long>(key));
            return buf;
        }
        static node create(Memspace &ms, const ShapeKey &key)
        {
            return node(ms, text(key.m_key), static_cast<std::uint32_t>(key.m_key));
        }
        static std::string probe(const ShapeKey &key) { return text(key.m_key); }
        static std::string label(const kind::node_ptr &p) { return std::to_string(p->value().value()); }
    };

    struct SgbKind
    {
        using node = SGB_IntrusiveNode<TestSgbNode, std::uint32_t, std::less<>>;
        using head_type = sg_tree_data<TestSgbNode>;

        static node create(Memspace &ms, const ShapeKey &key)
        {
            return node(ms, static_cast<std::uint32_t>(key.m_key));
        }
        static std::uint32_t probe(const ShapeKey &key) { return static_cast<std::uint32_t>(key.m_key); }
        static std::string label(const node::node_ptr &p) { return std::to_string(p->get_key()); }
    };

    template <typename KindT> class TestTree
    {
    public:
        using node = typename KindT::node;
        using traits = base_traits_t<node>;
        using node_ptr = typename traits::node_ptr;
        using algo = intrusive::detail::tree_algorithms<traits>;

        // A new empty tree: a zeroed head whose left and right links name the head itself.
        explicit TestTree(Memspace &ms) : m_ms(ms)
        {
            v_object<typename KindT::head_type> head(ms, AccessFlags());
            m_head = head.getAddress();
            node_ptr h = header();
            traits::set_left(h, h);
            traits::set_right(h, h);
        }

        // An existing tree from its head's address.
        TestTree(Memspace &ms, Address head) : m_ms(ms), m_head(head) {}

        Memspace &memspace() const { return m_ms; }
        Address headAddress() const { return m_head; }
        // A new, unmapped pointer on the header (or any record of the tree).
        node_ptr header() const { return node_ptr(m_ms, m_head); }
        node_ptr at(Address address) const { return node_ptr(m_ms, address); }

        // A new unlinked node.
        node_ptr make(std::uint64_t key, std::uint64_t value = 0) { return KindT::create(m_ms, {key, value}); }

        // Inserts a new node after every node with an equal key, as the container does: search,
        // create, link. Returns the depth the search reported.
        std::uint64_t insert(std::uint64_t key, std::uint64_t value = 0)
        {
            typename algo::link_data data;
            std::uint64_t depth = ~std::uint64_t(0);
            node_ptr h = header();
            algo::link_equal_upper_bound(h, KindT::probe({key, value}), typename traits::comp_t(), data, &depth);
            node_ptr z = make(key, value);
            algo::link(h, z, data.node, data.link_left);
            return depth;
        }

        // Builds the shape text as the whole tree (which must be empty) by writing links
        // directly; returns the nodes in the order the text names them.
        std::vector<Address> build(const std::string &shape)
        {
            std::vector<Address> made;
            std::size_t pos = 0;
            node_ptr h = header();
            node_ptr root = parse(shape, pos, h, made);
            if (pos != shape.size()) {
                throw std::invalid_argument("trailing shape text: " + shape);
            }
            traits::set_parent(h, root);
            traits::set_left(h, root.isNull() ? h : algo::minimum(root));
            traits::set_right(h, root.isNull() ? h : algo::maximum(root));
            return made;
        }

        // The tree's shape text, read from the stored links.
        std::string shape() const { return shapeOf(traits::get_parent(header())); }
        std::string label(const node_ptr &p) const { return p.isNull() ? "-" : KindT::label(reloaded(p)); }
        std::string label(Address address) const { return label(at(address)); }

        // The node of the label among the nodes build returned (a test failure when none).
        node_ptr byLabel(const std::vector<Address> &made, const std::string &text) const
        {
            for (Address address : made) {
                if (label(address) == text) {
                    return at(address);
                }
            }
            ADD_FAILURE() << "no node " << text;
            return node_ptr();
        }

        // Labels in in-order, walked with next_node from the header's leftmost node.
        std::vector<std::string> inOrder() const
        {
            std::vector<std::string> result;
            const node_ptr h = header();
            for (node_ptr p = traits::get_left(h); !same_node(p, h); p = algo::next_node(p)) {
                result.push_back(KindT::label(p));
            }
            return result;
        }

        // Checks every parent link against the child link naming it, the in-order sequence
        // against the order, and the header's links against the root and the extremes;
        // returns the node count.
        std::size_t check() const
        {
            const node_ptr h = header();
            const node_ptr root = traits::get_parent(h);
            if (root.isNull()) {
                EXPECT_EQ(traits::get_left(h).getAddress(), m_head);
                EXPECT_EQ(traits::get_right(h).getAddress(), m_head);
                return 0;
            }
            EXPECT_EQ(traits::get_parent(root).getAddress(), m_head);
            std::vector<node_ptr> nodes;
            collect(root, nodes);
            const typename traits::comp_t comp;
            for (std::size_t i = 1; i < nodes.size(); ++i) {
                EXPECT_FALSE(comp(nodes[i], nodes[i - 1])) << "order at " << KindT::label(nodes[i]);
            }
            EXPECT_EQ(traits::get_left(h).getAddress(), nodes.front().getAddress());
            EXPECT_EQ(traits::get_right(h).getAddress(), nodes.back().getAddress());
            return nodes.size();
        }

        // The number of links from the root down to the deepest node, plus 1; 0 when empty.
        std::size_t height() const { return heightOf(traits::get_parent(header())); }

    private:
        static bool isDigit(char c) { return c >= '0' && c <= '9'; }

        static std::uint64_t number(const std::string &text, std::size_t &pos)
        {
            std::uint64_t value = 0;
            while (pos < text.size() && isDigit(text[pos])) {
                value = value * 10 + static_cast<std::uint64_t>(text[pos++] - '0');
            }
            return value;
        }

        node_ptr parse(const std::string &text, std::size_t &pos, node_ptr &parent, std::vector<Address> &made)
        {
            if (pos >= text.size() || !isDigit(text[pos])) {
                return node_ptr();
            }
            ShapeKey key{number(text, pos)};
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                key.m_value = number(text, pos);
            }
            node_ptr n = KindT::create(m_ms, key);
            made.push_back(n.getAddress());
            traits::set_parent(n, parent);
            if (pos < text.size() && text[pos] == '(') {
                ++pos;
                traits::set_left(n, parse(text, pos, n, made));
                expect(text, pos, ',');
                traits::set_right(n, parse(text, pos, n, made));
                expect(text, pos, ')');
            }
            return n;
        }

        static void expect(const std::string &text, std::size_t &pos, char c)
        {
            if (pos >= text.size() || text[pos] != c) {
                throw std::invalid_argument("bad shape text: " + text);
            }
            ++pos;
        }

        std::string shapeOf(const node_ptr &p) const
        {
            if (p.isNull()) {
                return "";
            }
            const node_ptr left = traits::get_left(p);
            const node_ptr right = traits::get_right(p);
            std::string text = KindT::label(p);
            if (!left.isNull() || !right.isNull()) {
                text += "(" + shapeOf(left) + "," + shapeOf(right) + ")";
            }
            return text;
        }

        // The subtree's nodes in in-order, each child's parent link checked on the way.
        void collect(const node_ptr &p, std::vector<node_ptr> &nodes) const
        {
            const node_ptr left = traits::get_left(p);
            const node_ptr right = traits::get_right(p);
            for (const node_ptr *child : {&left, &right}) {
                if (!child->isNull()) {
                    EXPECT_EQ(traits::get_parent(*child).getAddress(), p.getAddress())
                        << "parent of " << KindT::label(*child);
                }
            }
            if (!left.isNull()) {
                collect(left, nodes);
            }
            nodes.push_back(p);
            if (!right.isNull()) {
                collect(right, nodes);
            }
        }

        std::size_t heightOf(const node_ptr &p) const
        {
            if (p.isNull()) {
                return 0;
            }
            return 1 + std::max(heightOf(traits::get_left(p)), heightOf(traits::get_right(p)));
        }

        Memspace &m_ms;
        Address m_head;
    };

}
