// Node pointers: a tree node is reached through a v_ptr over its stored layout (slot 0, realm
// 0), made from a link and mapped on its first read. These helpers give node identity and the
// views that the tree code needs of handles:
// - same_node: two handles stand on the same record when their memspaces are the same object
//   and their addresses are equal (a null handle with a memspace differs from one without);
//   state, options and mappings are not compared.
// - as_node_ptr: a handle of another type (the tree's head handle) seen as a node pointer: a
//   copy sharing its mapping and state.
// - reloaded: a new, unmapped handle on the same record, whose first read maps the newest
//   bytes. A handle mapped for reading before another handle's first write to the same page in
//   a commit cycle keeps showing the older bytes; reloading is the way past that.
// Plain functions over handles; thread-safety as vtypeless.
#pragma once

#include <core/vspace/vtypeless.hpp>

namespace hvk
{

    inline bool same_node(const vtypeless &lhs, const vtypeless &rhs)
    {
        return lhs.getMemspacePtr() == rhs.getMemspacePtr() && lhs.getAddress() == rhs.getAddress();
    }

    template <typename PtrT> PtrT as_node_ptr(const vtypeless &handle)
    {
        PtrT result;
        static_cast<vtypeless &>(result) = handle;
        return result;
    }

    // A null handle stays as it is.
    template <typename PtrT> PtrT reloaded(const PtrT &handle)
    {
        if (handle.isNull()) {
            return handle;
        }
        return PtrT(handle.getMemspace(), handle.getAddress());
    }

}
