/*
 * Opens prefixes as fixtures, keeps them in m_fixtures by UUID, and carries commits, refreshes,
 * atomic and locked sections and data states across them. A name leads to its fixture through the
 * UUID in the fixture catalog, so openFixture enters both and undoes its steps when a later one
 * fails. Active atomic contexts form a stack and locked sections a set of ids, which a read/write
 * fixture opened meanwhile joins. A commit or refresh that changed something drops m_head_view, so
 * that the next head view is made afresh. Closing deals with views before fixtures, because views
 * read the fixtures' storage.
 */
#include <workspace/Workspace.hpp>

#include <exception>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/Settings.hpp>
#include <core/utils/ProcessTimer.hpp>
#include <workspace/FixtureAccess.hpp>
#include <workspace/WorkspaceView.hpp>

namespace hvk
{

    namespace
    {
        // Closes what an open that failed had opened, without committing; errors are dropped,
        // the open's own failure is what passes on.
        void discard(Prefix &prefix, MetaAllocator &meta_allocator) noexcept
        {
            // Each close has its own try, so that a failing meta allocator does not leave the
            // prefix open.
            try {
                meta_allocator.close();
            } catch (...) {
            }
            try {
                prefix.close();
            } catch (...) {
            }
        }
    }

    // getLangCacheSize reads m_config while the members are still being initialised, so m_config
    // must be declared ahead of m_lang_cache.
    Workspace::Workspace(const std::string &root, std::optional<std::uint64_t> cache_size,
                         std::optional<std::uint64_t> slab_cache_capacity, std::optional<std::uint64_t> flush_size,
                         std::optional<std::uint32_t> object_list_capacity, FixtureInitializer initializer,
                         std::shared_ptr<Config> config, std::optional<LockFlags> lock_flags)
        : BaseWorkspace(root, cache_size, slab_cache_capacity, flush_size, lock_flags), m_config(std::move(config)),
          m_fixture_catalog(m_prefix_catalog), m_fixture_initializer(std::move(initializer)),
          m_shared_object_list(object_list_capacity.value_or(c_default_object_list_capacity)),
          m_lang_cache(std::make_shared<LangCache>(getLangCacheSize())),
          m_workspace_threads(std::make_unique<WorkspaceThreads>())
    {
        if (m_config) {
            // Without the setting the autocommit thread keeps its own interval. The threads exist
            // by now, which setAutocommitInterval needs to have any effect.
            if (const auto interval = get<unsigned long long>(m_config->getRawConfig(), "autocommit_interval")) {
                setAutocommitInterval(*interval);
            }
        }
    }

    Workspace::~Workspace()
    {
        // Callers may still hold views by shared pointer, so they are closed before the workspace
        // they refer to goes. Errors are dropped because a destructor must not raise.
        m_views.forEach([](WorkspaceView &view) {
            try {
                view.close(false);
            } catch (...) {
            }
        });
    }

    swine_ptr<Fixture> Workspace::open(const PrefixName &name, AccessType access_type,
                                       std::optional<std::uint64_t> slab_size, std::optional<LockFlags> lock_flags,
                                       std::optional<std::uint64_t> meta_io_step_size,
                                       std::optional<std::uint64_t> page_io_step_size)
    {
        swine_ptr<Fixture> fixture = getFixtureEx(
            name, access_type,
            {.slab_size = slab_size, .lock_flags = lock_flags, .meta_io_step_size = meta_io_step_size,
             .page_io_step_size = page_io_step_size});
        // The name history grows only when the current fixture changes: opening a, a, b records a,
        // b.
        if (!m_current_fixture || *m_current_fixture != *fixture) {
            m_current_fixture = fixture;
            m_current_prefix_names.push_back(name.get());
        }
        return fixture;
    }

    swine_ptr<Fixture> Workspace::getFixtureEx(const PrefixName &name, std::optional<AccessType> access_type,
                                               const OpenOptions &options)
    {
        swine_ptr<Fixture> fixture = tryGetFixtureEx(name, access_type, options);
        if (!fixture) {
            THROWF(InputException) << "Prefix: " << name << " not found";
        }
        return fixture;
    }

