// The tag index of a prefix, each beside its peer on the same work: tagging 10^5 objects x 10
// string tags out of 10^2 and of 10^4 through addTags, then one flush, beside sqlite3 inserting
// the same (tag, object) rows into an in-memory table with an index on (tag, object) in one
// transaction; and a cancelled change (addTags, then removeTags of the same tag before a flush)
// beside a std::unordered_map insert and erase. The objects are bench memo objects
// (BenchMemo.hpp). Each side fills fresh state, made outside the figures.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/shared_py_object.hpp>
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
    using hvk::object_model::TagIndex;
    using hvk::python::shared_py_object;

    std::string tagText(std::uint64_t tag) { return "tag-" + std::to_string(tag); }

    // Object n carries the tags (n + i * 7) % tags, i < 10.
    std::uint64_t tagOf(std::uint64_t n, std::uint64_t i, std::uint64_t tags) { return (n + i * 7) % tags; }

    // A fresh prefix with its objects and the tag strings, as Python objects.
    struct Tagging
    {
        hvk::bench::ClassPrefix m_prefix;
        std::vector<shared_py_object> m_objects;
        std::vector<shared_py_object> m_texts;

        Tagging(std::uint64_t objects, std::uint64_t tags)
        {
            for (std::uint64_t n = 0; n < objects; ++n) {
                m_objects.push_back(makeMemo(n, m_prefix.m_fixture->getUUID()));
            }
            for (std::uint64_t tag = 0; tag < tags; ++tag) {
                m_texts.emplace_back(PyUnicode_FromString(tagText(tag).c_str()));
            }
        }
        ~Tagging() { m_objects.clear(); }

        TagIndex &index() const { return m_prefix.m_fixture->getResourceManager().select<TagIndex>(); }
    };

    class SqliteTags
    {
    public:
        SqliteTags()
        {
            if (sqlite3_open(":memory:", &m_db) != SQLITE_OK) {
                std::abort();
            }
            exec("CREATE TABLE tags(tag TEXT, object INTEGER)");
            exec("CREATE INDEX tag_object ON tags(tag, object)");
            if (sqlite3_prepare_v2(m_db, "INSERT INTO tags(tag, object) VALUES(?1, ?2)", -1, &m_insert, nullptr) !=
                SQLITE_OK) {
                std::abort();
            }
        }
        ~SqliteTags()
        {
            sqlite3_finalize(m_insert);
            sqlite3_close(m_db);
        }
        SqliteTags(const SqliteTags &) = delete;
        SqliteTags &operator=(const SqliteTags &) = delete;

        void fill(std::uint64_t objects, std::uint64_t per, const std::vector<std::string> &texts)
        {
            exec("BEGIN");
            for (std::uint64_t n = 0; n < objects; ++n) {
                for (std::uint64_t i = 0; i < per; ++i) {
                    const std::string &text = texts[tagOf(n, i, texts.size())];
                    sqlite3_bind_text(m_insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
                    sqlite3_bind_int64(m_insert, 2, static_cast<sqlite3_int64>(objectAddress(n).getValue()));
                    if (sqlite3_step(m_insert) != SQLITE_DONE) {
                        std::abort();
                    }
                    sqlite3_reset(m_insert);
                }
            }
            exec("COMMIT");
        }

    private:
        void exec(const char *sql)
        {
            if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
                std::abort();
            }
        }

        sqlite3 *m_db = nullptr;
        sqlite3_stmt *m_insert = nullptr;
    };

    // 10^5 objects (10^6 rows: the 10^6-object run takes minutes per iteration on each side).
    void BM_TagIndexAddTags(benchmark::State &state)
    {
        const std::uint64_t objects = 100'000, per = 10;
        const auto tags = static_cast<std::uint64_t>(state.range(0));
        std::vector<std::string> texts;
        for (std::uint64_t tag = 0; tag < tags; ++tag) {
            texts.push_back(tagText(tag));
        }
        std::unique_ptr<Tagging> tagging;
        std::unique_ptr<SqliteTags> sqlite;
        hvk::bench::compare(
            state, "sqlite3", objects * per,
            [&] {
                tagging.reset();
                sqlite.reset();
                tagging = std::make_unique<Tagging>(objects, tags);
                sqlite = std::make_unique<SqliteTags>();
            },
            [&] {
                TagIndex &index = tagging->index();
                {
                    const hvk::FixtureLock lock(tagging->m_prefix.m_fixture);
                    PyObject *args[per];
                    for (std::uint64_t n = 0; n < objects; ++n) {
                        for (std::uint64_t i = 0; i < per; ++i) {
                            args[i] = tagging->m_texts[tagOf(n, i, tags)].get();
                        }
                        index.addTags(tagging->m_objects[n].get(), args, per);
                    }
                }
                index.flush();
            },
            [&] { sqlite->fill(objects, per, texts); });
        tagging.reset();
    }
    BENCHMARK(BM_TagIndexAddTags)->Arg(100)->Arg(10'000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

    // An addition cancelled by a removal before the flush, the tag another object of the prefix.
    void BM_TagIndexCancelledChange(benchmark::State &state)
    {
        const std::uint64_t rounds = 100'000;
        Tagging tagging(2, 0);
        TagIndex &index = tagging.index();
        PyObject *object = tagging.m_objects[0].get();
        PyObject *tag = tagging.m_objects[1].get();
        std::unordered_map<std::uint64_t, std::uint64_t> map;
        const hvk::FixtureLock lock(tagging.m_prefix.m_fixture);
        // the object is held for the batch from its first change on, as in every batch
        index.addTags(object, &tag, 1);
        index.removeTags(object, &tag, 1);
        hvk::bench::compare(
            state, "unordered_map", rounds,
            [&] {
                for (std::uint64_t n = 0; n < rounds; ++n) {
                    index.addTags(object, &tag, 1);
                    index.removeTags(object, &tag, 1);
                }
            },
            [&] {
                for (std::uint64_t n = 0; n < rounds; ++n) {
                    map.emplace(objectAddress(1).getValue() ^ n, objectAddress(0).getValue());
                    map.erase(objectAddress(1).getValue() ^ n);
                }
                benchmark::DoNotOptimize(map);
            });
        index.flush();
    }
    BENCHMARK(BM_TagIndexCancelledChange)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}
