/*
 * Serves lookups on a workspace from snapshot fixtures opened on demand, while the head workspace
 * goes on changing. The constructor settles a state number for each fixture the head has open. A
 * lookup tries the view's own maps first; on a miss it takes the head's fixture and passes it to
 * openSnapshot, which picks the state, runs the initializer and only then records the fixture. The
 * UUID ties the maps together, and names lead to it. Closing one fixture drops only its entry
 * among the open ones, whereas closing the view is final.
 */
#include <workspace/WorkspaceView.hpp>

#include <utility>

#include <core/exception/ThrowIt.hpp>
#include <core/utils/ProcessTimer.hpp>
#include <object_model/ClassFactory.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/LangCache.hpp>
#include <workspace/Workspace.hpp>

namespace hvk
{

    namespace
    {
        // Closes a fixture an open that failed had made; its failure is what passes on.
        void discard(const swine_ptr<Fixture> &fixture) noexcept
        {
            // The function is noexcept and runs inside a catch block, so an exception leaving it
            // would end the process instead of letting the first failure through.
            try {
                if (fixture) {
                    fixture->close(false);
                }
            } catch (...) {
            }
        }
    }

    // The pointer is copied into the delegated call rather than moved, because the get() beside it
    // may be evaluated after the move and would then yield null.
    WorkspaceView::WorkspaceView(std::shared_ptr<Workspace> workspace, std::optional<std::uint64_t> state_num,
                                 const StateNums &state_nums)
        : WorkspaceView(workspace, workspace.get(), state_num, state_nums)
    {
    }

    WorkspaceView::WorkspaceView(Workspace &workspace, std::optional<std::uint64_t> state_num,
                                 const StateNums &state_nums)
        : WorkspaceView(nullptr, &workspace, state_num, state_nums)
    {
    }

    // The head's current prefix is read once, here. If the head later makes another prefix
    // current, UUID 0 and getCurrentFixture still mean this one.
    WorkspaceView::WorkspaceView(std::shared_ptr<Workspace> workspace_ptr, Workspace *workspace,
                                 std::optional<std::uint64_t> state_num, const StateNums &state_nums)
        : m_workspace_ptr(std::move(workspace_ptr)), m_requested_state_nums(state_nums),
          m_lang_cache(std::make_shared<LangCache>()), m_workspace(workspace),
          m_default_uuid(workspace->getDefaultUUID())
    {
        if (m_default_uuid) {
            const swine_ptr<Fixture> current = m_workspace->getFixture(*m_default_uuid, AccessType::READ_ONLY);
            const std::string name = current->getPrefix().getName();
            const auto requested = m_requested_state_nums.find(name);
            std::uint64_t state = 0;
            // An explicit number wins, then one asked for by name, then the head's own. In the
            // last case, a head fixture open for writing that reports 8 settles 7, and a read-only
            // one reporting 8 settles 8.
            if (state_num) {
                state = *state_num;
            } else if (requested != m_requested_state_nums.end()) {
                state = requested->second;
            } else {
                // the open transaction of a writer is no committed state
                state = current->getPrefix().getStateNum(false) -
                        (current->getAccessType() == AccessType::READ_WRITE ? 1 : 0);
            }
            // This can only fail when both forms were given: 5 as the number and 7 in the map for
            // the same name throws, while 5 in both passes.
            if (requested != m_requested_state_nums.end() && requested->second != state) {
                THROWF(InternalException) << "Conflicting state numbers requested for the default fixture: " << name;
            }
            m_state_nums[*m_default_uuid] = state;
        }
        m_workspace->forEachFixture([this](Fixture &fixture) {
            // Remembers what was open at this moment; hasFixture answers from this set, so a
            // prefix the head opens later does not count.
            m_head_uuids.insert(fixture.getUUID());
            // The default fixture was settled above and must not be overwritten by the plain rule.
            // With no default UUID the comparison holds for each fixture, so all are settled here.
            if (fixture.getUUID() != m_default_uuid) {
                const auto requested = m_requested_state_nums.find(fixture.getPrefix().getName());
                m_state_nums[fixture.getUUID()] = requested != m_requested_state_nums.end()
                                                      ? requested->second
                                                      : fixture.getPrefix().getStateNum(true);
            }
            return true;
        });
    }

