// Workspace: the process-wide root of the store: the root folder and its catalogues, the page
// cache (BaseWorkspace), one fixture per open prefix, the current prefix, the language-object
// cache, the stack of open atomic sections, the bookkeeping of locked sections, the
// data-masking and data-filter states, the read-only views handed out over it, and the
// background threads: read-only fixtures join the refresh thread, read-write ones the
// autocommit thread unless autocommit is off. Prefixes are opened by name and access type; an
// open prefix is returned as it is, whatever access is asked.
// Held by shared pointer (the Python layer makes one); no mutex of its own: every call runs
// under the API mutex, and the page cache's callbacks come from inside page operations made
// under it.
// Invariants: a prefix is open with at most one fixture, registered under its UUID, which the
// fixture catalogue gives for its name; a failed open leaves no fixture, no catalogue entry
// and no file it made; the settings flags say whether any open fixture has a data state;
// locked-section ids in use lie below the section count, and a fixture's log has a slot open
// exactly for each active id.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <core/vspace/FixedObjectList.hpp>
#include <workspace/BaseWorkspace.hpp>
#include <workspace/Config.hpp>
#include <workspace/DataStates.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureCatalog.hpp>
#include <workspace/LangCache.hpp>
#include <workspace/Snapshot.hpp>
#include <workspace/WorkspaceThreads.hpp>
#include <workspace/weak_vector.hpp>

namespace hvk
{

    class WorkspaceView;

    class Workspace : public BaseWorkspace, public Snapshot
    {
    public:
        using FixtureInitializer =
            std::function<void(swine_ptr<Fixture> &fixture, bool is_new, bool read_only, bool is_snapshot)>;
        using OnOpenCallback = std::function<void(swine_ptr<Fixture> &fixture, bool is_new)>;
        // (prefix name, state number) of a prefix changed inside a locked section.
        using LockedReport = std::function<void(const std::string &name, std::uint64_t state_num)>;

        static constexpr std::uint32_t c_default_object_list_capacity = 16384;

        Workspace(const std::string &root, std::optional<std::uint64_t> cache_size = {},
                  std::optional<std::uint64_t> slab_cache_capacity = {}, std::optional<std::uint64_t> flush_size = {},
                  std::optional<std::uint32_t> object_list_capacity = {}, FixtureInitializer initializer = {},
                  std::shared_ptr<Config> config = {}, std::optional<LockFlags> lock_flags = {});
        // Closes the views still alive, which refer to the fixtures' shared object list.
        ~Workspace() override;

        // getFixtureEx, then the fixture becomes the current prefix unless it is already.
        swine_ptr<Fixture> open(const PrefixName &name, AccessType access_type,
                                std::optional<std::uint64_t> slab_size = {}, std::optional<LockFlags> lock_flags = {},
                                std::optional<std::uint64_t> meta_io_step_size = {},
                                std::optional<std::uint64_t> page_io_step_size = {});
        // InputException "Prefix: " + name + " not found" when tryGetFixtureEx gives none.
        swine_ptr<Fixture> getFixtureEx(const PrefixName &name, std::optional<AccessType> access_type,
                                        const OpenOptions &options = {});
        // The open fixture of the name; else, with an access type, the prefix opened (created
        // for read-write) as a new fixture; else null. Null also for a missing prefix opened
        // read-only. A failure unwinds everything the open did and deletes a file it made.
        swine_ptr<Fixture> tryGetFixtureEx(const PrefixName &name, std::optional<AccessType> access_type,
                                           const OpenOptions &options = {});

        bool hasFixture(const PrefixName &name) const override;
        swine_ptr<Fixture> tryGetFixture(const PrefixName &name, std::optional<AccessType> access = {}) override;
        // 0: the current fixture. An unopened prefix is looked up by its UUID in the catalogue
        // (refreshed when the UUID is not in it) and opened, and it must still carry that UUID:
        // a prefix deleted, or made again under the name, gives null. AccessTypeException
        // "Unable to update the read-only prefix: " + name when read-write is asked of a
        // read-only fixture.
        swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access = {}) override;
        // InternalException "halvek: no default prefix exists" when there is none.
        swine_ptr<Fixture> getCurrentFixture() override;
        swine_ptr<Fixture> tryFindFixture(const PrefixName &name) const override;
        std::optional<std::uint64_t> getDefaultUUID() const;
        std::optional<std::uint64_t> getUUID(const PrefixName &name) const
        {
            return m_fixture_catalog.getFixtureUUID(name);
        }
        void forEachFixture(const std::function<bool(Fixture &)> &f) const;
        void forEachMemspace(const MemspaceFunction &f) override;
        std::uint64_t size() const override { return m_fixtures.size(); }
        bool isMutable() const override { return true; }

