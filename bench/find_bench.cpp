// Find and split queries over one prefix, each beside its peer on the same rows: 10^5 bench memo
// objects (BenchMemo.hpp) with 10 string tags each out of 10^2 (about 10^4 objects a tag; the
// 10^6-object data takes minutes a side to build), and the same (tag, object) rows in an
// in-memory sqlite3 table with an index on (tag, object). Ours is the whole query: TagIndex::find
// (or splitBy) and a walk counting its keys, as len(find(...)) does; the peers count the rows of
// INTERSECT, UNION, EXCEPT and GROUP BY selects, and std::set_intersection counts the common
// keys of the two tags' sorted vectors. The data is built once, outside the figures.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <object_model/tags/TagSet.hpp>
#include <workspace/FixtureLock.hpp>

#include "BenchMemo.hpp"
#include "ClassPrefix.hpp"
#include "Compare.hpp"

namespace
{

    using hvk::UniqueAddress;
    using hvk::bench::makeMemo;
    using hvk::bench::objectAddress;
    using hvk::object_model::TagIndex;
    using hvk::object_model::TagSet;
    using hvk::python::shared_py_object;

    constexpr std::uint64_t OBJECTS = 100'000;
    // Every object gets ten different tags because i * 7 runs from 0 to 63, below TAGS. As 7
    // shares no factor with 100, that would hold up to a PER of 100. With a TAGS of 35 it would
    // break: i = 0 and i = 5 would give the same tag.
    constexpr std::uint64_t PER = 10;
    constexpr std::uint64_t TAGS = 100;

    // Both sides build their tag text here, so a tag number means the same string in the index, in
    // the inserted rows and in the SQL. The text is put between single quotes unescaped, so it
    // must stay free of them.
    std::string tagText(std::uint64_t tag) { return "tag-" + std::to_string(tag); }

    // Object n carries the tags (n + i * 7) % TAGS, i < PER (ten different ones).
    std::uint64_t tagOf(std::uint64_t n, std::uint64_t i) { return (n + i * 7) % TAGS; }

    // A bench type standing for tag sets: the set is the one the object holds.
    struct BenchTagSet
    {
        // Borrowed: nothing here frees the set. PyObject_New leaves this field unset, so it must
        // be assigned before a query sees the object.
        PyObject_HEAD TagSet *m_set;
    };

    // Makes the type on the first call and returns the same pointer afterwards. That first call
    // also installs the hook through which a set is read out of such an object, so it has to come
    // before any query that is given one.
    PyTypeObject *tagSetType()
    {
        static PyTypeObject *type = [] {
            static PyType_Slot slots[] = {{0, nullptr}};
            static PyType_Spec spec = {"bench.TagSet", sizeof(BenchTagSet), 0, Py_TPFLAGS_DEFAULT, slots};
            auto *made = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
            hvk::python::PyToolkit::getTypeManager().addStaticType(made, hvk::bindings::TypeId::HVK_TAG_SET);
            hvk::bench::memoType();
            // The hooks that this call returns get m_tag_set added and are then installed again,
            // which keeps their other members as they were.
            hvk::python::ObjectHooks hooks = hvk::python::PyToolkit::setObjectHooks({});
            hooks.m_tag_set = [](PyObject *o) -> const TagSet * {
                // The type lacks Py_TPFLAGS_BASETYPE and so can't be subclassed, which makes the
                // exact type test enough. Any other object gives null. The nested tagSetType()
                // call runs only when the hook does, after the static is initialised; calling it
                // during that initialisation would re-enter it.
                return Py_TYPE(o) == tagSetType() ? reinterpret_cast<BenchTagSet *>(o)->m_set : nullptr;
            };
            hvk::python::PyToolkit::setObjectHooks(hooks);
            return made;
        }();
        return type;
    }

