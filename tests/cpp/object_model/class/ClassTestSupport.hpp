// ClassTest: the prefix of ClassPartsTest with classes made as the class factory makes them
// (one object reference from the creator) or by the factory itself from Python types, and opened
// again by address.
#pragma once

#include "object_model/MemoTypeSupport.hpp"
#include "object_model/class/ClassPartsTestSupport.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <core/memory/Address.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::test
{

    class ClassTest : public ClassPartsTest
    {
    protected:
        using Class = object_model::Class;

        std::shared_ptr<Class> makeClass(const std::string &name, object_model::ClassFlags options = {},
                                         std::shared_ptr<Class> base = {},
                                         const std::vector<std::string> &init_vars = {})
        {
            FixtureLock lock(m_fixture);
            auto type = std::make_shared<Class>(m_fixture, name, std::optional<std::string>("shapes"), nullptr,
                                                nullptr, init_vars, options, std::move(base));
            type->getHandle().modify()->getHeader().incRef(false);
            return type;
        }

        std::shared_ptr<Class> openClass(Address address) { return std::make_shared<Class>(m_fixture, address); }

        // The class committed (as its factory does for the fixture's commit) and the prefix
        // reopened; the class opened again.
        std::shared_ptr<Class> reopenClass(std::shared_ptr<Class> &type)
        {
            const Address address = type->getAddress();
            type->commit();
            type.reset();
            reopen();
            return openClass(address);
        }

        // The class of the type through the fixture's class factory. Requires: the global lock.
        std::shared_ptr<Class> create(PyTypeObject *type)
        {
            FixtureLock lock(m_fixture);
            return object_model::getClassFactory(*m_fixture).getOrCreateType(type);
        }

        static object_model::MemberID memberId(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> entries)
        {
            object_model::MemberID result;
            for (const auto &[field_id, fidelity] : entries) {
                result.assign(object_model::FieldID(field_id), fidelity);
            }
            return result;
        }
    };

}
