// The tag manager beside its peer on the same work: tagging every result of a query target of
// 10^5 objects (the objects carrying one source tag) with a new tag and flushing, beside sqlite3
// copying the source tag's rows under the new tag with one INSERT ... SELECT in a transaction,
// on a table with an index on (tag, object). The objects are plain C objects that carry their
// unique address and tag references, answered by the toolkit's object hooks and found for the
// query by the toolkit's loader, as memo objects will be. Each side fills fresh state, made
// outside the figures.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/collections/full_text/FT_Iterator.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/ObjectTagManager.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>

#include "ClassPrefix.hpp"
#include "Compare.hpp"

namespace
{

    using hvk::UniqueAddress;
    using hvk::object_model::ObjectIterable;
    using hvk::object_model::ObjectTagManager;
    using hvk::object_model::TagIndex;
    using hvk::python::shared_py_object;

    // The Python header comes first, so a PyObject pointer and a pointer to this struct are the
    // same address; objectOf depends on that.
    struct TaggedObject
    {
        PyObject_HEAD std::uint64_t m_address;
        // One count for every kind of reference: the increment and decrement hooks change it, and
        // both reference queries read it.
        std::uint32_t m_tag_refs;
    };

    // An unchecked cast, valid only for instances allocated from objectType().
    TaggedObject &objectOf(PyObject *object) { return *reinterpret_cast<TaggedObject *>(object); }

    // Made on the first call, which needs a running interpreter, and kept for the life of the
    // process. The basic size covers the whole struct, so tp_alloc reserves room for the two
    // fields as well as the header.
    PyTypeObject *objectType()
    {
        static PyTypeObject *type = [] {
            // Only the terminating entry, so all behaviour is inherited from object.
            static PyType_Slot slots[] = {{0, nullptr}};
            static PyType_Spec spec = {"bench.TaggedObject", sizeof(TaggedObject), 0, Py_TPFLAGS_DEFAULT, slots};
            return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
        }();
        return type;
    }

    // The objects by address, for the loader.
    std::unordered_map<std::uint64_t, PyObject *> by_address;

    // Finds an object by its address alone and ignores the other arguments; an address not in
    // by_address gives null.
    PyObject *loadObject(hvk::Fixture &, hvk::Address address, hvk::object_model::ClassFactory &, PyTypeObject *,
                         std::uint16_t, hvk::AccessFlags)
    {
        const auto found = by_address.find(address.m_value);
        if (found == by_address.end()) {
            return nullptr;
        }
        // The map's pointer is borrowed, so the reference handed out is added here.
        Py_INCREF(found->second);
        return found->second;
    }

    hvk::python::ObjectHooks hooks()
    {
        hvk::python::ObjectHooks hooks;
        hooks.m_has_instance = [](PyObject *) { return true; };
        hooks.m_unique_address = [](PyObject *o) { return UniqueAddress::fromValue(objectOf(o).m_address); };
        hooks.m_is_dead = [](PyObject *) { return false; };
        hooks.m_is_dropped = [](PyObject *) { return false; };
        hooks.m_has_any_refs = [](PyObject *o) { return objectOf(o).m_tag_refs > 0; };
        hooks.m_inc_ref = [](bool, PyObject *o) { ++objectOf(o).m_tag_refs; };
        // True when the last reference goes: from 2 to 1 gives false, from 1 to 0 true. The count
        // is unsigned, so each decrement needs an earlier increment.
        hooks.m_dec_ref = [](bool, PyObject *o) { return --objectOf(o).m_tag_refs == 0; };
        hooks.m_has_tag_refs = [](PyObject *o) { return objectOf(o).m_tag_refs > 0; };
        return hooks;
    }

    // Distinct addresses 16 apart: n = 0 gives 64, n = 1 gives 80, n = 99,999 gives 1,600,048.
    // Both sides store the value made here.
    UniqueAddress objectAddress(std::uint64_t n) { return UniqueAddress(hvk::Address(64 + 16 * n), 1); }

    // A fresh prefix whose objects carry the tag "source", flushed, and a query of them.
    struct SourceTagged
    {
        hvk::bench::ClassPrefix m_prefix;
        std::vector<shared_py_object> m_objects;
        std::shared_ptr<ObjectIterable> m_query;

