// WorkspaceView: a read-only Snapshot of the whole workspace at fixed state numbers. Each
// prefix seen through it shows the state settled for it (the one asked for, else the last one
// committed when the view was taken, or when the view first opened a prefix the head opened
// later), however the prefix changes afterwards. The view opens, for its own use, one snapshot
// fixture per prefix, over a language-object cache of its own.
// Held by shared pointer; no mutex of its own: used under the API mutex like the workspace.
// Its fixtures are read-only and never refreshed, so they keep their state.
// Invariants: every fixture in the view's map was opened at the state settled for its UUID,
// when one is; a failed open leaves the maps as they were; once closed the view holds no
// fixture and no language cache, and refuses every lookup.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <workspace/Snapshot.hpp>

namespace hvk
{

    class Workspace;

    class WorkspaceView : public Snapshot
    {
    public:
        using StateNums = std::map<std::string, std::uint64_t>;

        // The state number applies to the head's current prefix (ignored when there is none),
        // the map to prefixes by name. InternalException "Conflicting state numbers requested
        // for the default fixture: " + name when the map gives the current prefix another number.
        // Requires: the workspace outlives the view, or closes it first (it does for the views
        // it registered); the shared form keeps it alive.
        WorkspaceView(std::shared_ptr<Workspace> workspace, std::optional<std::uint64_t> state_num = {},
                      const StateNums &state_nums = {});
        WorkspaceView(Workspace &workspace, std::optional<std::uint64_t> state_num = {},
                      const StateNums &state_nums = {});
        WorkspaceView(std::shared_ptr<Workspace> workspace_ptr, Workspace *workspace,
                      std::optional<std::uint64_t> state_num, const StateNums &state_nums);
        // Closes what is still open, dropping any failure.
        ~WorkspaceView() override;

        // The head's answer for prefixes open there when the view was taken; a prefix with a file
        // that is not open in the head is opened there read-only (and still answers false).
        bool hasFixture(const PrefixName &name) const override;
        // The view's snapshot fixture of the prefix, opened at its settled state on first use
        // (the head opens the prefix read-only when it must). InternalException "WorkspaceView
        // is closed", "WorkspaceView does not support read/write access"; for UUID 0 with no
        // current prefix in the head, "No default fixture".
        swine_ptr<Fixture> tryGetFixture(const PrefixName &name, std::optional<AccessType> access = {}) override;
        swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access = {}) override;
        swine_ptr<Fixture> getCurrentFixture() override;
        // The snapshot fixture of a prefix the head catalogue knows, opened when it must be.
        swine_ptr<Fixture> tryFindFixture(const PrefixName &name) const override;
        // Closes the view's fixture of the prefix; false when the view is closed or holds none.
        bool close(const PrefixName &name) override;
        using Snapshot::close;
        // Closes every fixture of the view and lets the language cache go; nothing once closed.
        // A fixture that fails to close passes its failure on and leaves the view open.
        void close(bool flag, ProcessTimer *timer = nullptr) override;
        std::shared_ptr<LangCache> getLangCache() const override { return m_lang_cache; }
        bool isMutable() const override { return false; }
        std::shared_ptr<DataMaskingState> getDataMaskingState(const PrefixName &name) const override;
        std::shared_ptr<DataFilterState> getDataFilterState(const PrefixName &name) const override;
        Snapshot &getHeadWorkspace() override;
        std::optional<AccessType> tryGetAccessType() const override { return AccessType::READ_ONLY; }
        // The prefixes with a settled state number.
        std::uint64_t size() const override { return m_state_nums.size(); }

        bool isClosed() const { return m_closed; }
        // Closes the view's fixture of the prefix, if any, before the head closes its own, whose
        // storage the snapshot reads; the view opens it again, at the same state, when asked.
        // False when it holds none.
        bool closeFixture(std::uint64_t uuid);
        // The state settled for the fixture's prefix; else the number asked for its name, which
        // is settled then; else none (its last committed state applies).
        std::optional<std::uint64_t> getSnapshotStateNum(const Fixture &fixture);
        // The UUID of a prefix the view opened, else of the head's fixture of the name (opened
        // read-only when it must be); none when there is no such prefix.
        std::optional<std::uint64_t> tryGetFixtureUUID(const PrefixName &name) const;
        // Binds the snapshot's class factory to the classes the head's has resolved. Both must
        // have one: "Match criteria did not match any available resource for type: " otherwise.
        static void initSnapshot(Fixture &head, Fixture &snapshot);

    private:
        // "WorkspaceView is closed", "WorkspaceView does not support read/write access".
        void checkAccess(std::optional<AccessType> access) const;
        std::uint64_t defaultUUID() const;
        swine_ptr<Fixture> openSnapshot(const swine_ptr<Fixture> &head);

        // first, to go last: the fixtures below use the workspace's object list
        const std::shared_ptr<Workspace> m_workspace_ptr;
        bool m_closed = false;
        const StateNums m_requested_state_nums;
        std::map<std::uint64_t, swine_ptr<Fixture>> m_view_fixtures;
        std::map<std::string, std::uint64_t> m_view_prefix_uuids;
        std::map<std::uint64_t, std::uint64_t> m_state_nums;
        std::shared_ptr<LangCache> m_lang_cache;
        Workspace *const m_workspace;
        const std::optional<std::uint64_t> m_default_uuid;
        std::set<std::uint64_t> m_head_uuids;
    };

}
