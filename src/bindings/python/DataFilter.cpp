#include <bindings/python/DataFilter.hpp>

#include <bindings/python/PermissionException.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk::python
{

    void authorizeDataFilterFetch(const swine_ptr<Fixture> &, const object_model::Class &, UniqueAddress) {}

    void appendDataFilterPredicate(const swine_ptr<Fixture> &fixture, const std::shared_ptr<object_model::Class> &cls,
                                   object_model::ObjectIterable::PredicateList &)
    {
        const bool access_control = cls && cls->isAccessControl();
        if (cls && !access_control) {
            return;
        }
        if (!fixture->getFilterState()) {
            // fails closed: a filter of another prefix says nothing about this one
            if (access_control) {
                throw PermissionException("data filter must be initialized before querying an access-controlled type");
            }
            return;
        }
        THROWF_COLD(InternalException, "Not built yet: data filter predicate");
    }

}