    WorkspaceView::~WorkspaceView()
    {
        // Destructors are noexcept by default, so a failing close must be caught here or it would
        // terminate the process.
        try {
            close(false);
        } catch (...) {
        }
    }

    void WorkspaceView::checkAccess(std::optional<AccessType> access) const
    {
        if (m_closed) {
            THROWF(InternalException) << "WorkspaceView is closed";
        }
        // An absent access type passes, so callers that do not care get the read-only fixture.
        if (access && *access != AccessType::READ_ONLY) {
            THROWF(InternalException) << "WorkspaceView does not support read/write access";
        }
    }

    std::uint64_t WorkspaceView::defaultUUID() const
    {
        if (!m_default_uuid) {
            THROWF(InternalException) << "No default fixture";
        }
        return *m_default_uuid;
    }

    bool WorkspaceView::hasFixture(const PrefixName &name) const
    {
        checkAccess({});
        const std::optional<std::uint64_t> uuid = tryGetFixtureUUID(name);
        return uuid && m_head_uuids.count(*uuid) != 0;
    }

    swine_ptr<Fixture> WorkspaceView::tryGetFixture(const PrefixName &name, std::optional<AccessType> access)
    {
        checkAccess(access);
        // The name stays mapped after closeFixture, so this may find a UUID whose fixture has to
        // be opened again.
        if (const auto it = m_view_prefix_uuids.find(name.get()); it != m_view_prefix_uuids.end()) {
            return Snapshot::getFixture(it->second);
        }
        const swine_ptr<Fixture> head = m_workspace->tryGetFixture(name, AccessType::READ_ONLY);
        return head ? openSnapshot(head) : swine_ptr<Fixture>();
    }