        // Every read-write fixture's commit; true when any made a new state.
        bool commit();
        // InputException "Prefix with name " + name + " not found" when it is not open,
        // "Prefix: " + name + " is not opened as read/write" for a read-only one.
        bool commit(const PrefixName &name);
        void flush();
        // Every read-only fixture takes in what other processes committed (only those marked
        // updated with if_updated); true when the state of any moved since the last call,
        // also when the refresh thread moved it in between; then the cached head view goes, so
        // that the next head view shows the new states.
        bool refresh(bool if_updated = false);
        void detach();
        // The prefix's fixture closes (a read-write one commits a last time); the sections it
        // changed in keep it for their reports. False when it is not open. InputException
        // "hvk.close cannot run inside an active hvk.atomic" for a read-write prefix while an
        // atomic section is open (drop too), with nothing changed.
        using Snapshot::close;
        bool close(const PrefixName &name) override;
        // Stops the threads, closes every view handed out, then every fixture; a fixture that
        // fails to close stays open, and the first failure (a thread's first) passes on once the
        // others are closed.
        // Requires: the caller does not hold the interpreter lock.
        void close(bool flag, ProcessTimer *timer = nullptr) override;
        // Stops and joins the background threads, then rethrows the refresh thread's first
        // failure, else the autocommit thread's. Prefixes opened afterwards join no thread. The
        // API mutex is let go while the threads are joined.
        // Requires: the caller does not hold the interpreter lock.
        void stopThreads();
        void setAutocommitInterval(std::uint64_t interval_ms);
        // Closes the prefix as close does, then deletes its file and lock file while holding its
        // lock: a prefix another process writes is refused ("Failed to aquire lock of: " + file
        // + ".lock") and a read-only fixture of it stays open. A missing file: false, or
        // PrefixNotFoundException "Prefix does not exist: " + name unless if_exists.
        bool drop(const PrefixName &name, bool if_exists = true);

        // Atomic sections: every read-write fixture follows them; a prefix opened read-write
        // inside one joins each open section. A begin that fails leaves no fixture in the
        // section; an end (approve or cancel) reaches every fixture and pops the section, then
        // passes the first failure.
        void preAtomic();
        void beginAtomic(AtomicContext *context);
        void endAtomic(AtomicContext *context);
        void cancelAtomic(AtomicContext *context);
        AtomicContext *currentAtomicContext() const;

        // Locked sections: the next id (below every id in use) opens in every read-write
        // fixture; its end reports each prefix changed inside it once, also those closed
        // meanwhile, with its state number, and frees the ids from the top down.
        std::uint32_t beginLocked();
        void endLocked(std::uint32_t id, const LockedReport &report);

        // InputException "Data masking is already configured per prefix", "... for the
        // workspace", "... for prefix: " + name when the new state conflicts with one set.
        void initDataMasking(std::shared_ptr<DataMaskingState> state);
        void initDataMasking(const PrefixName &name, std::shared_ptr<DataMaskingState> state);
        void initDataFilter(std::shared_ptr<DataFilterState> state);
        void initDataFilter(const PrefixName &name, std::shared_ptr<DataFilterState> state);
        std::shared_ptr<DataMaskingState> getDataMaskingState(const PrefixName &name) const override;
        std::shared_ptr<DataFilterState> getDataFilterState(const PrefixName &name) const override;