    // Owns one sqlite3 connection, filled by the constructor. Statements from prepare belong to
    // the caller and must be finalized before this object goes, as sqlite3_close refuses to close
    // a connection that still has some. A failure while setting up or preparing aborts the
    // process, so no figure comes from a partly filled table.
    class SqliteRows
    {
    public:
        SqliteRows()
        {
            if (sqlite3_open(":memory:", &m_db) != SQLITE_OK) {
                std::abort();
            }
            exec("CREATE TABLE tags(tag TEXT, object INTEGER)");
            // Holds both columns the queries use, so they can be answered from the index without
            // visiting the table, and the objects of one tag lie in it in order.
            exec("CREATE INDEX tag_object ON tags(tag, object)");
            sqlite3_stmt *insert = prepare("INSERT INTO tags(tag, object) VALUES(?1, ?2)");
            // One transaction for all the rows; without it each of the 10^6 inserts would be a
            // transaction of its own.
            exec("BEGIN");
            for (std::uint64_t n = 0; n < OBJECTS; ++n) {
                for (std::uint64_t i = 0; i < PER; ++i) {
                    const std::string text = tagText(tagOf(n, i));
                    // SQLITE_TRANSIENT makes sqlite3 copy the bytes. It is needed because text
                    // dies at the end of each pass, while a binding outlives sqlite3_reset.
                    sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
                    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(objectAddress(n).getValue()));
                    if (sqlite3_step(insert) != SQLITE_DONE) {
                        std::abort();
                    }
                    // A statement that has been stepped must be reset before new values can be
                    // bound to it.
                    sqlite3_reset(insert);
                }
            }
            exec("COMMIT");
            sqlite3_finalize(insert);
            // Run after the inserts, so that the planner's statistics describe the full table and
            // not an empty one.
            exec("ANALYZE");
        }
        ~SqliteRows() { sqlite3_close(m_db); }
        SqliteRows(const SqliteRows &) = delete;
        SqliteRows &operator=(const SqliteRows &) = delete;