    swine_ptr<Fixture> Workspace::tryGetFixtureEx(const PrefixName &name, std::optional<AccessType> access_type,
                                                  const OpenOptions &options)
    {
        // A prefix that is open already is returned as it is; the access type and the options
        // count only for a new open.
        if (swine_ptr<Fixture> open = tryFindFixture(name)) {
            return open;
        }
        // Without an access type only a fixture that is already open is wanted.
        if (!access_type) {
            return {};
        }
        bool is_new = false;
        try {
            // openFixture sets is_new through the reference, so both handlers know, even after a
            // raise, whether this call made the file. Only such a file is dropped; one that
            // existed before is left alone.
            return openFixture(name, is_new, *access_type, options);
        } catch (const PrefixNotFoundException &) {
            if (is_new) {
                m_fixture_catalog.drop(name, true);
            }
            return {};
        } catch (...) {
            if (is_new) {
                m_fixture_catalog.drop(name, true);
            }
            throw;
        }
    }

    // Works in two stages, each with its own undo. Until the fixture is in m_fixtures, a failure
    // cancels the atomic sections it joined and discards the storage; after that, a failure must
    // also take it out of the map and close it.
    swine_ptr<Fixture> Workspace::openFixture(const PrefixName &name, bool &is_new, AccessType access_type,
                                              const OpenOptions &options)
    {
        // Worked out before anything is opened, so that an error in reading the configuration
        // leaves nothing to undo.
        const bool autocommit = access_type == AccessType::READ_WRITE && autocommitOf(options);
        auto [prefix, meta_allocator] = openMemspace(name, is_new, access_type, options);
        // Counts the atomic contexts joined so far, so that the undo cancels exactly these.
        std::size_t joined = 0;
        swine_ptr<Fixture> fixture;
        try {
            // A new prefix must hold the fixture's layout before a Fixture is built over it.
            if (is_new) {
                Fixture::formatFixture(Memspace(prefix, meta_allocator), *meta_allocator);
            }
            fixture = make_swine<Fixture>(*this, m_shared_object_list, prefix, meta_allocator, 0);
            // a slot open for each active section only, so that no closed id is reported
            for (const std::uint32_t id : m_active_locked_sections) {
                fixture->beginLocked(id);
            }
            // The states come before the initializer and the open callback, so that both get a
            // fixture with masking and filter in place.
            fixture->initMaskingState(getDataMaskingState(name));
            fixture->initFilterState(getDataFilterState(name));
            if (m_fixture_initializer) {
                m_fixture_initializer(fixture, is_new, access_type == AccessType::READ_ONLY, false);
            }
            // Committed before the atomic sections are joined, so the initial content is not part
            // of any of them.
            if (is_new) {
                fixture->commit();
            }
            if (access_type == AccessType::READ_WRITE) {
                // Joined from the outermost context inwards, the order in which beginAtomic pushed
                // them.
                for (AtomicContext *context : m_atomic_contexts) {
                    fixture->beginAtomic(context);
                    ++joined;
                }
            }
            // emplace leaves an existing entry alone, so a second file with the same UUID is
            // refused and the open fixture stays. From here on the entry is this call's own, which
            // lets the second stage erase it.
            if (!m_fixtures.emplace(fixture->getUUID(), fixture).second) {
                THROWF(InternalException) << "Prefix: " << name << " has the UUID of an open prefix";
            }
        } catch (...) {
            // Cancels innermost first: with joined at 2, context 1 and then context 0.
            for (std::size_t i = joined; i-- > 0;) {
                fixture->cancelAtomic(m_atomic_contexts[i]);
            }
            discard(*prefix, *meta_allocator);
            throw;
        }
        try {
            updateSettingsFlags();
            // From here tryFindFixture finds the fixture by name, so the open callback can already
            // look it up.
            m_fixture_catalog.add(name, fixture->getUUID());
            // Null once stopThreads has run; a fixture opened after that is neither refreshed nor
            // committed in the background.
            if (m_workspace_threads) {
                if (access_type == AccessType::READ_ONLY) {
                    m_workspace_threads->getRefreshThread().addFixture(fixture);
                } else if (autocommit) {
                    m_workspace_threads->getAutoCommitThread().addFixture(fixture);
                }
            }
            if (m_on_open_callback) {
                m_on_open_callback(fixture, is_new);
            }
        } catch (...) {
            // out of the workspace, closed, before the caller deletes a file it made
            m_fixtures.erase(fixture->getUUID());
            // Run after the erase, so that the states of the failed fixture no longer count.
            updateSettingsFlags();
            for (std::size_t i = joined; i-- > 0;) {
                fixture->cancelAtomic(m_atomic_contexts[i]);
            }
            try {
                fixture->close(false);
            } catch (...) {
            }
            // Also run when the fixture's close succeeded, so that the storage is closed even if
            // that close stopped halfway.
            discard(*prefix, *meta_allocator);
            throw;
        }
        return fixture;
    }