        // The page cache, then the language cache.
        void clearCache();
        std::shared_ptr<LangCache> getLangCache() const override { return m_lang_cache; }
        FixedObjectList &getSharedObjectList() { return m_shared_object_list; }
        FixtureCatalog &getFixtureCatalog() { return m_fixture_catalog; }
        std::optional<std::uint64_t> getLangCacheSize() const;
        bool onCacheFlushed(bool goal_reached) override;
        void setOnOpenCallback(OnOpenCallback callback) { m_on_open_callback = std::move(callback); }
        FixtureInitializer getFixtureInitializer() const { return m_fixture_initializer; }

        // Views: with no state number and no per-prefix numbers, the head view; else a new view
        // at those numbers (see WorkspaceView), registered to be closed with the workspace.
        std::shared_ptr<WorkspaceView> getWorkspaceView(std::optional<std::uint64_t> state_num = {},
                                                        const std::map<std::string, std::uint64_t> &state_nums = {});
        // The head view, shared by every head snapshot until a commit makes a new state.
        std::shared_ptr<WorkspaceView> getWorkspaceHeadView();
        // The head view while one is alive; InputException "Frozen head snapshot not available".
        std::shared_ptr<WorkspaceView> getFrozenWorkspaceHeadView() const;

    private:
        // openMemspace through the fixture's registration; what fails is unwound here and the
        // file left for the caller to delete.
        swine_ptr<Fixture> openFixture(const PrefixName &name, bool &is_new, AccessType access_type,
                                       const OpenOptions &options);
        void updateSettingsFlags() const;
        // Whether a read-write prefix opened with the options joins the autocommit thread.
        bool autocommitOf(const OpenOptions &options) const;
        // Into the register of views, its expired entries removed first.
        std::shared_ptr<WorkspaceView> registerView(std::shared_ptr<WorkspaceView> view);
        template <typename F> void forEachWritable(F &&f);
        template <typename F> void endAtomicWith(F &&f);
        // The checks and bookkeeping of a workspace-wide and of a per-prefix data state: what names
        // the state in the messages, install is the fixture's setter.
        template <typename StateT>
        void setWorkspaceState(std::shared_ptr<StateT> &current,
                               const std::map<std::string, std::shared_ptr<StateT>> &per_prefix,
                               std::shared_ptr<StateT> state, const char *what,
                               void (Fixture::*install)(std::shared_ptr<StateT>));
        template <typename StateT>
        void setPrefixState(const std::shared_ptr<StateT> &current,
                            std::map<std::string, std::shared_ptr<StateT>> &per_prefix, const PrefixName &name,
                            std::shared_ptr<StateT> state, const char *what,
                            void (Fixture::*install)(std::shared_ptr<StateT>));
        template <typename StateT>
        static std::shared_ptr<StateT> stateOf(const std::shared_ptr<StateT> &current,
                                               const std::map<std::string, std::shared_ptr<StateT>> &per_prefix,
                                               const PrefixName &name);

        std::shared_ptr<Config> m_config;
        FixtureCatalog m_fixture_catalog;
        FixtureInitializer m_fixture_initializer;
        // before the fixtures, whose object caches and language-cache views use them
        FixedObjectList m_shared_object_list;
        std::shared_ptr<LangCache> m_lang_cache;
        std::unordered_map<std::uint64_t, swine_ptr<Fixture>> m_fixtures;
        swine_ptr<Fixture> m_current_fixture;
        std::vector<std::string> m_current_prefix_names;
        std::vector<AtomicContext *> m_atomic_contexts;
        OnOpenCallback m_on_open_callback;
        std::uint32_t m_locked_section_count = 0;
        std::set<std::uint32_t> m_active_locked_sections;
        std::map<std::uint32_t, std::vector<std::pair<std::string, std::uint64_t>>> m_closed_in_locked;
        std::shared_ptr<DataMaskingState> m_data_masking;
        std::map<std::string, std::shared_ptr<DataMaskingState>> m_prefix_data_masking;
        std::shared_ptr<DataFilterState> m_data_filter;
        std::map<std::string, std::shared_ptr<DataFilterState>> m_prefix_data_filter;
        std::atomic<bool> m_cache_flush_active = false;
        weak_vector<WorkspaceView> m_views;
        std::weak_ptr<WorkspaceView> m_head_view;
        // last, so that the threads are joined before anything they visit goes
        std::unique_ptr<WorkspaceThreads> m_workspace_threads;
    };

}
