/*
 * Checks that per-account rights on class fields are stored, found, refused and inherited
 * correctly. Rights go in through grant() and come back through the class's lookups by name, by
 * member or by member location. The tests then reopen the class and ask again, so that the answers
 * have to come from the stored field safe. The last test builds its classes from Python types,
 * where a subclass follows the protection of its base. Before a prefix is reopened, the class
 * pointers held by the test have to be given up.
 */
#include "object_model/class/ClassTestSupport.hpp"
#include "testing/ExpectError.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <core/serialization/unaligned.hpp>
#include <object_model/ClassFactory.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    class ClassProtectedFieldsTest : public test::ClassTest
    {
    protected:
        using Access = std::vector<std::pair<std::string, FieldMaskFlags>>;

        // Takes the fixture lock itself, so the tests close the block of their own lock before
        // they call it. The vectors are taken by value because the calls pass short literal lists.
        void grant(Class &type, std::vector<std::uint64_t> accounts, FieldMaskFlags options,
                   std::vector<std::string> names)
        {
            FixtureLock lock(m_fixture);
            type.setFieldAccess(accounts, options, names);
        }

        void add(Class &type, const std::string &name)
        {
            FixtureLock lock(m_fixture);
            type.addField(name, 0);
        }

        // The access list is compared with a literal one, so it is ordered by field name first and
        // the result does not depend on the order in which the class lists its fields.
        static Access sorted(Access access)
        {
            std::sort(access.begin(), access.end(),
                      [](const auto &a, const auto &b) { return a.first < b.first; });
            return access;
        }

        // The two sets differ in UPDATE alone, which lets a test tell which of two grants answered
        // a lookup.
        const FieldMaskFlags m_read{FieldMaskOptions::READ};
        const FieldMaskFlags m_read_update{FieldMaskOptions::READ, FieldMaskOptions::UPDATE};
    };

    // Follows one right through its two ways of storage: under the bare name while no such field
    // exists, then under the field's id once the field is added.
    TEST_F(ClassProtectedFieldsTest, rightsGrantedBeforeTheFieldExistsFollowItsFieldId)
    {
        auto type = makeClass("Vault", ClassOptions::PROTECT_FIELDS);
        ASSERT_TRUE(type->hasFieldSafe());
        add(*type, "owner");
        // This grant has to come before the field is added; with the field already there, no entry
        // under the bare name would be made and the move could not be seen.
        grant(*type, {7}, m_read, {"secret"});
        grant(*type, {7, 9}, m_read_update, {"owner"});
        EXPECT_EQ(type->tryGetFieldAccess(7, "secret"), m_read);
        EXPECT_EQ(type->getFieldSafe().getFieldIDMapper().tryGetNameOffset("secret"), 64u);

        // Adding the field uses up the waiting name entry: the name had offset 64 before this call
        // and has none after it, yet account 7 still gets READ by name, by member and by location.
        add(*type, "secret");
        const Class::Member secret = type->getMember("secret");
        EXPECT_EQ(type->getFieldSafe().getFieldIDMapper().tryGetNameOffset("secret"), std::nullopt);
        EXPECT_EQ(type->tryGetFieldAccessByMember(7, secret), m_read);
        EXPECT_EQ(type->tryGetFieldAccessByMemberLoc(7, type->findField("secret")), m_read);
        // Account 9 was named only in the grant for "owner". Having no entry gives nullopt, which
        // is not the same as an entry with empty flags.
        EXPECT_EQ(type->tryGetFieldAccess(9, "secret"), std::nullopt);
        // A default-made location points at no field and gives nullopt instead of raising.
        EXPECT_EQ(type->tryGetFieldAccessByMemberLoc(7, Class::MemberLoc{}), std::nullopt);
        EXPECT_EQ(type->getFieldOffsetRange(), 64u);

        type = reopenClass(type);
        EXPECT_EQ(type->tryGetFieldAccess(7, "secret"), m_read);
        EXPECT_EQ(type->tryGetFieldAccess(9, "owner"), m_read_update);
        EXPECT_EQ(sorted(type->getFieldAccess(7)), (Access{{"owner", m_read_update}, {"secret", m_read}}));
        EXPECT_EQ(sorted(type->getFieldAccess(9)), (Access{{"owner", m_read_update}}));
        // no mask: nothing
        EXPECT_EQ(type->tryGetFieldAccess(8, "owner"), std::nullopt);
        EXPECT_EQ(type->getFieldAccess(8), Access{});
    }

    TEST_F(ClassProtectedFieldsTest, refusedRequestsWriteNothing)
    {
        auto plain = makeClass("Open");
        auto type = makeClass("Guarded", ClassOptions::PROTECT_FIELDS);
        add(*type, "x");
        // Each row breaks one precondition: a class without protection, then no accounts, then no
        // names. The rows hold raw pointers, so both classes have to stay alive until the loop is
        // done.
        const struct
        {
            Class *m_class;
            std::vector<std::uint64_t> m_accounts;
            std::vector<std::string> m_names;
            const char *m_message;
        } cases[] = {
            {plain.get(), {7}, {"x"}, "Class Open does not have protected fields enabled"},
            {type.get(), {}, {"x"}, "At least one account ID is required"},
            {type.get(), {7}, {}, "At least one field name is required"},
        };
        for (const auto &c : cases) {
            expectError<InputException>([&] { grant(*c.m_class, c.m_accounts, m_read, c.m_names); }, c.m_message);
        }
        // On an unprotected class, listing the rights and asking for the field safe raise, while
        // the single lookup below only answers nullopt and the offset range is 0.
        expectError<InputException>([&] { plain->getFieldAccess(7); },
                                    "Class Open does not have protected fields enabled");
        expectError<InputException>([&] { plain->getFieldSafe(); }, "FieldSafe is not initialized for class Open");
        EXPECT_FALSE(plain->hasFieldSafe());
        EXPECT_EQ(plain->getFieldOffsetRange(), 0u);
        EXPECT_EQ(plain->tryGetFieldAccess(7, "x"), std::nullopt);

        // Released because the prefix is closed during the reopen, and the test may hold no object
        // of it then.
        plain.reset();
        type = reopenClass(type);
        const FieldSafe &field_safe = type->getFieldSafe();
        // All three counts are 0, so no refused call left a mask or a mapping behind. Field "x"
        // does exist, which also shows that adding a field without granting rights maps nothing.
        EXPECT_EQ(field_safe.getFieldMaskManager().size(), 0u);
        EXPECT_EQ(field_safe.getFieldIDMapper().getNameMappingCount(), 0u);
        EXPECT_EQ(field_safe.getFieldIDMapper().getFieldIDMappingCount(), 0u);
    }

    // Kept as specified: empty rights in a class fall through to its protected bases.
    TEST_F(ClassProtectedFieldsTest, emptyRightsFallThroughToTheProtectedBase)
    {
        auto base = makeClass("Account", ClassOptions::PROTECT_FIELDS);
        auto type = makeClass("Savings", {}, base);
        // Savings has no protection flag of its own but counts as protected through Account. It
        // still has a field safe, so rights can be granted on it directly.
        EXPECT_TRUE(type->isProtectFields());
        EXPECT_FALSE(type->hasOwnProtectFields());
        ASSERT_TRUE(type->hasFieldSafe());
        add(*base, "balance");
        add(*type, "balance");
        grant(*base, {7}, m_read_update, {"balance"});
        grant(*type, {7}, FieldMaskFlags(), {"balance"});
        EXPECT_EQ(type->tryGetFieldAccess(7, "balance"), m_read_update);
        // The list shows the class's own entries as stored, including the empty one, while the
        // single lookup above passes over it and answers from the base.
        EXPECT_EQ(type->getFieldAccess(7), (Access{{"balance", FieldMaskFlags()}}));
        // a name known to neither class falls through by name
        grant(*base, {7}, m_read, {"rate"});
        EXPECT_EQ(type->tryGetFieldAccess(7, "rate"), m_read);

        // the subclass's own rights decide once they are not empty
        grant(*type, {7}, FieldMaskOptions::DELETE, {"balance"});
        // The subclass's DELETE is the whole answer. It is not merged with the READ and UPDATE of
        // the base, and the base keeps its own rights.
        EXPECT_EQ(type->tryGetFieldAccess(7, "balance"), FieldMaskFlags(FieldMaskOptions::DELETE));
        EXPECT_EQ(base->tryGetFieldAccess(7, "balance"), m_read_update);
    }

    // A cancelled section takes back the protection and the FieldSafe it made; the class, once
    // detached, neither answers from them nor writes into them.
    TEST_F(ClassProtectedFieldsTest, protectionOfACancelledSectionIsForgotten)
    {
        auto type = makeClass("Cancelled");
        add(*type, "x");
        // The class and its field are committed before the atomic section starts, so the cancel
        // takes back the protection alone and "x" is still there for the second round.
        type->commit();
        m_fixture->commit();
        m_fixture->beginAtomic(nullptr);
        {
            FixtureLock lock(m_fixture);
            type->setProtectFields();
        }
        grant(*type, {7}, m_read, {"x"});
        m_fixture->cancelAtomic(nullptr);
        type->detach();

        EXPECT_FALSE(type->isProtectFields());
        EXPECT_FALSE(type->hasFieldSafe());
        expectError<InputException>([&] { type->getFieldSafe(); }, "FieldSafe is not initialized for class Cancelled");
        {
            FixtureLock lock(m_fixture);
            type->setProtectFields();
        }
        // Protection is on again, but the right given inside the cancelled section must not come
        // back with it.
        EXPECT_EQ(type->tryGetFieldAccess(7, "x"), std::nullopt);
        // READ with UPDATE differs from the cancelled READ, so the answer after the reopen can
        // only stem from this grant.
        grant(*type, {7}, m_read_update, {"x"});
        type = reopenClass(type);
        EXPECT_EQ(type->tryGetFieldAccess(7, "x"), m_read_update);
    }

    TEST_F(ClassProtectedFieldsTest, protectionSwitchesOffAndOnKeepingTheRights)
    {
        auto type = makeClass("Toggled");
        add(*type, "x");
        EXPECT_FALSE(type->isProtectFields());
        {
            FixtureLock lock(m_fixture);
            type->setProtectFields();
        }
        EXPECT_TRUE(type->isProtectFields());
        EXPECT_TRUE(type->hasOwnProtectFields());
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(type->getHandle().getData());
        // The record keeps the address of the field safe at byte 78. That is no multiple of 8,
        // hence the unaligned load.
        EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes, 78), type->getFieldSafe().getAddress().m_value);
        grant(*type, {7}, m_read, {"x"});

        {
            FixtureLock lock(m_fixture);
            // Switching off hides the rights without deleting them: lookups give nullopt until
            // protection is set again.
            type->resetProtectFields();
        }
        EXPECT_FALSE(type->isProtectFields());
        EXPECT_EQ(type->tryGetFieldAccess(7, "x"), std::nullopt);
        type = reopenClass(type);
        EXPECT_FALSE(type->isProtectFields());
        {
            FixtureLock lock(m_fixture);
            type->setProtectFields();
        }
        // No new grant was made since the switch-off and the reopen, so this READ is the one
        // stored before them.
        EXPECT_EQ(type->tryGetFieldAccess(7, "x"), m_read);

        // under a protected base protection cannot be dropped
        auto sub = makeClass("Sub", {}, type);
        // Held to the end of the test, so that the refusal comes from the protected base and not
        // from a missing lock.
        FixtureLock lock(m_fixture);
        expectError<InputException>(
            [&] { sub->resetProtectFields(); },
            "Cannot disable protected fields on class Sub because it inherits from a protect_fields base class");
        EXPECT_TRUE(sub->isProtectFields());
    }

}

