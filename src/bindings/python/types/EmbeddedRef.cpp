/*
 * Resolves an embedded layout's root to its mapped record, fixture and addresses, going through
 * the root's memo core on each call and caching nothing.
 */
#include <bindings/python/types/EmbeddedRef.hpp>

#include <bindings/python/Memo.hpp>
#include <core/exception/ThrowIt.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    namespace
    {
        const PyToolkit::MemoImmutableObject &rootCore(PyObject *root) { return coreOf<MemoImmutableRecord>(root); }
    }

    const std::uint8_t *detail::rootRecordStart(PyObject *root)
    {
        const PyToolkit::MemoImmutableObject &core = rootCore(root);
        // The handle is tested before anything dereferences it; requireFixture then has to pass
        // before the record's address is taken.
        if (core.getHandle().isNull()) {
            THROWF(InternalException) << "Embedded object retrieval requires an initialized root language object";
        }
        core.requireFixture();
        return reinterpret_cast<const std::uint8_t *>(&*core.getHandle());
    }

    swine_ptr<Fixture> detail::rootFixture(PyObject *root) { return rootCore(root).getFixture(); }

    Address EmbeddedObjectRef::getAddress() const { return rootCore(rootObject()).getAddress() + getOffset(); }

    UniqueAddress EmbeddedObjectRef::getUniqueAddress() const
    {
        // The embedded object has no instance id of its own, so it borrows the root's.
        return UniqueAddress(getAddress(), rootCore(rootObject()).getUniqueAddress().getInstanceId());
    }

}