        // Only one instance may live at a time, since constructor and destructor both clear the
        // shared by_address.
        explicit SourceTagged(std::uint64_t objects)
        {
            const shared_py_object source(PyUnicode_FromString("source"));
            PyObject *tag = source.get();
            by_address.clear();
            {
                const hvk::FixtureLock lock(m_prefix.m_fixture);
                for (std::uint64_t n = 0; n < objects; ++n) {
                    PyTypeObject *type = objectType();
                    shared_py_object object(type->tp_alloc(type, 0));
                    // Set before addTags, because the unique address hook reads this field.
                    objectOf(object.get()).m_address = objectAddress(n).getValue();
                    objectOf(object.get()).m_tag_refs = 0;
                    // Keyed by the plain address, which is what the loader is given, while the
                    // object's own field holds the full unique address value.
                    by_address[objectAddress(n).getAddress().m_value] = object.get();
                    index().addTags(object.get(), &tag, 1);
                    m_objects.push_back(std::move(object));
                }
            }
            index().flush();
            const hvk::TagAddress key(m_prefix.m_fixture->getStringPool().get("source"));
            m_query = std::make_shared<ObjectIterable>(m_prefix.m_fixture, index().makeIterator({key}, -1), nullptr,
                                                       nullptr, ObjectIterable::ObserverList(),
                                                       ObjectIterable::FilterList(), false);
        }
        ~SourceTagged()
        {
            // The map is emptied before the objects are released, so it never holds a pointer to a
            // freed one. The prefix, declared first, is destroyed last.
            m_query.reset();
            by_address.clear();
            m_objects.clear();
        }

        TagIndex &index() const { return m_prefix.m_fixture->getResourceManager().select<TagIndex>(); }
    };

    class SqliteSource
    {
    public:
        explicit SqliteSource(std::uint64_t objects)
        {
            if (sqlite3_open(":memory:", &m_db) != SQLITE_OK) {
                std::abort();
            }
            exec("CREATE TABLE tags(tag TEXT, object INTEGER)");
            // Created before the rows, so the inserts here and in tagAll both maintain it.
            exec("CREATE INDEX tag_object ON tags(tag, object)");
            sqlite3_stmt *insert = nullptr;
            if (sqlite3_prepare_v2(m_db, "INSERT INTO tags(tag, object) VALUES('source', ?1)", -1, &insert,
                                   nullptr) != SQLITE_OK) {
                std::abort();
            }
            // One transaction for the fill; otherwise each insert would commit by itself.
            exec("BEGIN");
            for (std::uint64_t n = 0; n < objects; ++n) {
                sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(objectAddress(n).getValue()));
                if (sqlite3_step(insert) != SQLITE_DONE) {
                    std::abort();
                }
                // A stepped statement must be reset before it can be bound again.
                sqlite3_reset(insert);
            }
            exec("COMMIT");
            // Finalized here, as sqlite3_close refuses a connection that still has statements.
            sqlite3_finalize(insert);
        }
        ~SqliteSource() { sqlite3_close(m_db); }
        SqliteSource(const SqliteSource &) = delete;
        SqliteSource &operator=(const SqliteSource &) = delete;

        void tagAll()
        {
            exec("BEGIN");
            // The new rows carry another tag, so they never match the WHERE. Each call adds one
            // row per source row: 100,000 rows become 200,000.
            exec("INSERT INTO tags(tag, object) SELECT 'target', object FROM tags WHERE tag = 'source'");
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
    };

    void BM_TagManagerQueryTarget(benchmark::State &state)
    {
        const std::uint64_t objects = 100'000;
        // The hooks are process-wide, so they are installed before any object is tagged and the
        // earlier ones kept for the end.
        const hvk::python::ObjectHooks saved = hvk::python::PyToolkit::setObjectHooks(hooks());
        hvk::python::PyToolkit::setAnyObjectLoader(loadObject);
        std::unique_ptr<SourceTagged> tagged;
        std::unique_ptr<SqliteSource> sqlite;
        hvk::bench::compare(
            state, "sqlite3", objects,
            [&] {
                // Reset before the new one is built: plain assignment would construct the new
                // instance first, and the old one's destructor would then empty the by_address it
                // had just filled.
                tagged.reset();
                sqlite.reset();
                tagged = std::make_unique<SourceTagged>(objects);
                sqlite = std::make_unique<SqliteSource>(objects);
            },
            [&] {
                const shared_py_object target(PyUnicode_FromString("target"));
                PyObject *tag = target.get();
                // No single objects are passed, just the query as the one target.
                ObjectTagManager manager(nullptr, 0, {tagged->m_query}, false);
                manager.add(&tag, 1);
                // The flush belongs to the measured work, as the COMMIT does on the other side.
                tagged->index().flush();
            },
            [&] { sqlite->tagAll(); });
        // Torn down while the hooks and the loader are still in place for its objects.
        tagged.reset();
        hvk::python::PyToolkit::setAnyObjectLoader(nullptr);
        hvk::python::PyToolkit::setObjectHooks(saved);
    }
    BENCHMARK(BM_TagManagerQueryTarget)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}
