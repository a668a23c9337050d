#include <bindings/python/DataFilter.hpp>

namespace hvk::python
{

    void authorizeDataFilterFetch(const swine_ptr<Fixture> &, const object_model::Class &, UniqueAddress) {}

}