namespace hvk::object_model
{

    // Classes made by the class factory from Python types, whose base is found again on reopen.
    class ClassProtectionInheritanceTest : public ClassProtectedFieldsTest
    {
    protected:
    };

    TEST_F(ClassProtectionInheritanceTest, subclassFollowsItsBasesProtection)
    {
        // Declared first and so released last, after the Python type pointers below have gone.
        python::GIL_Lock gil;
        // Account protects its fields; Savings derives from it and asks for nothing.
        const TypeObjectSharedPtr account_type = hvk::test::makeMemoType("Account", "bank", "{'flags': 8}");
        TypeObjectSharedPtr savings_type = hvk::test::makeMemoType("Savings", "bank", "{}", account_type.get());
        ASSERT_TRUE(savings_type);
        // Only Savings is asked for; the factory makes the class of its Python base along with it,
        // and the test fetches that one from the subclass.
        std::shared_ptr<Class> savings = create(savings_type.get());
        std::shared_ptr<Class> account = savings->tryGetBaseClass();
        ASSERT_NE(account, nullptr);
        EXPECT_TRUE(account->hasOwnProtectFields());
        EXPECT_TRUE(savings->isProtectFields());
        EXPECT_FALSE(savings->hasOwnProtectFields());
        {
            FixtureLock lock(m_fixture);
            expectError<InputException>([&] { savings->resetProtectFields(); },
                                        "Cannot disable protected fields on class Savings because it inherits from "
                                        "a protect_fields base class");
            account->resetProtectFields();
        }
        // Savings was not touched. It asks its base each time, so switching Account off and on
        // shows in the subclass at once.
        EXPECT_FALSE(savings->isProtectFields());
        {
            FixtureLock lock(m_fixture);
            account->setProtectFields();
        }
        EXPECT_TRUE(savings->isProtectFields());
        grant(*account, {7}, m_read, {"balance"});

        // opened again, the subclass finds its base by class reference
        const Address address = savings->getAddress();
        // Both classes are committed and then released, since reopen() needs a test that holds no
        // object of the prefix. The address was copied beforehand as the only way back to the
        // class.
        savings->commit();
        account->commit();
        savings.reset();
        account.reset();
        reopen();
        const auto opened = openClass(address);
        ASSERT_NE(opened->getBaseClassPtr(), nullptr);
        EXPECT_EQ(opened->getBaseClassPtr()->getName(), "Account");
        EXPECT_EQ(opened->getNumBases(), 1u);
        EXPECT_TRUE(opened->isProtectFields());
        // The right was granted on Account alone, so this answer shows that the base found again
        // also brings its stored rights.
        EXPECT_EQ(opened->tryGetFieldAccess(7, "balance"), m_read);
    }

}