    swine_ptr<Fixture> WorkspaceView::tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access)
    {
        checkAccess(access);
        if (uuid == 0) {
            uuid = defaultUUID();
        }
        // Repeated lookups share one snapshot fixture until it is closed.
        if (const auto it = m_view_fixtures.find(uuid); it != m_view_fixtures.end()) {
            return it->second;
        }
        const swine_ptr<Fixture> head = m_workspace->tryGetFixture(uuid, AccessType::READ_ONLY);
        return head ? openSnapshot(head) : swine_ptr<Fixture>();
    }

    swine_ptr<Fixture> WorkspaceView::getCurrentFixture() { return Snapshot::getFixture(defaultUUID()); }

    swine_ptr<Fixture> WorkspaceView::tryFindFixture(const PrefixName &name) const
    {
        checkAccess({});
        const std::optional<std::uint64_t> uuid = m_workspace->getUUID(name);
        if (!uuid) {
            return {};
        }
        if (const auto it = m_view_fixtures.find(*uuid); it != m_view_fixtures.end()) {
            return it->second;
        }
        // opening the snapshot fixture changes what the view holds, not what it shows
        return const_cast<WorkspaceView *>(this)->Snapshot::getFixture(*uuid);
    }

    bool WorkspaceView::close(const PrefixName &name)
    {
        if (m_closed) {
            return false;
        }
        const auto uuid = m_view_prefix_uuids.find(name.get());
        return uuid != m_view_prefix_uuids.end() && closeFixture(uuid->second);
    }

    bool WorkspaceView::closeFixture(std::uint64_t uuid)
    {
        const auto it = m_view_fixtures.find(uuid);
        if (it == m_view_fixtures.end()) {
            return false;
        }
        // Closed before it is erased: if close throws, the entry is still there for another
        // attempt. The name and state entries are kept on purpose, as they let a later lookup
        // reopen the same state.
        it->second->close(false);
        m_view_fixtures.erase(it);
        return true;
    }

    void WorkspaceView::close(bool flag, ProcessTimer *timer)
    {
        if (m_closed) {
            return;
        }
        // The child timer exists only when the caller passed one; otherwise the fixtures get a
        // null timer.
        std::optional<ProcessTimer> child;
        if (timer) {
            child.emplace("WorkspaceView::close", timer);
        }
        // a failure leaves the view open with the fixtures not closed yet, to be closed again
        while (!m_view_fixtures.empty()) {
            const auto it = m_view_fixtures.begin();
            it->second->close(flag, child ? &*child : nullptr);
            m_view_fixtures.erase(it);
        }
        if (flag) {
            m_lang_cache->clearDefunct();
        }
        // Reached only once no fixture is left. The state numbers are not cleared, so size gives
        // the same answer after closing.
        m_lang_cache.reset();
        m_closed = true;
    }

    // Masking and filter states are asked of the head on each call; the view stores none, so they
    // are not fixed along with the state numbers.
    std::shared_ptr<DataMaskingState> WorkspaceView::getDataMaskingState(const PrefixName &name) const
    {
        return m_workspace->getDataMaskingState(name);
    }

    std::shared_ptr<DataFilterState> WorkspaceView::getDataFilterState(const PrefixName &name) const
    {
        return m_workspace->getDataFilterState(name);
    }

    Snapshot &WorkspaceView::getHeadWorkspace() { return *m_workspace; }

    std::optional<std::uint64_t> WorkspaceView::getSnapshotStateNum(const Fixture &fixture)
    {
        if (const auto it = m_state_nums.find(fixture.getUUID()); it != m_state_nums.end()) {
            return it->second;
        }
        // Covers a prefix that the head opened after the view was taken but whose number was asked
        // for by name at construction.
        const auto requested = m_requested_state_nums.find(fixture.tryGetPrefixName().get());
        if (requested == m_requested_state_nums.end()) {
            return std::nullopt;
        }
        // Settled before the fixture is open, which is why openSnapshot takes the entry out again
        // if the open fails.
        m_state_nums[fixture.getUUID()] = requested->second;
        return requested->second;
    }

    std::optional<std::uint64_t> WorkspaceView::tryGetFixtureUUID(const PrefixName &name) const
    {
        if (const auto it = m_view_prefix_uuids.find(name.get()); it != m_view_prefix_uuids.end()) {
            return it->second;
        }
        if (const swine_ptr<Fixture> head = m_workspace->tryGetFixture(name, AccessType::READ_ONLY)) {
            return head->getUUID();
        }
        return std::nullopt;
    }

    void WorkspaceView::initSnapshot(Fixture &head, Fixture &snapshot)
    {
        using object_model::ClassFactory;
        snapshot.getResourceManager().select<ClassFactory>().initWith(head.getResourceManager().select<ClassFactory>());
    }

    swine_ptr<Fixture> WorkspaceView::openSnapshot(const swine_ptr<Fixture> &head)
    {
        // the maps change only once the fixture is open
        const bool was_settled = m_state_nums.count(head->getUUID()) != 0;
        swine_ptr<Fixture> snapshot;
        try {
            // With nothing settled and nothing asked for, no number is passed, and the state the
            // opened snapshot reports is the one recorded below.
            snapshot = head->getSnapshot(*this, getSnapshotStateNum(*head));
            if (const Workspace::FixtureInitializer initializer = m_workspace->getFixtureInitializer()) {
                // The initializer goes first, since initSnapshot needs a class factory among the
                // snapshot's resources. When the workspace has no initializer, both steps are
                // skipped.
                initializer(snapshot, false, true, true);
                initSnapshot(*head, *snapshot);
            }
        } catch (...) {
            // Only an entry made during this call is undone. If 5 was asked for a prefix opened
            // later, the failed open removes that 5; a number settled by the constructor stays.
            if (!was_settled) {
                m_state_nums.erase(head->getUUID());
            }
            discard(snapshot);
            throw;
        }
        // a later open of the prefix shows this state again
        m_state_nums.emplace(head->getUUID(), snapshot->getPrefix().getStateNum(true));
        m_view_fixtures[head->getUUID()] = snapshot;
        m_view_prefix_uuids[head->getPrefix().getName()] = head->getUUID();
        return snapshot;
    }

}
