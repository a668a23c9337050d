// The data-filter checks of a fetch and of a query over prefixes of which only some have a filter
// state.
#include "object_model/object/InitializerTestSupport.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <bindings/python/DataFilter.hpp>
#include <bindings/python/PermissionException.hpp>
#include <bindings/python/PyDataStates.hpp>
#include <core/memory/Settings.hpp>
#include <workspace/DataStates.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        using object_model::ObjectIterable;

        class DataFilterTest : public object_model::test::InitializerTest
        {
        protected:
            void TearDown() override
            {
                InitializerTest::TearDown();
                Settings::reset();
            }

            // The PermissionException text of the step, empty when it passes.
            static std::string refusal(const std::function<void()> &step)
            {
                try {
                    step();
                } catch (const PermissionException &e) {
                    return e.what();
                }
                return {};
            }
        };
    }

    // A filter bound to one prefix says nothing about another: a fetch or a query of an
    // access-controlled class of a prefix without a filter state of its own is refused although
    // the process-wide flag is on; classes without access control, and no class at all, add
    // nothing there.
    TEST_F(DataFilterTest, AQueryIsRefusedOnAPrefixWithoutAFilterOfItsOwn)
    {
        const swine_ptr<Fixture> filtered = open("b");
        const shared_py_object context_var(PyContextVar_New("predicate", nullptr));
        ASSERT_TRUE(context_var);
        m_workspace->initDataFilter(PrefixName("b"), std::make_shared<PyDataFilterState>(context_var.get(), false));
        ASSERT_TRUE(filtered->getFilterState());
        ASSERT_FALSE(m_fixture->getFilterState());
        ASSERT_TRUE(Settings::m_data_filter_enabled);

        const auto guarded_type = makeType("Guarded", "{'flags': 0x20}");
        const std::shared_ptr<object_model::Class> guarded = classIn(m_fixture, guarded_type.get());
        ASSERT_TRUE(guarded->isAccessControl());
        ASSERT_FALSE(m_class->isAccessControl());

        EXPECT_EQ(refusal([&] { authorizeDataFilterFetch(m_fixture, *guarded, UniqueAddress()); }),
                  "data filter must be initialized before fetching an access-controlled type");
        EXPECT_EQ(refusal([&] { authorizeDataFilterFetch(m_fixture, *m_class, UniqueAddress()); }), "");
        ObjectIterable::PredicateList predicates;
        EXPECT_EQ(refusal([&] { appendDataFilterPredicate(m_fixture, guarded, predicates); }),
                  "data filter must be initialized before querying an access-controlled type");
        EXPECT_EQ(refusal([&] { appendDataFilterPredicate(m_fixture, m_class, predicates); }), "");
        EXPECT_EQ(refusal([&] { appendDataFilterPredicate(m_fixture, nullptr, predicates); }), "");
        EXPECT_TRUE(predicates.empty());

        // the prefix that has a filter: a class without access control adds nothing; with the
        // predicate unset in release mode, the others are refused
        const std::shared_ptr<object_model::Class> plain = classIn(filtered, m_type.get());
        EXPECT_EQ(refusal([&] { appendDataFilterPredicate(filtered, plain, predicates); }), "");
        const std::shared_ptr<object_model::Class> bound_guarded = classIn(filtered, guarded_type.get());
        EXPECT_EQ(refusal([&] { appendDataFilterPredicate(filtered, bound_guarded, predicates); }),
                  "data filter predicate is not set");
        EXPECT_EQ(refusal([&] { authorizeDataFilterFetch(filtered, *bound_guarded, UniqueAddress()); }),
                  "data filter predicate is not set");
        EXPECT_TRUE(predicates.empty());
    }

}
