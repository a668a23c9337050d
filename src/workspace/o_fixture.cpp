#include <workspace/o_fixture.hpp>

#include <core/memory/Memspace.hpp>
#include <core/memory/MetaAllocator.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk
{

    o_fixture o_fixture::read(const std::shared_ptr<Prefix> &prefix, MetaAllocator &allocator)
    {
        Memspace memspace(Memspace::tag_from_reference(), prefix, allocator);
        const v_object<o_fixture> root(tag_verified(), mptr(memspace, allocator.getFirstAddress()));
        return *root;
    }

}
