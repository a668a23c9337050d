// make_shared_void<T>(args...): a new T built from the arguments, owned through an untyped
// shared pointer that destroys it as a T, whatever its owners take it for. Holders
// of objects of varying types (a morphing index's forms and iterators, structures kept in
// untyped slots) make them through it and cast the stored address back to the type they know.
// The object and the shared count are one allocation (made and destroyed for each iterator a
// morphing index begins); when it fails or the constructor throws nothing is leaked.
// Thread-safety: the reference counts are those of std::shared_ptr.
#pragma once

#include <memory>
#include <utility>

namespace hvk
{

    template <typename T, typename... Args> std::shared_ptr<void> make_shared_void(Args &&...args)
    {
        return std::make_shared<T>(std::forward<Args>(args)...);
    }

}
