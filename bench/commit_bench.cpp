// Durable commits beside sqlite3 and LMDB: a transaction overwrites K blobs of 4 KiB (K = 1 and
// 64) and makes them durable, in the prefix file storage (whole pages, then flush), in sqlite3
// with a write-ahead log and with a rollback journal (synchronous=FULL, 4 KiB pages, an UPDATE
// of K rows of a rowid table) and in LMDB (its default synced commit, K puts of 4 KiB values).
// Each system has fresh files of its own in a temporary directory beside this binary, on the
// project's filesystem. Short rounds of commits run interleaved, the order turning each round;
// the median round counts. Beside each time, per commit: bytes written (ours: the file's own
// counter; the peers': wchar of /proc/self/io, the bytes handed to write calls), bytes dirtied
// (write_bytes of /proc/self/io, for all four), syncs (fsync, fdatasync, msync and
// sync_file_range calls, counted for all four in a child process traced through ptrace, apart
// from the timed runs) and how much the files grew.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <core/storage/BDevStorage.hpp>

namespace
{

    using clock_type = std::chrono::steady_clock;
    // Measures what a durable commit costs in four storage systems driven through one interface,
    // System. BM_DurableCommit first counts syncs in traced child processes, then opens a second
    // set of systems, warms them up and times them in turn, reading the I/O counters and file
    // sizes around each round. A commit number shared by the systems runs on through warm-up and
    // rounds and picks the blobs from one BlobPool, so that the systems write the same bytes. A
    // system must be opened before it commits, since open sets the blob count and writes commit 0.
    constexpr std::uint64_t BLOB = 4096;

    // Aborts rather than returns, so a failed step cannot leave a figure behind. In a traced child
    // the abort shows up as death by a signal, which syncsPerCommit turns into -1.
    [[noreturn]] void fail(const std::string &what)
    {
        std::fprintf(stderr, "commit_bench: %s\n", what.c_str());
        std::abort();
    }

    // Running totals of this process. One reading means little by itself; the benchmark uses the
    // difference of two.
    struct ProcIo
    {
        std::uint64_t wchar = 0;
        std::uint64_t write_bytes = 0;
    };

    // The file holds pairs of a key with its colon and a number, which is why the keys compared
    // below end in a colon. If it cannot be opened, both totals stay 0.
    ProcIo readProcIo()
    {
        ProcIo io;
        std::ifstream in("/proc/self/io");
        std::string key;
        std::uint64_t value = 0;
        while (in >> key >> value) {
            if (key == "wchar:") {
                io.wchar = value;
            } else if (key == "write_bytes:") {
                io.write_bytes = value;
            }
        }
        return io;
    }

