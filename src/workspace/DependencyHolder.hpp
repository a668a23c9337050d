// DependencyHolder / DependencyWrapper<T>: what keeps a fixture's resource alive as long as the
// fixture: the fixture's dependency list holds one wrapper per resource, in the order the
// resources were added, and releases them first to last when it goes.
#pragma once

#include <memory>
#include <utility>

namespace hvk
{

    class DependencyHolder
    {
    public:
        virtual ~DependencyHolder() = default;
    };

    template <typename T> class DependencyWrapper : public DependencyHolder
    {
    public:
        explicit DependencyWrapper(std::shared_ptr<T> resource) : m_resource(std::move(resource)) {}

    private:
        std::shared_ptr<T> m_resource;
    };

}
