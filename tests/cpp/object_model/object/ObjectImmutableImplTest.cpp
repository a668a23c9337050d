#include <gtest/gtest.h>

#include <memory>

#include <object_model/object/Object.hpp>
#include <testing/ExpectError.hpp>

#include "object_model/object/ImmutableTestSupport.hpp"

namespace hvk::object_model
{

    using hvk::testing::expectError;
    using python::shared_py_object;
    using test::TestImmutable;

    namespace
    {
        class ObjectImmutableImplTest : public test::ImmutableTest
        {
        protected:
            static ObjectInitializerManager &manager() { return ObjectInitializerManager::instance(); }
        };
    }

    TEST_F(ObjectImmutableImplTest, PendingHandlesCollectInImmutableInitializers)
    {
        const std::shared_ptr<Class> cls = m_class;
        auto by_class = std::make_unique<TestImmutable>(cls);
        auto by_resolver = std::make_unique<TestImmutable>([cls](const swine_ptr<Fixture> &) { return cls; });
        ASSERT_EQ(manager().getActiveCount(), 2u);
        for (std::uint32_t i = 0; i < 2; ++i) {
            EXPECT_NE(dynamic_cast<const ImmutableObjectInitializer *>(manager().slotAt(i)), nullptr);
        }
        // bound to the prefix, its class resolves and its initializer can close
        ObjectInitializer *resolving = manager().findInitializer(ObjectAnyImpl::of(*by_resolver).identity());
        ASSERT_NE(resolving, nullptr);
        EXPECT_TRUE(resolving->trySetFixture(m_fixture));
        EXPECT_EQ(resolving->getClassPtr(), cls);
        // a closed immutable initializer is reused by the next immutable object
        by_resolver.reset();
        const ObjectInitializer *kept = manager().slotAt(1);
        const std::uint64_t created = manager().getCreatedCount();
        auto again = std::make_unique<TestImmutable>(cls);
        EXPECT_EQ(manager().slotAt(1), kept);
        EXPECT_EQ(manager().getCreatedCount(), created);
        again.reset();
        // a mutable object takes the slot over with its own kind, and gives it back
        {
            const Object<hvk::test::MemberTestToolkit> mutable_object(cls);
            EXPECT_EQ(dynamic_cast<const ImmutableObjectInitializer *>(manager().slotAt(1)), nullptr);
        }
        again = std::make_unique<TestImmutable>(cls);
        EXPECT_NE(dynamic_cast<const ImmutableObjectInitializer *>(manager().slotAt(1)), nullptr);
        again.reset();
        by_class.reset();
        EXPECT_EQ(manager().getActiveCount(), 0u);
    }

    TEST_F(ObjectImmutableImplTest, WrappedPendingObjectsAreImmutableMemoObjects)
    {
        const shared_py_object memo = pending();
        const python::PyTypeManager &types = python::PyToolkit::getTypeManager();
        EXPECT_EQ(types.getTypeId(memo.get()), bindings::TypeId::MEMO_IMMUTABLE_OBJECT);
        EXPECT_TRUE(python::PyToolkit::isMemoImmutableObject(memo.get()));
        EXPECT_FALSE(types.extractObject(memo.get()).hasRecord());
        EXPECT_EQ(&getInitializer(memo.get()), tryGetImmutableInitializer(memo.get()));
        EXPECT_EQ(&getInitializer(memo.get()).getClass(), m_class.get());

        const shared_py_object plain = eval("(1,)");
        EXPECT_FALSE(python::PyToolkit::isMemoImmutableObject(plain.get()));
        EXPECT_EQ(tryGetImmutableInitializer(plain.get()), nullptr);
        expectError<InputException>([&] { types.extractObject(plain.get()); }, "Expected a memo object");
    }

    TEST_F(ObjectImmutableImplTest, ClosingReleasesNestedPendingObjectsLast)
    {
        // the holder's initializer holds the only reference to the nested object, whose own
        // close moves slots while the holder's is being closed
        shared_py_object holder = pending();
        shared_py_object nested = pending();
        const shared_py_object other = pending();
        setObject(holder.get(), 0, StorageClass::OBJECT_REF, nested.get());
        ASSERT_EQ(manager().slotAt(0), &getInitializer(holder.get()));
        nested = {};
        holder = {};
        ASSERT_EQ(manager().getActiveCount(), 1u);
        EXPECT_EQ(manager().slotAt(0), tryGetImmutableInitializer(other.get()));
        EXPECT_FALSE(manager().slotAt(0)->isClosed());
    }

}
