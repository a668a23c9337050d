#include "object_model/tags/TagTestSupport.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>

#include <object_model/tags/TagDef.hpp>

namespace hvk::object_model
{

    using TagDefTest = test::TagIndexTest;

    // A memo type used as a tag stands for its class in whichever prefix asks: one definition
    // resolves to each prefix's own class (made there when missing), back and forth, and belongs
    // to none of them.
    TEST_F(TagDefTest, ATypeTagResolvesInEveryPrefixThatAsks)
    {
        const TypeObjectSharedPtr type = test::makeMemoType("Shape", "tagtests", "{}");
        const swine_ptr<Fixture> other = m_workspace->open(PrefixName("q"), AccessType::READ_WRITE);
        ClassFactory &here = getClassFactory(*m_fixture);
        ClassFactory &there = getClassFactory(*other);
        TagDef def(type.get(), TagDef::type_as_tag{});
        const auto expected = [&](ClassFactory &factory) {
            const auto cls = factory.tryGetExistingType(type.get());
            return std::pair<std::uint64_t, std::uint64_t>(factory.getFixture()->getUUID(),
                                                           cls ? cls->getMembersMatrix().getAddress().m_value : 0);
        };
        for (ClassFactory *factory : {&here, &there, &here, &there}) {
            const auto resolved = def.getLongAddress(*factory);
            EXPECT_EQ(resolved, expected(*factory));
            EXPECT_NE(resolved.second, 0u);
            EXPECT_EQ(def.getAddress(*factory), resolved.second);
            EXPECT_EQ(def.tryGetFixtureUUID(), 0u);
        }
        EXPECT_NE(expected(here), expected(there));
    }

    // Type tags are equal by their type object, before and after resolution in any prefix, and
    // never equal to an object tag, even one at the same UUID and address; object tags by UUID
    // and address. A type tag hashes to its type object's pointer.
    TEST_F(TagDefTest, TypeTagsCompareByTypeObject)
    {
        const TypeObjectSharedPtr shape = test::makeMemoType("Shape", "tagtests", "{}");
        const TypeObjectSharedPtr other_type = test::makeMemoType("Other", "tagtests", "{}");
        const swine_ptr<Fixture> other = m_workspace->open(PrefixName("q"), AccessType::READ_WRITE);
        TagDef resolved_here(shape.get(), TagDef::type_as_tag{});
        TagDef resolved_there(shape.get(), TagDef::type_as_tag{});
        const TagDef unresolved(shape.get(), TagDef::type_as_tag{});
        const TagDef another(other_type.get(), TagDef::type_as_tag{});
        const auto [uuid, address] = resolved_here.getLongAddress(getClassFactory(*m_fixture));
        resolved_there.getLongAddress(getClassFactory(*other));
        const TagDef object_tag(uuid, address, Py_None);

        EXPECT_EQ(resolved_here, resolved_there);
        EXPECT_EQ(resolved_here, unresolved);
        EXPECT_NE(unresolved, another);
        EXPECT_NE(resolved_here, object_tag);
        EXPECT_NE(object_tag, resolved_here);
        EXPECT_EQ(object_tag, TagDef(uuid, address, nullptr));
        EXPECT_NE(object_tag, TagDef(uuid + 1, address, nullptr));
        for (const TagDef *def : std::initializer_list<const TagDef *>{&resolved_here, &resolved_there, &unresolved}) {
            EXPECT_EQ(def->getHash(), reinterpret_cast<std::uintptr_t>(shape.get()));
        }
        EXPECT_EQ(object_tag.getHash(), uuid ^ address);
    }

}