    bool Workspace::hasFixture(const PrefixName &name) const { return static_cast<bool>(tryFindFixture(name)); }

    swine_ptr<Fixture> Workspace::tryGetFixture(const PrefixName &name, std::optional<AccessType> access)
    {
        return tryGetFixtureEx(name, access);
    }

    swine_ptr<Fixture> Workspace::tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access)
    {
        if (uuid == 0) {
            swine_ptr<Fixture> current = getCurrentFixture();
            // An open fixture is checked against the access asked for, here and below, before it
            // is handed out.
            assureAccessType(*current, access);
            return current;
        }
        if (const auto it = m_fixtures.find(uuid); it != m_fixtures.end()) {
            assureAccessType(*it->second, access);
            return it->second;
        }
        if (!access) {
            return {};
        }
        std::optional<std::string> name = m_fixture_catalog.getPrefixName(uuid);
        if (!name) {
            // The UUID may belong to a file the catalog has not taken in yet, so one refresh and a
            // second lookup come before giving up.
            m_fixture_catalog.refresh();
            name = m_fixture_catalog.getPrefixName(uuid);
        }
        // a file another process deleted is not made again
        if (!name || !m_prefix_catalog.exists(*name)) {
            return {};
        }
        // Noted before the open, so that on a UUID mismatch only a fixture opened by this call is
        // closed again.
        const bool was_open = hasFixture(*name);
        swine_ptr<Fixture> fixture = tryGetFixtureEx(*name, access);
        if (!fixture) {
            return {};
        }
        if (fixture->getUUID() != uuid) {
            // the name holds another prefix now (the one of the UUID was dropped and the name
            // used again): its entry went when the new one was catalogued
            if (!was_open) {
                close(PrefixName(*name));
            }
            return {};
        }
        assureAccessType(*fixture, access);
        return fixture;
    }

    swine_ptr<Fixture> Workspace::getCurrentFixture()
    {
        if (!m_current_fixture) {
            THROWF(InternalException) << "halvek: no default prefix exists";
        }
        return m_current_fixture;
    }

    swine_ptr<Fixture> Workspace::tryFindFixture(const PrefixName &name) const
    {
        if (const auto uuid = m_fixture_catalog.getFixtureUUID(name)) {
            if (const auto it = m_fixtures.find(*uuid); it != m_fixtures.end()) {
                return it->second;
            }
        }
        return {};
    }

    std::optional<std::uint64_t> Workspace::getDefaultUUID() const
    {
        return m_current_fixture ? std::optional<std::uint64_t>(m_current_fixture->getUUID()) : std::nullopt;
    }

    void Workspace::forEachFixture(const std::function<bool(Fixture &)> &f) const
    {
        // f must not close the fixture it is given: erasing it from m_fixtures would break the
        // loop.
        for (const auto &[uuid, fixture] : m_fixtures) {
            if (!f(*fixture)) {
                return;
            }
        }
    }

    void Workspace::forEachMemspace(const MemspaceFunction &f)
    {
        forEachFixture([&f](Fixture &fixture) { return f(fixture); });
    }

    template <typename F> void Workspace::forEachWritable(F &&f)
    {
        for (const auto &[uuid, fixture] : m_fixtures) {
            if (fixture->getAccessType() == AccessType::READ_WRITE) {
                f(*fixture);
            }
        }
    }

    bool Workspace::commit()
    {
        bool committed = false;
        // commit stands on the left of the || so that it runs for every fixture; the other way
        // round, the first success would skip the rest.
        forEachWritable([&committed](Fixture &fixture) { committed = fixture.commit() || committed; });
        if (committed) {
            // Only the workspace's own reference goes; a view that a caller holds lives on.
            m_head_view.reset();
        }
        return committed;
    }

    bool Workspace::commit(const PrefixName &name)
    {
        // Raises when the prefix is not open; this method opens nothing.
        const swine_ptr<Fixture> fixture = findFixture(name);
        if (fixture->getAccessType() != AccessType::READ_WRITE) {
            THROWF(InputException) << "Prefix: " << name << " is not opened as read/write";
        }
        if (!fixture->commit()) {
            return false;
        }
        m_head_view.reset();
        return true;
    }

    void Workspace::flush()
    {
        forEachWritable([](Fixture &fixture) { fixture.flush(); });
    }

    bool Workspace::refresh(bool if_updated)
    {
        // takeStateMove is called before changed is looked at, so that each read-only fixture
        // gives up its mark even after an earlier one reported a change.
        bool changed = false;
        for (const auto &[uuid, fixture] : m_fixtures) {
            if (fixture->getAccessType() == AccessType::READ_ONLY) {
                if (if_updated) {
                    fixture->refreshIfUpdated();
                } else {
                    fixture->refresh();
                }
                // the refresh thread may have taken a change in since the last call
                changed = fixture->takeStateMove() || changed;
            }
        }
        if (changed) {
            // the next head view shows what the refresh took in
            m_head_view.reset();
        }
        return changed;
    }

    void Workspace::detach()
    {
        forEachWritable([](Fixture &fixture) { fixture.detach(); });
    }

    bool Workspace::close(const PrefixName &name)
    {
        const auto uuid = m_fixture_catalog.getFixtureUUID(name);
        const auto it = uuid ? m_fixtures.find(*uuid) : m_fixtures.end();
        if (it == m_fixtures.end()) {
            return false;
        }
        // This reference keeps the fixture alive after its map entry is erased; it is still
        // compared below.
        const swine_ptr<Fixture> fixture = it->second;
        // Refused before anything changes: read/write fixtures take part in the active atomic
        // sections, which still have to be ended on them.
        if (!m_atomic_contexts.empty() && fixture->getAccessType() == AccessType::READ_WRITE) {
            THROWF(InputException) << "hvk.close cannot run inside an active hvk.atomic";
        }
        std::set<std::uint32_t> recorded;
        // The fixture will be gone when its locked sections end, so its name and state number are
        // kept for endLocked while they can still be read. Closing at state 12 inside section 3
        // stores the name with 12 under id 3. Ids no longer active are ignored, and each id is
        // stored once per close.
        fixture->endAllLocked([&](std::uint32_t id) {
            if (m_active_locked_sections.count(id) != 0 && recorded.insert(id).second) {
                m_closed_in_locked[id].emplace_back(name.get(), fixture->getStateNum());
            }
        });
        // the views' snapshots of the prefix read its storage
        m_views.forEach([&fixture](WorkspaceView &view) { view.closeFixture(fixture->getUUID()); });
        fixture->close(false);
        m_fixtures.erase(it);
        // Run after the erase, so that closing the last fixture with a masking or filter state
        // turns the flag off.
        updateSettingsFlags();
        if (m_current_fixture.get() == fixture.get()) {
            m_current_fixture = {};
            if (!m_current_prefix_names.empty()) {
                m_current_prefix_names.pop_back();
            }
            while (!m_current_prefix_names.empty() && !m_current_fixture) {
                m_current_fixture = tryFindFixture(m_current_prefix_names.back());
                m_current_prefix_names.pop_back();
            }
        }
        return true;
    }

    void Workspace::close(bool flag, ProcessTimer *timer)
    {
        std::optional<ProcessTimer> child;
        if (timer) {
            child.emplace("Workspace::close", timer);
        }
        // Holds the first error while the remaining steps still run; later ones are dropped and
        // the first is raised at the very end.
        std::exception_ptr failure;
        try {
            // Stopped first, so that no background refresh or commit works on a fixture while it
            // is being closed.
            stopThreads();
        } catch (...) {
            failure = std::current_exception();
        }
        m_views.forEach([flag, &failure](WorkspaceView &view) {
            try {
                view.close(flag);
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        });
        m_views.clear();
        m_shared_object_list.clear();
        for (auto it = m_fixtures.begin(); it != m_fixtures.end();) {
            try {
                it->second->close(flag, child ? &*child : nullptr);
                // A fixture leaves the map only after its close succeeded; one whose close raised
                // stays and is tried again by a later call.
                it = m_fixtures.erase(it);
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
                ++it;
            }
        }
        // Fixtures that failed to close are still in the map, so their states still count.
        updateSettingsFlags();
        if (flag) {
            m_lang_cache->clearDefunct();
        }
        m_current_fixture = {};
        m_current_prefix_names.clear();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    void Workspace::stopThreads()
    {
        // Moved out before stopping, so the member is null even if stop raises, and a second call
        // does nothing.
        if (const std::unique_ptr<WorkspaceThreads> threads = std::move(m_workspace_threads)) {
            threads->stop();
        }
    }

    void Workspace::setAutocommitInterval(std::uint64_t interval_ms)
    {
        // Does nothing once the threads are stopped.
        if (m_workspace_threads) {
            m_workspace_threads->getAutoCommitThread().setInterval(interval_ms);
        }
    }

    bool Workspace::autocommitOf(const OpenOptions &options) const
    {
        // The option given at opening wins, then the configuration's "autocommit", then true. With
        // no option and "autocommit" set to false, the result is false.
        if (options.autocommit) {
            return *options.autocommit;
        }
        return !m_config || get<bool>(m_config->getRawConfig(), "autocommit").value_or(true);
    }

    bool Workspace::drop(const PrefixName &name, bool if_exists)
    {
        const swine_ptr<Fixture> fixture = tryFindFixture(name);
        // Filled only for a read-only fixture and kept until the method returns, so that it spans
        // both the close and the drop.
        std::optional<InterProcessLock> probe;
        if (fixture && fixture->getAccessType() == AccessType::READ_ONLY) {
            // refused before the fixture closes when another process writes the prefix
            probe.emplace(m_prefix_catalog.getFileName(name) + ".lock", LockFlags{});
        }
        // A false result, meaning that the prefix is not open, does not matter: its file is
        // dropped all the same. A raise, as inside an atomic section, leaves the file in place.
        close(name);
        return m_fixture_catalog.drop(name, if_exists);
    }

    void Workspace::preAtomic()
    {
        forEachWritable([](Fixture &fixture) { fixture.preAtomic(); });
    }

    void Workspace::beginAtomic(AtomicContext *context)
    {
        // The undo walks the unchanged map in the same order, so the first joined fixtures are
        // exactly those that began. If the third of three raises, joined is 2 and the third is
        // left out.
        std::size_t joined = 0;
        try {
            forEachWritable([&](Fixture &fixture) {
                fixture.beginAtomic(context);
                ++joined;
            });
            // Pushed last but inside the try, so that a failing push also makes the fixtures
            // leave.
            m_atomic_contexts.push_back(context);
        } catch (...) {
            // the fixtures that joined leave again, in the same order
            forEachWritable([&](Fixture &fixture) {
                if (joined > 0) {
                    --joined;
                    // Errors here are dropped, so that the remaining fixtures still leave and the
                    // original error passes on.
                    try {
                        fixture.cancelAtomic(context);
                    } catch (...) {
                    }
                }
            });
            throw;
        }
    }

    template <typename F> void Workspace::endAtomicWith(F &&f)
    {
        // every fixture leaves the section, whatever one of them raises
        std::exception_ptr error;
        // Goes over the fixtures open now, not those open at the start: openFixture makes later
        // read/write ones join, and close by name refuses to remove any meanwhile.
        forEachWritable([&](Fixture &fixture) {
            try {
                f(fixture);
            } catch (...) {
                if (!error) {
                    error = std::current_exception();
                }
            }
        });
        // Pops the innermost context whichever was passed, so sections must end in reverse order
        // of their beginning. It happens even after an error.
        m_atomic_contexts.pop_back();
        if (error) {
            std::rethrow_exception(error);
        }
    }

    void Workspace::endAtomic(AtomicContext *context)
    {
        endAtomicWith([context](Fixture &fixture) { fixture.endAtomic(context); });
    }

    void Workspace::cancelAtomic(AtomicContext *context)
    {
        endAtomicWith([context](Fixture &fixture) { fixture.cancelAtomic(context); });
    }

    AtomicContext *Workspace::currentAtomicContext() const
    {
        return m_atomic_contexts.empty() ? nullptr : m_atomic_contexts.back();
    }

    std::uint32_t Workspace::beginLocked()
    {
        // The id is the next slot number; endLocked lowers the counter again, so ids are reused
        // and stay small.
        const std::uint32_t id = m_locked_section_count++;
        m_active_locked_sections.insert(id);
        forEachWritable([id](Fixture &fixture) { fixture.beginLocked(id); });
        return id;
    }

    void Workspace::endLocked(std::uint32_t id, const LockedReport &report)
    {
        // Each name is reported once. Open fixtures come first, so a prefix closed and opened
        // again within the section gives the open fixture's state number if that one reports.
        std::set<std::string> reported;
        for (const auto &[uuid, fixture] : m_fixtures) {
            if (fixture->getAccessType() == AccessType::READ_WRITE && fixture->endLocked(id)) {
                const PrefixName name = fixture->tryGetPrefixName();
                if (reported.insert(name.get()).second) {
                    report(name.get(), fixture->getStateNum());
                }
            }
        }
        // Adds the prefixes that were closed during the section, with the state numbers saved at
        // that time.
        if (const auto it = m_closed_in_locked.find(id); it != m_closed_in_locked.end()) {
            for (const auto &[name, state_num] : it->second) {
                if (reported.insert(name).second) {
                    report(name, state_num);
                }
            }
            m_closed_in_locked.erase(it);
        }
        m_active_locked_sections.erase(id);
        // Takes back only free ids at the top. With 0, 1 and 2 active the counter is 3: ending 1
        // leaves it at 3, as 2 is still active; ending 2 then lowers it past 2 and 1 to 1, so the
        // next id is 1.
        while (m_locked_section_count > 0 && m_active_locked_sections.count(m_locked_section_count - 1) == 0) {
            --m_locked_section_count;
        }
    }

    std::shared_ptr<WorkspaceView> Workspace::getWorkspaceView(std::optional<std::uint64_t> state_num,
                                                               const std::map<std::string, std::uint64_t> &state_nums)
    {
        // Asking for no particular state shares the head view; any state number makes a new view
        // on each call.
        if (!state_num && state_nums.empty()) {
            return getWorkspaceHeadView();
        }
        return registerView(std::make_shared<WorkspaceView>(*this, state_num, state_nums));
    }

    std::shared_ptr<WorkspaceView> Workspace::getWorkspaceHeadView()
    {
        // The same view serves all callers while one of them keeps it alive and no commit or
        // refresh has dropped the reference.
        if (std::shared_ptr<WorkspaceView> head = m_head_view.lock()) {
            return head;
        }
        std::shared_ptr<WorkspaceView> head = registerView(std::make_shared<WorkspaceView>(*this));
        m_head_view = head;
        return head;
    }

    std::shared_ptr<WorkspaceView> Workspace::registerView(std::shared_ptr<WorkspaceView> view)
    {
        m_views.cleanup();
        // Registered so that closing a prefix or the workspace can reach the view and close what
        // it reads.
        m_views.push_back(view);
        return view;
    }

    std::shared_ptr<WorkspaceView> Workspace::getFrozenWorkspaceHeadView() const
    {
        std::shared_ptr<WorkspaceView> head = m_head_view.lock();
        // Makes no view, unlike getWorkspaceHeadView: it raises when no head view is alive or the
        // last commit dropped it.
        if (!head) {
            THROWF(InputException) << "Frozen head snapshot not available";
        }
        return head;
    }

    // Either one state serves the whole workspace or states are set per prefix, never both. The
    // checks come before any change, so a refused call leaves everything as it was.
    template <typename StateT>
    void Workspace::setWorkspaceState(std::shared_ptr<StateT> &current,
                                      const std::map<std::string, std::shared_ptr<StateT>> &per_prefix,
                                      std::shared_ptr<StateT> state, const char *what,
                                      void (Fixture::*install)(std::shared_ptr<StateT>))
    {
        if (!per_prefix.empty()) {
            THROWF(InputException) << what << " is already configured per prefix";
        }
        // Compares the pointers: giving the same state object again is accepted and installs it
        // once more, while another object is refused.
        if (current && current != state) {
            THROWF(InputException) << what << " is already configured for the workspace";
        }
        current = std::move(state);
        // Covers the fixtures open now; later ones get the state in openFixture.
        for (const auto &[uuid, fixture] : m_fixtures) {
            ((*fixture).*install)(current);
        }
        updateSettingsFlags();
    }

    template <typename StateT>
    void Workspace::setPrefixState(const std::shared_ptr<StateT> &current,
                                   std::map<std::string, std::shared_ptr<StateT>> &per_prefix, const PrefixName &name,
                                   std::shared_ptr<StateT> state, const char *what,
                                   void (Fixture::*install)(std::shared_ptr<StateT>))
    {
        if (current) {
            THROWF(InputException) << what << " is already configured for the workspace";
        }
        // emplace keeps an existing entry, so the same state object passes again and a different
        // one raises with the map unchanged.
        const auto [it, inserted] = per_prefix.emplace(name.get(), state);
        if (!inserted && it->second != state) {
            THROWF(InputException) << what << " is already configured for prefix: " << name;
        }
        // A prefix that is not open needs nothing more here: openFixture looks its state up by
        // name.
        if (const swine_ptr<Fixture> fixture = tryFindFixture(name)) {
            ((*fixture).*install)(it->second);
        }
        updateSettingsFlags();
    }

    template <typename StateT>
    std::shared_ptr<StateT> Workspace::stateOf(const std::shared_ptr<StateT> &current,
                                               const std::map<std::string, std::shared_ptr<StateT>> &per_prefix,
                                               const PrefixName &name)
    {
        // An invalid name asks for the workspace-wide state, which may be null. When such a state
        // is set, it applies whatever the name, as no per-prefix states can exist beside it.
        if (!name.isValid() || current) {
            return current;
        }
        const auto it = per_prefix.find(name.get());
        return it == per_prefix.end() ? nullptr : it->second;
    }

    void Workspace::initDataMasking(std::shared_ptr<DataMaskingState> state)
    {
        setWorkspaceState(m_data_masking, m_prefix_data_masking, std::move(state), "Data masking",
                          &Fixture::initMaskingState);
    }

    void Workspace::initDataMasking(const PrefixName &name, std::shared_ptr<DataMaskingState> state)
    {
        setPrefixState(m_data_masking, m_prefix_data_masking, name, std::move(state), "Data masking",
                       &Fixture::initMaskingState);
    }

    void Workspace::initDataFilter(std::shared_ptr<DataFilterState> state)
    {
        setWorkspaceState(m_data_filter, m_prefix_data_filter, std::move(state), "Data filter",
                          &Fixture::initFilterState);
    }

    void Workspace::initDataFilter(const PrefixName &name, std::shared_ptr<DataFilterState> state)
    {
        setPrefixState(m_data_filter, m_prefix_data_filter, name, std::move(state), "Data filter",
                       &Fixture::initFilterState);
    }

    std::shared_ptr<DataMaskingState> Workspace::getDataMaskingState(const PrefixName &name) const
    {
        return stateOf(m_data_masking, m_prefix_data_masking, name);
    }

    std::shared_ptr<DataFilterState> Workspace::getDataFilterState(const PrefixName &name) const
    {
        return stateOf(m_data_filter, m_prefix_data_filter, name);
    }

    // Works the flags out anew from the open fixtures instead of switching them, so it must run
    // after each change to m_fixtures or to an installed state. The flags are static members of
    // Settings, shared by the whole process.
    void Workspace::updateSettingsFlags() const
    {
        bool masking = false;
        bool filter = false;
        for (const auto &[uuid, fixture] : m_fixtures) {
            masking = masking || fixture->getMaskingState();
            filter = filter || fixture->getFilterState();
        }
        Settings::m_data_masking_enabled = masking;
        Settings::m_data_filter_enabled = filter;
    }

    void Workspace::clearCache()
    {
        BaseWorkspace::clearCache();
        m_lang_cache->clear(true, false);
    }

    std::optional<std::uint64_t> Workspace::getLangCacheSize() const
    {
        // No value, without a configuration or the setting, leaves the choice of size to
        // LangCache.
        return m_config ? get<unsigned long long>(m_config->getRawConfig(), "lang_cache_size") : std::nullopt;
    }

    bool Workspace::onCacheFlushed(bool goal_reached)
    {
        // exchange returns the old value, so a call that comes while another is running, on this
        // thread or another one, returns false at once instead of starting a second pass.
        if (m_cache_flush_active.exchange(true, std::memory_order_acq_rel)) {
            return false;
        }
        // Its destructor clears the flag on every way out, including the early return and an
        // exception; otherwise all later calls would be turned away.
        struct Active
        {
            std::atomic<bool> &m_flag;
            ~Active() { m_flag.store(false, std::memory_order_release); }
        } active{m_cache_flush_active};
        for (const auto &[uuid, fixture] : m_fixtures) {
            // The first fixture to answer false ends the pass, and the language cache is then left
            // alone.
            if (!fixture->onCacheFlushed(goal_reached)) {
                return false;
            }
        }
        // The language cache is given up only when the flush fell short of its goal.
        if (!goal_reached) {
            m_lang_cache->clear(true, false);
        }
        return true;
    }

}
