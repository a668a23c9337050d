// Enums of a real prefix beside their obvious peers: the language object of a value by name
// (a cache hit, a new reference dropped again) beside a Python dict lookup of a str key, and
// tryGetOrCreateEnum of an existing enum beside std::unordered_map<std::string, ...>::find of
// its key. 16 enums of 16 values each, taken in turn. The interpreter runs in this thread,
// which holds its global lock except while the workspace closes.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <object_model/ObjectModel.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Workspace.hpp>

#include "TempDir.hpp"

namespace
{

    using hvk::bench::TempDir;
    using hvk::object_model::EnumFactory;
    using hvk::object_model::EnumFullDef;

    // Together with VALUES this gives 256 names, the number of entries both name lookups cycle
    // through.
    constexpr int ENUMS = 16;
    constexpr int VALUES = 16;

    // Can be called by each benchmark in turn, since only the first call starts the interpreter.
    // The starting thread then holds the global lock, which is why the Python calls below take no
    // lock of their own.
    void startPython()
    {
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
        }
    }

    // Builds the same list on each call, so the prefix and the peers work on equal names. A value
    // carries the number of its enum, as in VALUE_3_7, which keeps names unique across enums; the
    // peer puts all of them into one dict.
    std::vector<EnumFullDef> definitions()
    {
        std::vector<EnumFullDef> defs;
        for (int e = 0; e < ENUMS; ++e) {
            std::vector<std::string> values;
            for (int v = 0; v < VALUES; ++v) {
                values.push_back("VALUE_" + std::to_string(e) + "_" + std::to_string(v));
            }
            defs.emplace_back("Enum" + std::to_string(e), "bench.module", std::move(values));
        }
        return defs;
    }

    // A read-write prefix holding the enums, its workspace closed at the end.
    class EnumPrefix
    {
    public:
        // The initializers run in the order the members are declared: the directory has to exist
        // before the workspace opens in it, and the workspace before its fixture.
        EnumPrefix()
            : m_workspace(std::make_unique<hvk::Workspace>(
                  m_dir.root(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  hvk::object_model::initializer(), std::shared_ptr<hvk::Config>(), hvk::LockFlags{.skip_lock = true})),
              m_fixture(m_workspace->open("e", hvk::AccessType::READ_WRITE)), m_defs(definitions())
        {
            m_workspace->stopThreads();
            // Held to the end of the constructor, so it covers the creation of all the enums.
            hvk::FixtureLock lock(m_fixture);
            for (const EnumFullDef &def : m_defs) {
                // Appended in the order of m_defs, so the enum and the definition at one index
                // belong together.
                m_enums.push_back(factory().getOrCreateEnum(def));
            }
        }
        // The enums and the fixture are let go before the workspace closes. The enums are cleared
        // while the global lock is held; it is then given up for close, so a thread that needs it
        // meanwhile can take it.
        ~EnumPrefix()
        {
            m_enums.clear();
            m_fixture = {};
            hvk::python::WithGIL_Unlocked unlocked;
            m_workspace->close(false);
        }

        // Selects the factory anew on each call and is valid only while the fixture is held.
        EnumFactory &factory() { return m_fixture->getResourceManager().select<EnumFactory>(); }
        const std::vector<EnumFullDef> &defs() const { return m_defs; }
        const std::vector<EnumFactory::EnumPtr> &enums() const { return m_enums; }

    private:
        // Declared first and so destroyed last, after the workspace that was opened in it.
        TempDir m_dir;
        std::unique_ptr<hvk::Workspace> m_workspace;
        hvk::swine_ptr<hvk::Fixture> m_fixture;
        std::vector<EnumFullDef> m_defs;
        std::vector<EnumFactory::EnumPtr> m_enums;
    };

    void BM_EnumGetLangValueHit(benchmark::State &state)
    {
        startPython();
        {
            EnumPrefix prefix;
            // The raw pointers are owned by prefix, which is declared earlier and outlives this
            // list.
            std::vector<std::pair<const hvk::object_model::Enum *, std::string>> names;
            for (int i = 0; i < ENUMS * VALUES; ++i) {
                // Neighbouring entries belong to different enums: i = 37 gives enum 5 and value 2,
                // so VALUE_5_2.
                const auto &value_enum = prefix.enums()[i % ENUMS];
                names.emplace_back(value_enum.get(), value_enum->getEnumDef().getValues()[i / ENUMS]);
                // This untimed first lookup of each name makes the timed ones cache hits. The call
                // returns a new reference, which is dropped at once.
                Py_DECREF(value_enum->getLangValue(std::string_view(names.back().second)));
            }
            std::size_t i = 0;
            for (auto _ : state) {
                const auto &[value_enum, name] = names[i];
                // Wraps around by comparison, which spares the timed loop a division.
                i = i + 1 == names.size() ? 0 : i + 1;
                PyObject *object = value_enum->getLangValue(std::string_view(name));
                benchmark::DoNotOptimize(object);
                Py_DECREF(object);
            }
        }
        state.SetItemsProcessed(state.iterations());
    }

    // Looks up the same 256 names in the same order, in a single dict rather than one per enum.
    void BM_PyDictLookupStr(benchmark::State &state)
    {
        startPython();
        const std::vector<EnumFullDef> defs = definitions();
        PyObject *dict = PyDict_New();
        std::vector<PyObject *> keys;
        for (int i = 0; i < ENUMS * VALUES; ++i) {
            const std::string &name = defs[i % ENUMS].getValues()[i / ENUMS];
            keys.push_back(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
            PyObject *value = PyTuple_New(0);
            // The dict takes its own references to key and value, so the value is released right
            // after, while keys holds on to its own for the lookups.
            PyDict_SetItem(dict, keys.back(), value);
            Py_DECREF(value);
        }
        std::size_t i = 0;
        for (auto _ : state) {
            // These are the very objects stored in the dict, with their hashes already computed,
            // so a match is found by identity without comparing characters.
            PyObject *key = keys[i];
            i = i + 1 == keys.size() ? 0 : i + 1;
            PyObject *object = PyDict_GetItem(dict, key);
            // PyDict_GetItem returns a borrowed reference. Taking and dropping one here matches
            // the new reference that getLangValue hands out.
            Py_INCREF(object);
            benchmark::DoNotOptimize(object);
            Py_DECREF(object);
        }
        for (PyObject *key : keys) {
            Py_DECREF(key);
        }
        Py_DECREF(dict);
        state.SetItemsProcessed(state.iterations());
    }

    // The constructor of EnumPrefix has created all these definitions, so each call finds an
    // existing enum.
    void BM_EnumTryGetOrCreateHit(benchmark::State &state)
    {
        startPython();
        {
            EnumPrefix prefix;
            // Fetched once, so selecting the factory stays out of the timing.
            EnumFactory &factory = prefix.factory();
            std::size_t i = 0;
            for (auto _ : state) {
                const EnumFullDef &def = prefix.defs()[i];
                i = i + 1 == prefix.defs().size() ? 0 : i + 1;
                // The returned value is a temporary, so destroying it counts towards the time.
                benchmark::DoNotOptimize(factory.tryGetOrCreateEnum(def));
            }
        }
        state.SetItemsProcessed(state.iterations());
    }

    // Needs neither the interpreter nor a workspace. The key strings, such as
    // enum:Enum3.pkg:bench.module, are built beforehand, so the loop pays for hashing and
    // comparing them but not for composing them.
    void BM_UnorderedMapFindEnumKey(benchmark::State &state)
    {
        const std::vector<EnumFullDef> defs = definitions();
        std::unordered_map<std::string, std::shared_ptr<int>> map;
        std::vector<std::string> keys;
        for (const EnumFullDef &def : defs) {
            keys.push_back("enum:" + def.getName() + ".pkg:" + def.getModuleName());
            map.emplace(keys.back(), std::make_shared<int>(0));
        }
        std::size_t i = 0;
        for (auto _ : state) {
            const std::string &key = keys[i];
            i = i + 1 == keys.size() ? 0 : i + 1;
            // The result is dereferenced without a check because each key was put into the map
            // above. Copying the shared_ptr adds a count up and down to each lookup.
            std::shared_ptr<int> found = map.find(key)->second;
            benchmark::DoNotOptimize(found);
        }
        state.SetItemsProcessed(state.iterations());
    }

}

// Each benchmark is registered just before its peer, so their results are printed next to each
// other.
BENCHMARK(BM_EnumGetLangValueHit);
BENCHMARK(BM_PyDictLookupStr);
BENCHMARK(BM_EnumTryGetOrCreateHit);
BENCHMARK(BM_UnorderedMapFindEnumKey);
