// A join over one prefix beside sqlite3 joining the same rows: 2 x 10^5 bench memo objects
// (BenchMemo.hpp), half tagged "a" and half "b", each also tagged by one of 10^3 tag-source
// objects (tagged "src"), so every source pairs 100 x 100 objects and the join has 10^7
// combinations. Ours counts them (as len(join(...)) does) and walks them taking each key vector
// (the keys a pass unloads), over the tag product of TagIndex::makeTagProduct; the peer counts
// and walks the rows of a self-join of the (tag, object) table through its (tag, object) index.
// The data is built once, outside the figures.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <bindings/python/shared_py_object.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <workspace/FixtureLock.hpp>

#include "BenchMemo.hpp"
#include "ClassPrefix.hpp"
#include "Compare.hpp"

namespace
{

    using hvk::UniqueAddress;
    using hvk::bench::makeMemo;
    using hvk::bench::objectAddress;
    using hvk::object_model::ObjectIterable;
    using hvk::object_model::TagIndex;
    using hvk::python::shared_py_object;

    // 10^5 combinations: the full 10^7 takes the peer minutes a run
    constexpr std::uint64_t PER_DIMENSION = 10'000;
    constexpr std::uint64_t SOURCES = 1'000;

    // Objects 0 .. 2 * PER_DIMENSION - 1: even ones "a", odd ones "b"; object n is tagged by
    // source (n / 2) % SOURCES, sources being the objects that follow.
    std::uint64_t sourceOf(std::uint64_t n) { return 2 * PER_DIMENSION + (n / 2) % SOURCES; }

    struct Data
    {
        hvk::bench::ClassPrefix m_prefix;
        std::vector<shared_py_object> m_objects;
        shared_py_object m_a{PyUnicode_FromString("a")};
        shared_py_object m_b{PyUnicode_FromString("b")};
        shared_py_object m_src{PyUnicode_FromString("src")};
        sqlite3 *m_db = nullptr;

        Data()
        {
            for (std::uint64_t n = 0; n < 2 * PER_DIMENSION + SOURCES; ++n) {
                m_objects.push_back(makeMemo(n, m_prefix.m_fixture->getUUID()));
            }
            {
                const hvk::FixtureLock lock(m_prefix.m_fixture);
                for (std::uint64_t n = 0; n < 2 * PER_DIMENSION; ++n) {
                    PyObject *args[] = {n % 2 ? m_b.get() : m_a.get(), m_objects[sourceOf(n)].get()};
                    index().addTags(m_objects[n].get(), args, 2);
                }
                PyObject *src = m_src.get();
                for (std::uint64_t s = 2 * PER_DIMENSION; s < m_objects.size(); ++s) {
                    index().addTags(m_objects[s].get(), &src, 1);
                }
            }
            index().flush();

            if (sqlite3_open(":memory:", &m_db) != SQLITE_OK) {
                std::abort();
            }
            exec("CREATE TABLE tags(tag INTEGER, object INTEGER)");
            exec("CREATE INDEX tag_object ON tags(tag, object)");
            sqlite3_stmt *insert = prepare("INSERT INTO tags(tag, object) VALUES(?1, ?2)");
            exec("BEGIN");
            // the dimensions' tags are -1 ("a") and -2 ("b"); a source's tag is its key
            const auto row = [&](sqlite3_int64 tag, std::uint64_t n) {
                sqlite3_bind_int64(insert, 1, tag);
                sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(objectAddress(n).getValue()));
                if (sqlite3_step(insert) != SQLITE_DONE) {
                    std::abort();
                }
                sqlite3_reset(insert);
            };
            for (std::uint64_t n = 0; n < 2 * PER_DIMENSION; ++n) {
                row(n % 2 ? -2 : -1, n);
                row(static_cast<sqlite3_int64>(objectAddress(sourceOf(n)).getValue()), n);
            }
            exec("COMMIT");
            sqlite3_finalize(insert);
            exec("ANALYZE");
        }
        ~Data() { sqlite3_close(m_db); }

        static Data &get()
        {
            static Data data;
            return data;
        }

        TagIndex &index() const { return m_prefix.m_fixture->getResourceManager().select<TagIndex>(); }

        std::shared_ptr<ObjectIterable> find(PyObject *tag) const
        {
            TagIndex::ObserverList observers;
            return std::make_shared<ObjectIterable>(m_prefix.m_fixture,
                                                    index().find(&tag, 1, nullptr, observers, false), nullptr,
                                                    nullptr, ObjectIterable::ObserverList(),
                                                    ObjectIterable::FilterList(), false);
        }

        sqlite3_stmt *prepare(const char *sql) const
        {
            sqlite3_stmt *statement = nullptr;
            if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK) {
                std::abort();
            }
            return statement;
        }

        void exec(const char *sql) const
        {
            if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
                std::abort();
            }
        }
    };

    // Every source s, then the objects a and b each carrying s and its dimension's tag; CROSS
    // JOIN keeps that order (the planner otherwise walks a dimension first and scans for each).
    constexpr const char *JOIN_SQL =
        "SELECT a.object, b.object FROM (SELECT DISTINCT tag FROM tags WHERE tag >= 0) s"
        " CROSS JOIN tags a ON a.tag = s.tag CROSS JOIN tags da ON da.tag = -1 AND da.object = a.object"
        " CROSS JOIN tags b ON b.tag = s.tag CROSS JOIN tags db ON db.tag = -2 AND db.object = b.object";

    void BM_JoinTwoDimensions(benchmark::State &state)
    {
        Data &data = Data::get();
        const TagIndex::IterableList dimensions{data.find(data.m_a.get()), data.find(data.m_b.get())};
        const auto sources = data.find(data.m_src.get());
        const auto product = data.index().makeTagProduct(dimensions, *sources);
        sqlite3_stmt *statement = data.prepare(JOIN_SQL);
        std::uint64_t ours = 0, theirs = 0, sum = 0;
        hvk::bench::compare(
            state, "sqlite3", 1,
            [&] {
                ours = 0;
                // counted, then walked
                for (auto counted = product->begin(); !counted->isEnd(); counted->next(nullptr)) {
                    ++ours;
                }
                hvk::TP_Vector<UniqueAddress> keys;
                for (auto walked = product->begin(); !walked->isEnd();) {
                    walked->next(&keys);
                    sum += keys[0].m_value ^ keys[1].m_value;
                }
            },
            [&] {
                theirs = 0;
                for (int pass = 0; pass < 2; ++pass) {
                    while (sqlite3_step(statement) == SQLITE_ROW) {
                        sum += static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0) ^
                                                          sqlite3_column_int64(statement, 1));
                        theirs += pass == 0 ? 1 : 0;
                    }
                    sqlite3_reset(statement);
                }
            });
        sqlite3_finalize(statement);
        benchmark::DoNotOptimize(sum);
        if (ours != theirs || ours != SOURCES * (PER_DIMENSION / SOURCES) * (PER_DIMENSION / SOURCES)) {
            state.SkipWithError("the counts differ");
        }
        state.counters["results"] = static_cast<double>(ours);
    }
    BENCHMARK(BM_JoinTwoDimensions)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}