    // Adds up the file lengths directly in dir, without descending into subdirectories. These are
    // logical lengths, so a hole in a sparse file counts in full.
    std::uint64_t directorySize(const std::filesystem::path &dir)
    {
        std::uint64_t size = 0;
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            if (entry.is_regular_file()) {
                size += entry.file_size();
            }
        }
        return size;
    }

    // A temporary directory beside the binary, removed after the run.
    class TempDir
    {
    public:
        TempDir()
        {
            // Resolved from the running executable and not from the working directory, so the
            // files land on the same filesystem wherever the benchmark is started.
            const auto beside = std::filesystem::canonical("/proc/self/exe").parent_path();
            std::string dir = (beside / "commit-benchXXXXXX").string();
            // mkdtemp replaces the six X in place, so dir holds the real name only after this
            // call.
            if (!mkdtemp(dir.data())) {
                fail("mkdtemp failed in " + beside.string());
            }
            m_dir = dir;
        }
        ~TempDir() { std::filesystem::remove_all(m_dir); }
        // A copy would remove the same directory a second time, possibly while the other still
        // uses it.
        TempDir(const TempDir &) = delete;
        TempDir &operator=(const TempDir &) = delete;
        // A fresh subdirectory.
        std::filesystem::path make(const std::string &name) const
        {
            const auto dir = m_dir / name;
            std::filesystem::remove_all(dir);
            std::filesystem::create_directory(dir);
            return dir;
        }

    private:
        std::filesystem::path m_dir;
    };

    // Distinct random blobs; commit c writes blob (c * K + k) % size() as its k-th, so that no
    // blob is written with the bytes it holds.
    class BlobPool
    {
    public:
        explicit BlobPool(std::uint64_t count) : m_bytes(count * BLOB)
        {
            // Seeded with the count, so a pool of a given size has the same bytes on each run.
            std::mt19937_64 random(count);
            for (auto &byte : m_bytes) {
                byte = static_cast<std::uint8_t>(random());
            }
        }
        // Wraps around, so callers pass a running number without reducing it: with 3 blobs,
        // numbers 2, 3 and 4 give blobs 2, 0 and 1. The pointer stays valid as long as the pool.
        const std::uint8_t *at(std::uint64_t i) const { return m_bytes.data() + (i % size()) * BLOB; }
        std::uint64_t size() const { return m_bytes.size() / BLOB; }

    private:
        std::vector<std::uint8_t> m_bytes;
    };

    // The calls go open, commit any number of times, close. open stores the blob count in m_blobs,
    // and commit relies on it to know how many blobs to overwrite.
    class System
    {
    public:
        virtual ~System() = default;
        virtual const char *name() const = 0;
        // Fresh files in the directory holding `blobs` blobs, committed.
        virtual void open(const std::filesystem::path &dir, std::uint64_t blobs, const BlobPool &pool) = 0;
        // One durable transaction that overwrites every blob.
        virtual void commit(const BlobPool &pool, std::uint64_t commit_num) = 0;
        // The bytes written by the system's own count, when it keeps one.
        virtual std::optional<std::uint64_t> bytesWritten() const { return {}; }
        virtual void close() = 0;

    protected:
        std::uint64_t m_blobs = 0;
    };

    class Halvek final : public System
    {
    public:
        const char *name() const override { return "halvek"; }

        void open(const std::filesystem::path &dir, std::uint64_t blobs, const BlobPool &pool) override
        {
            constexpr hvk::LockFlags no_lock{.skip_lock = true};
            m_blobs = blobs;
            const std::string path = (dir / "blobs.hvk").string();
            // The page size equals the blob size, so blob k fills exactly page k and a commit
            // writes whole pages.
            hvk::BDevStorage::create(path, BLOB, hvk::BDevStorage::c_default_dram_page_size, {}, no_lock);
            m_storage = std::make_unique<hvk::BDevStorage>(path, hvk::AccessType::READ_WRITE, no_lock);
            // Numbering goes on from the highest state the storage reports, so the first commit
            // writes under the next one.
            m_state = m_storage->getMaxStateNum();
            commit(pool, 0);
        }

        void commit(const BlobPool &pool, std::uint64_t commit_num) override
        {
            // One new state number per transaction, shared by its K page writes.
            ++m_state;
            for (std::uint64_t k = 0; k < m_blobs; ++k) {
                m_storage->write(k * BLOB, m_state, BLOB, pool.at(commit_num * m_blobs + k));
            }
            // The step that ends the transaction: the writes above count as durable only after it,
            // so it belongs inside the timed call.
            m_storage->flush();
        }

        std::optional<std::uint64_t> bytesWritten() const override
        {
            std::uint64_t written = 0;
            // The storage reports its statistics one by one through the callback; the value stays
            // 0 if none carries this name. It is a running total, so callers subtract two
            // readings.
            m_storage->getStats([&](const std::string &name, std::uint64_t value) {
                if (name == "file_bytes_written") {
                    written = value;
                }
            });
            return written;
        }

        void close() override
        {
            m_storage->close();
            m_storage.reset();
        }

    private:
        std::unique_ptr<hvk::BDevStorage> m_storage;
        std::uint32_t m_state = 0;
    };

    class Sqlite final : public System
    {
    public:
        explicit Sqlite(bool wal) : m_wal(wal) {}
        // Also runs after an explicit close, and on the traced instances, which this process never
        // opens. Both are harmless because close skips null handles.
        ~Sqlite() override { close(); }
        const char *name() const override { return m_wal ? "sqlite_wal" : "sqlite_rollback"; }

        void open(const std::filesystem::path &dir, std::uint64_t blobs, const BlobPool &pool) override
        {
            m_blobs = blobs;
            if (sqlite3_open_v2((dir / "blobs.db").c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                nullptr) != SQLITE_OK) {
                fail("sqlite3_open_v2");
            }
            // The page size has to be set before the journal mode: once a database is in WAL mode,
            // its page size can no longer be changed.
            exec("PRAGMA page_size=4096");
            exec(m_wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
            exec("PRAGMA synchronous=FULL");
            exec("CREATE TABLE blobs(id INTEGER PRIMARY KEY, v BLOB NOT NULL)");
            m_begin = prepare("BEGIN");
            m_commit = prepare("COMMIT");
            // Same parameter numbers as the UPDATE below, ?1 the id and ?2 the bytes, so
            // bindAndStep serves both. The inserts use blobs 0 to K-1, just what commit 0 would
            // write.
            sqlite3_stmt *insert = prepare("INSERT INTO blobs(id, v) VALUES(?1, ?2)");
            step(m_begin);
            for (std::uint64_t k = 0; k < blobs; ++k) {
                bindAndStep(insert, k, pool.at(k));
            }
            step(m_commit);
            sqlite3_finalize(insert);
            m_update = prepare("UPDATE blobs SET v = ?2 WHERE id = ?1");
        }

        void commit(const BlobPool &pool, std::uint64_t commit_num) override
        {
            step(m_begin);
            for (std::uint64_t k = 0; k < m_blobs; ++k) {
                bindAndStep(m_update, k, pool.at(commit_num * m_blobs + k));
            }
            step(m_commit);
        }

        void close() override
        {
            // Statements go before the connection, as sqlite3_close refuses to close one that
            // still has unfinalized statements. Finalizing a null pointer does nothing.
            for (sqlite3_stmt *statement : {m_begin, m_commit, m_update}) {
                sqlite3_finalize(statement);
            }
            m_begin = m_commit = m_update = nullptr;
            if (m_db) {
                sqlite3_close(m_db);
                m_db = nullptr;
            }
        }

    private:
        void exec(const char *sql)
        {
            if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
                fail(std::string(sql) + ": " + sqlite3_errmsg(m_db));
            }
        }
        sqlite3_stmt *prepare(const char *sql)
        {
            sqlite3_stmt *statement = nullptr;
            if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK) {
                fail(std::string(sql) + ": " + sqlite3_errmsg(m_db));
            }
            return statement;
        }
        void step(sqlite3_stmt *statement)
        {
            // Only statements that return no rows come through here, so SQLITE_ROW counts as a
            // failure as well.
            if (sqlite3_step(statement) != SQLITE_DONE) {
                fail(std::string("sqlite3_step: ") + sqlite3_errmsg(m_db));
            }
            // Without the reset the statement could not be given new bindings for the next blob or
            // run again in the next commit.
            sqlite3_reset(statement);
        }
        void bindAndStep(sqlite3_stmt *statement, std::uint64_t id, const std::uint8_t *blob)
        {
            sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(id));
            // SQLITE_STATIC makes SQLite read the caller's bytes without a copy of its own, so
            // they must stay put while the statement uses them. They lie in the pool, which
            // outlives the systems.
            sqlite3_bind_blob(statement, 2, blob, static_cast<int>(BLOB), SQLITE_STATIC);
            step(statement);
        }

        const bool m_wal;
        sqlite3 *m_db = nullptr;
        sqlite3_stmt *m_begin = nullptr;
        sqlite3_stmt *m_commit = nullptr;
        sqlite3_stmt *m_update = nullptr;
    };

    class Lmdb final : public System
    {
    public:
        ~Lmdb() override { close(); }
        const char *name() const override { return "lmdb"; }

        void open(const std::filesystem::path &dir, std::uint64_t blobs, const BlobPool &pool) override
        {
            m_blobs = blobs;
            check(mdb_env_create(&m_env), "mdb_env_create");
            // The map size is the upper limit of the database, here 1 GiB; puts beyond it would
            // fail with MDB_MAP_FULL.
            check(mdb_env_set_mapsize(m_env, std::size_t(1) << 30), "mdb_env_set_mapsize");
            // With no flags LMDB takes the path as a directory that must already exist, and with
            // none of the no-sync flags each commit is synced.
            check(mdb_env_open(m_env, dir.c_str(), 0, 0644), "mdb_env_open");
            MDB_txn *txn = nullptr;
            check(mdb_txn_begin(m_env, nullptr, 0, &txn), "mdb_txn_begin");
            check(mdb_dbi_open(txn, nullptr, 0, &m_dbi), "mdb_dbi_open");
            // Committing this transaction keeps the handle m_dbi valid for the later ones, so
            // commit need not open it again.
            check(mdb_txn_commit(txn), "mdb_txn_commit");
            commit(pool, 0);
        }

        void commit(const BlobPool &pool, std::uint64_t commit_num) override
        {
            MDB_txn *txn = nullptr;
            check(mdb_txn_begin(m_env, nullptr, 0, &txn), "mdb_txn_begin");
            for (std::uint64_t k = 0; k < m_blobs; ++k) {
                // The key is the 8 raw bytes of k, the same in each transaction, so a put replaces
                // the earlier value instead of adding an entry.
                MDB_val key{sizeof(k), &k};
                // MDB_val has no const pointer, hence the cast; mdb_put with flags 0 copies from
                // the buffer and does not write to it.
                MDB_val value{BLOB, const_cast<std::uint8_t *>(pool.at(commit_num * m_blobs + k))};
                check(mdb_put(txn, m_dbi, &key, &value, 0), "mdb_put");
            }
            check(mdb_txn_commit(txn), "mdb_txn_commit");
        }

        void close() override
        {
            if (m_env) {
                mdb_env_close(m_env);
                m_env = nullptr;
            }
        }

    private:
        static void check(int rc, const char *what)
        {
            if (rc != MDB_SUCCESS) {
                fail(std::string(what) + ": " + mdb_strerror(rc));
            }
        }

        MDB_env *m_env = nullptr;
        MDB_dbi m_dbi = 0;
    };

    // Halvek must stay first: the benchmark reports index 0 as its own time and divides by the
    // others to get the ratios.
    std::vector<std::unique_ptr<System>> makeSystems()
    {
        std::vector<std::unique_ptr<System>> systems;
        systems.push_back(std::make_unique<Halvek>());
        systems.push_back(std::make_unique<Sqlite>(true));
        systems.push_back(std::make_unique<Sqlite>(false));
        systems.push_back(std::make_unique<Lmdb>());
        return systems;
    }

    bool isSync(long nr) { return nr == SYS_fsync || nr == SYS_fdatasync || nr == SYS_msync || nr == SYS_sync_file_range; }

    bool isWrite(long nr)
    {
        return nr == SYS_write || nr == SYS_pwrite64 || nr == SYS_writev || nr == SYS_pwritev || nr == SYS_pwritev2;
    }

    // The syncs a commit makes: sync calls, and writes through a descriptor opened with O_DSYNC
    // or O_SYNC (each waits for the disk as a sync does). A fresh system runs `commits` commits
    // in a child process that this one traces, the commits marked off by getppid calls.
    // Negative when it cannot trace.
    double syncsPerCommit(System &system, const std::filesystem::path &dir, std::uint64_t blobs, const BlobPool &pool,
                          std::uint64_t commits)
    {
        // The child inherits the system object and the pool, so it can open and commit by itself.
        // What it changes stays in its own memory, and the parent's object remains unopened.
        const pid_t pid = fork();
        if (pid < 0) {
            return -1;
        }
        if (pid == 0) {
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
                _exit(2);
            }
            // Stops the child before it opens a file, so that the parent can set the trace options
            // first.
            raise(SIGSTOP);
            system.open(dir, blobs, pool);
            // Called through syscall so that it surely reaches the kernel, where the tracer sees
            // it. It has no side effects, which makes it a cheap marker.
            syscall(SYS_getppid);
            for (std::uint64_t c = 1; c <= commits; ++c) {
                system.commit(pool, c);
            }
            syscall(SYS_getppid);
            system.close();
            // _exit skips destructors; a normal return would run those of the benchmark's TempDir
            // and delete the directory the parent still needs.
            _exit(0);
        }
        int status = 0;
        // Also catches a child that could not be traced: it has exited with 2 instead of stopping.
        if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
            return -1;
        }
        // TRACESYSGOOD adds 0x80 to the signal of a system call stop, which tells it from a real
        // SIGTRAP. EXITKILL kills the child if this process dies.
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
        int marks = 0;
        std::uint64_t syncs = 0;
        int signal = 0;
        // the descriptors whose writes sync, and whether the open call under way makes one
        std::set<std::uint64_t> syncing;
        bool opening_syncing = false;
        for (;;) {
            // Resumes the child until the next entry to or exit from a system call, passing on the
            // signal held back at the last stop. The first round passes 0, which swallows the
            // SIGSTOP.
            if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0 || waitpid(pid, &status, 0) != pid) {
                return -1;
            }
            signal = 0;
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                break;
            }
            if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
                // An ordinary signal, not a system call. It is kept and delivered on the next
                // resume; dropped, it would hide an abort from the child.
                signal = WSTOPSIG(status);
                continue;
            }
            __ptrace_syscall_info info{};
            ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info);
            if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
                // The descriptor number is known only once the open returns, so the flag set at
                // its entry waits for this exit. A failed open returns a negative value and adds
                // nothing.
                if (opening_syncing && info.exit.rval >= 0) {
                    syncing.insert(static_cast<std::uint64_t>(info.exit.rval));
                }
                opening_syncing = false;
                continue;
            }
            if (info.op != PTRACE_SYSCALL_INFO_ENTRY) {
                continue;
            }
            const auto nr = static_cast<long>(info.entry.nr);
            if (nr == SYS_openat) {
                // The third argument of openat holds the open flags. Opens are followed from the
                // start and not just between the marks, since the commits may write through
                // descriptors that open made.
                opening_syncing = (info.entry.args[2] & (O_DSYNC | O_SYNC)) != 0;
            } else if (nr == SYS_close) {
                // The kernel may hand the same number to a later file opened without these flags,
                // whose writes must not count.
                syncing.erase(info.entry.args[0]);
            } else if (nr == SYS_getppid) {
                ++marks;
            } else if (marks == 1 && (isSync(nr) || (isWrite(nr) && syncing.count(info.entry.args[0]) != 0))) {
                ++syncs;
            }
        }
        // A child that failed or was killed gives -1, not a partial count. With 10 commits, 20
        // syncs make 2.0.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? double(syncs) / double(commits) : -1;
    }

    // Per system: seconds per commit for each round, and byte totals over the rounds, divided by
    // the number of commits at the end.
    struct Figures
    {
        std::vector<double> round_seconds;
        std::uint64_t bytes = 0;
        std::uint64_t dirtied = 0;
        std::uint64_t growth = 0;
    };

    // Takes its argument by value, so the caller's rounds keep their order. The vector must not be
    // empty. For an even count it gives the upper middle: of 1, 2, 3, 4 it returns 3.
    double median(std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }

    // range(0) blobs a transaction.
    void BM_DurableCommit(benchmark::State &state)
    {
        const auto blobs = static_cast<std::uint64_t>(state.range(0));
        // a round spans the costs that recur: two data-page blocks of single pages, and a WAL
        // checkpoint (1000 pages) of 64-page commits; many short rounds ride out a shared disk
        const std::uint64_t commits = blobs == 1 ? 8 : 16;
        // Odd counts, so the median is a round that was really measured: the 21st of 41 in sorted
        // order, or the 8th of 15.
        const std::uint64_t rounds = blobs == 1 ? 41 : 15;
        const std::uint64_t warm_up = commits;
        constexpr std::uint64_t traced_commits = 10;
        // One more than two commits' worth, so no slot gets the same blob twice running. With K =
        // 64 there are 129 blobs: slot 0 takes blob 0, then 64, then 128, then 63.
        const BlobPool pool(2 * blobs + 1);
        TempDir root;
        auto systems = makeSystems();
        std::vector<double> syncs;
        {
            // Traced before the timed systems are opened, so that fork copies no open SQLite
            // connection or LMDB environment into the child.
            auto traced = makeSystems();
            for (auto &system : traced) {
                syncs.push_back(syncsPerCommit(*system, root.make(std::string("traced_") + system->name()), blobs,
                                               pool, traced_commits));
            }
        }
        std::vector<std::filesystem::path> dirs;
        // Starts at 1 because open has already written commit 0.
        std::uint64_t commit_num = 1;
        for (auto &system : systems) {
            dirs.push_back(root.make(system->name()));
            system->open(dirs.back(), blobs, pool);
            for (std::uint64_t c = 0; c < warm_up; ++c) {
                system->commit(pool, commit_num + c);
            }
        }
        commit_num += warm_up;
        std::vector<Figures> figures(systems.size());
        for (auto _ : state) {
            for (std::uint64_t round = 0; round < rounds; ++round) {
                for (std::size_t i = 0; i < systems.size(); ++i) {
                    // The order shifts by one a round: 0 1 2 3, then 1 2 3 0. No system keeps the
                    // place after the same disk state of a fixed start or end.
                    const std::size_t s = (round + i) % systems.size();
                    System &system = *systems[s];
                    // Counters and sizes are read outside the clock, just before the start and
                    // after the stop, so reading them costs the commits nothing.
                    const ProcIo io_before = readProcIo();
                    const std::optional<std::uint64_t> own_before = system.bytesWritten();
                    const std::uint64_t size_before = directorySize(dirs[s]);
                    const auto start = clock_type::now();
                    for (std::uint64_t c = 0; c < commits; ++c) {
                        system.commit(pool, commit_num + c);
                    }
                    figures[s].round_seconds.push_back(
                        std::chrono::duration<double>(clock_type::now() - start).count() / double(commits));
                    const ProcIo io_after = readProcIo();
                    const std::optional<std::uint64_t> own_after = system.bytesWritten();
                    // A system either keeps its own count or does not, so a value after the round
                    // implies one before it.
                    figures[s].bytes += own_after ? *own_after - *own_before : io_after.wchar - io_before.wchar;
                    figures[s].dirtied += io_after.write_bytes - io_before.write_bytes;
                    // Unsigned differences wrap, so a round in which files shrink cancels against
                    // growth in other rounds.
                    figures[s].growth += directorySize(dirs[s]) - size_before;
                }
                // Advanced once the four systems have run the round, so that they write the same
                // blobs in it.
                commit_num += commits;
            }
            // Seconds per commit, not per round, since each round was already divided by its
            // commits.
            state.SetIterationTime(median(figures[0].round_seconds));
        }
        for (auto &system : systems) {
            system->close();
        }
        // The commits behind the totals: 41 * 8 = 328 for one blob, 15 * 16 = 240 for 64.
        const double timed = double(rounds * commits * state.iterations());
        for (std::size_t s = 0; s < systems.size(); ++s) {
            const std::string name = systems[s]->name();
            state.counters[name + "_ns"] = median(figures[s].round_seconds) * 1e9;
            state.counters[name + "_bytes"] = double(figures[s].bytes) / timed;
            state.counters[name + "_dirtied"] = double(figures[s].dirtied) / timed;
            state.counters[name + "_growth"] = double(figures[s].growth) / timed;
            state.counters[name + "_syncs"] = syncs[s];
            if (s != 0) {
                // Below 1 means Halvek is faster: 2 ms against 4 ms gives 0.5. halvek_ns is
                // already set, as index 0 goes first.
                state.counters["vs_" + name] = state.counters["halvek_ns"] / state.counters[name + "_ns"];
            }
        }
    }
    // One iteration already holds the full set of rounds, and its time is handed over through
    // SetIterationTime.
    BENCHMARK(BM_DurableCommit)->Arg(1)->Arg(64)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}