        // The caller owns the statement and has to finalize it. The -1 makes sqlite3 read the text
        // up to its terminating zero.
        sqlite3_stmt *prepare(const std::string &sql) const
        {
            sqlite3_stmt *statement = nullptr;
            if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
                std::abort();
            }
            return statement;
        }

        // The rows the statement gives (reset for the next run).
        static std::uint64_t countRows(sqlite3_stmt *statement)
        {
            std::uint64_t rows = 0;
            // Any result but a row ends the loop, an error included. A count cut short that way
            // shows up as a difference in againstSqlite.
            while (sqlite3_step(statement) == SQLITE_ROW) {
                ++rows;
            }
            sqlite3_reset(statement);
            return rows;
        }

    private:
        void exec(const char *sql)
        {
            if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
                std::abort();
            }
        }

        sqlite3 *m_db = nullptr;
    };

    // "SELECT object FROM tags WHERE tag = 'tag-t'" for each tag, joined by the operator.
    std::string compound(const std::vector<std::uint64_t> &tags, const char *op)
    {
        // For {0, 7} and "EXCEPT" this gives the select of 'tag-0', then EXCEPT, then the select
        // of 'tag-7', so the order of the tags matters there. All three operators used here drop
        // duplicates, so an object is counted once, as a key of ours is.
        std::string sql;
        for (const std::uint64_t tag : tags) {
            if (!sql.empty()) {
                sql += std::string(" ") + op + " ";
            }
            sql += "SELECT object FROM tags WHERE tag = '" + tagText(tag) + "'";
        }
        return sql;
    }

    // The tagged prefix and the same rows in sqlite3, made once for every benchmark.
    struct Data
    {
        // Declared first and so destroyed last: the memo objects below, made with this fixture's
        // UUID, go before it does.
        hvk::bench::ClassPrefix m_prefix;
        std::vector<shared_py_object> m_objects;
        // Indexed by tag number. These references keep the strings alive, since text() and the
        // argument arrays hold only borrowed pointers to them.
        std::vector<shared_py_object> m_texts;
        SqliteRows m_sqlite;

        Data()
        {
            for (std::uint64_t n = 0; n < OBJECTS; ++n) {
                // The same n goes to objectAddress for the sqlite3 rows and in objectsOf, which is
                // what makes the three sides describe the same objects.
                m_objects.push_back(makeMemo(n, m_prefix.m_fixture->getUUID()));
            }
            for (std::uint64_t tag = 0; tag < TAGS; ++tag) {
                m_texts.emplace_back(PyUnicode_FromString(tagText(tag).c_str()));
            }
            {
                const hvk::FixtureLock lock(m_prefix.m_fixture);
                // Borrowed pointers, overwritten for each object; m_texts owns the strings.
                PyObject *args[PER];
                for (std::uint64_t n = 0; n < OBJECTS; ++n) {
                    for (std::uint64_t i = 0; i < PER; ++i) {
                        args[i] = m_texts[tagOf(n, i)].get();
                    }
                    index().addTags(m_objects[n].get(), args, PER);
                }
            }
            // Done once after all the tags are added, as part of the build, so that a timed query
            // doesn't start with work left over from addTags.
            index().flush();
        }

        static Data &get()
        {
            // Built by the first caller. A benchmark must therefore call get() before its timed
            // part, or the whole build would land in the figure.
            static Data data;
            return data;
        }

        TagIndex &index() const { return m_prefix.m_fixture->getResourceManager().select<TagIndex>(); }
        PyObject *text(std::uint64_t tag) const { return m_texts[tag].get(); }

        // A new list of the tags' strings.
        shared_py_object list(const std::vector<std::uint64_t> &tags) const
        {
            shared_py_object made(PyList_New(0));
            for (const std::uint64_t tag : tags) {
                // PyList_Append takes a reference of its own, so the borrowed text() pointer is
                // enough and m_texts keeps its own reference.
                PyList_Append(made.get(), text(tag));
            }
            return made;
        }

        // The keys of the query, counted.
        std::uint64_t count(const std::vector<PyObject *> &args) const
        {
            // Arguments are combined as an intersection, while a list among them matches any of
            // its tags. The observer list is declared first so that it outlives the query, which
            // is a temporary that lives until countKeys returns.
            TagIndex::ObserverList observers;
            return countKeys(index().find(args.data(), args.size(), nullptr, observers, false));
        }

        static std::uint64_t countKeys(const TagIndex::QueryPtr &query)
        {
            std::uint64_t keys = 0;
            // A null query counts as no keys. Walking uses the query up, so it can be counted only
            // once.
            for (; query && !query->isEnd(); query->next(nullptr)) {
                ++keys;
            }
            return keys;
        }

        // The sorted keys of the objects carrying the tag.
        static std::vector<std::uint64_t> objectsOf(std::uint64_t tag)
        {
            std::vector<std::uint64_t> keys;
            // The order of the result is the order of n, so it is sorted only as long as
            // objectAddress grows with n; std::set_intersection depends on that. For tag 7 the
            // first two objects are n = 0 (through i = 1) and n = 7 (through i = 0).
            for (std::uint64_t n = 0; n < OBJECTS; ++n) {
                for (std::uint64_t i = 0; i < PER; ++i) {
                    if (tagOf(n, i) == tag) {
                        keys.push_back(objectAddress(n).getValue());
                    }
                }
            }
            return keys;
        }
    };

    // An output iterator that only counts what is written.
    struct Counter
    {
        using iterator_category = std::output_iterator_tag;
        using value_type = void;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = void;

        // A pointer, because algorithms take and copy output iterators by value; a count kept
        // inside would be lost with the copy.
        std::uint64_t *m_count;
        Counter &operator*() { return *this; }
        // The only step that counts. Dereference and increment do nothing, so "*out = key; ++out"
        // adds exactly one.
        Counter &operator=(std::uint64_t)
        {
            ++*m_count;
            return *this;
        }
        Counter &operator++() { return *this; }
        Counter operator++(int) { return *this; }
    };

    // One query of ours beside one sqlite3 statement; both must count the same.
    template <typename Ours> void againstSqlite(benchmark::State &state, const std::string &sql, Ours &&ours)
    {
        Data &data = Data::get();
        // Prepared once before the timed part, so the peer's figure leaves out parsing and
        // planning; countRows resets the statement between passes.
        sqlite3_stmt *statement = data.m_sqlite.prepare(sql);
        std::uint64_t our_count = 0;
        std::uint64_t their_count = 0;
        hvk::bench::compare(
            state, "sqlite3", 1, [&] { our_count = ours(data); },
            [&] { their_count = SqliteRows::countRows(statement); });
        sqlite3_finalize(statement);
        // Each pass overwrites both counts, so this compares those of the last pass. A difference
        // turns the run into an error, as the two times would then belong to different queries.
        if (our_count != their_count) {
            state.SkipWithError("the counts differ");
        }
        state.counters["results"] = static_cast<double>(our_count);
    }

    void BM_FindTwoTagsVsIntersection(benchmark::State &state)
    {
        Data &data = Data::get();
        const std::vector<std::uint64_t> a = Data::objectsOf(0), b = Data::objectsOf(7);
        std::uint64_t ours = 0, theirs = 0;
        hvk::bench::compare(
            state, "set_intersection", 1, [&] { ours = data.count({data.text(0), data.text(7)}); },
            [&] {
                // Counter adds to what is there, so without this the count would grow from pass to
                // pass and no longer match ours.
                theirs = 0;
                std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), Counter{&theirs});
            });
        if (ours != theirs) {
            state.SkipWithError("the counts differ");
        }
    }
    BENCHMARK(BM_FindTwoTagsVsIntersection)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

    void BM_FindTwoTags(benchmark::State &state)
    {
        // Tag 0 belongs to objects with n % 100 in {0, 93, 86, 79, 72, 65, 58, 51, 44, 37}, and
        // tag 7 to the same residues but with 7 in place of 37. Nine are shared, so 9,000 objects
        // match.
        againstSqlite(state, compound({0, 7}, "INTERSECT"), [](Data &data) {
            return data.count({data.text(0), data.text(7)});
        });
    }
    BENCHMARK(BM_FindTwoTags)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

    void BM_FindFiveTags(benchmark::State &state)
    {
        // Steps of 7 follow tagOf, so the tags do occur together: six residues of n % 100 carry
        // all five, which gives 6,000 objects. Five tags picked without regard to that step could
        // well match nothing.
        const std::vector<std::uint64_t> tags{0, 7, 14, 21, 28};
        againstSqlite(state, compound(tags, "INTERSECT"), [&](Data &data) {
            std::vector<PyObject *> args;
            for (const std::uint64_t tag : tags) {
                args.push_back(data.text(tag));
            }
            return data.count(args);
        });
    }
    BENCHMARK(BM_FindFiveTags)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

    void BM_FindAnyOfTenTags(benchmark::State &state)
    {
        const std::vector<std::uint64_t> tags{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        againstSqlite(state, compound(tags, "UNION"), [&](Data &data) {
            // Making the list is part of our timed side. It must stay alive until count returns,
            // as the argument is a borrowed pointer.
            const shared_py_object any_of = data.list(tags);
            return data.count({any_of.get()});
        });
    }
    BENCHMARK(BM_FindAnyOfTenTags)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

    void BM_FindTagWithoutTag(benchmark::State &state)
    {
        BenchTagSet *set = PyObject_New(BenchTagSet, tagSetType());
        const shared_py_object excluded(reinterpret_cast<PyObject *>(set));
        // Stands for the objects without tag 7, the counterpart of the peer's EXCEPT. Of the
        // residues that carry tag 0 only n % 100 = 37 lacks tag 7, so 1,000 objects are left.
        TagSet tags({shared_py_object::fromBorrowed(Data::get().text(7))}, true);
        // Points at a local, so the object is good for queries only within this function.
        set->m_set = &tags;
        againstSqlite(state, compound({0, 7}, "EXCEPT"), [&](Data &data) {
            return data.count({data.text(0), excluded.get()});
        });
    }
    BENCHMARK(BM_FindTagWithoutTag)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

    // Exclusive: each object of the ten tags once, with one of its tags; the peer groups the
    // same rows by object.
    void BM_SplitByTenTags(benchmark::State &state)
    {
        const std::vector<std::uint64_t> tags{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        std::string in;
        for (const std::uint64_t tag : tags) {
            in += (in.empty() ? "'" : ", '") + tagText(tag) + "'";
        }
        // MIN(tag) gives each group one tag, as the exclusive split does. Only the number of rows
        // is compared, not which tag was chosen. The ten tags have 100,000 rows, which fall into
        // 73,000 objects.
        againstSqlite(state, "SELECT object, MIN(tag) FROM tags WHERE tag IN (" + in + ") GROUP BY object",
                      [&](Data &data) {
                          const shared_py_object groups = data.list(tags);
                          TagIndex::ObserverList observers;
                          PyObject *any_of = groups.get();
                          auto query = data.index().find(&any_of, 1, nullptr, observers, false);
                          // The split takes the query over, so query must not be used after this
                          // line.
                          auto [split, observer] = data.index().splitBy(groups.get(), std::move(query), true);
                          std::uint64_t rows = 0;
                          for (; split && !split->isEnd(); split->next(nullptr)) {
                              // Read before next(), as the decoration belongs to the current key.
                              // DoNotOptimize keeps the read, which is part of the work measured.
                              benchmark::DoNotOptimize(observer->getDecoration());
                              ++rows;
                          }
                          return rows;
                      });
    }
    BENCHMARK(BM_SplitByTenTags)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}
