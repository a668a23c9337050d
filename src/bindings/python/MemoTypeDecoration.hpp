// MemoTypeDecoration: what the user said of a memo type when it was wrapped: its module, scope
// prefix, type id, source file, init vars, flag word, dynamic-prefix callable and migrations,
// and the fixture UUID its scope prefix resolved to. Held by value in the type manager under
// the memo type, for the life of the process.
// Not thread-safe but for the fixture UUID, which is read and written atomically (a concurrent
// reader sees 0 or the final UUID); everything else is used with the global lock held.
// Invariants: the migration map names, for each field, the one migration that fills it; the
// fixture UUID is 0 for a type without a scope prefix.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <bindings/python/Migration.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/MemoOptions.hpp>
#include <core/memory/AccessOptions.hpp>
#include <workspace/PrefixName.hpp>

namespace hvk::python
{

    class MemoTypeDecoration
    {
    public:
        // module and dyn_prefix are new references (taken over; dyn_prefix may be null);
        // type_id and py_file are pooled texts or null. InternalException "Duplicate migration
        // for variable: " + field when two migrations fill one field.
        MemoTypeDecoration(PyObject *module, PrefixName prefix_name, const char *type_id, const char *py_file,
                           std::vector<std::string> init_vars, object_model::MemoFlags flags, PyObject *dyn_prefix,
                           std::vector<Migration> migrations);
        // The dynamic-prefix callable is shared (the source keeps its reference); the source's
        // fixture UUID becomes 0.
        MemoTypeDecoration(MemoTypeDecoration &&other);
        MemoTypeDecoration &operator=(MemoTypeDecoration &&other);
        ~MemoTypeDecoration();

        // The decoration registered for a memo type; InputException "Not a registered memo
        // type: " + its name for any other type.
        static MemoTypeDecoration &get(PyTypeObject *type);

        PyObject *getModule() const noexcept { return m_module.get(); }
        bool isScoped() const noexcept { return m_prefix_name.isValid(); }
        const PrefixName &getPrefixName() const noexcept { return m_prefix_name; }
        const char *getTypeId() const noexcept { return m_type_id; }
        const char *getFile() const noexcept { return m_file; }
        const std::vector<std::string> &getInitVars() const noexcept { return m_init_vars; }
        object_model::MemoFlags getFlags() const noexcept { return m_flags; }

        // The UUID of the scope prefix, resolved once (the prefix opened with the access type,
        // read-write when none is given, when not open yet); 0 for an unscoped type.
        // Requires: a workspace is held, for a scoped type that is not resolved yet.
        std::uint64_t getFixtureUUID(std::optional<AccessType> access = std::nullopt);
        // Forgets the resolved UUID, so that the next workspace resolves it again.
        void close() noexcept { m_fixture_uuid.store(0, std::memory_order_release); }

        bool hasDynPrefix() const noexcept { return static_cast<bool>(m_dyn_prefix); }
        // The callable's prefix name for a constructor's arguments: a str result, "" for None;
        // empty with the Python error set when the callable raises or gives anything else (the
        // str conversion's TypeError). Requires: hasDynPrefix().
        std::optional<std::string> getDynPrefix(PyObject *args, PyObject *kwargs) const;

        bool hasMigrations() const noexcept { return !m_migrations.empty(); }
        // Calls f with the migration of each init var, in order, that is not in fields and has
        // one, until f returns false.
        template <typename F> void forAllMigrations(const std::unordered_set<std::string> &fields, F &&f) const
        {
            for (const std::string &name : m_init_vars) {
                if (fields.count(name)) {
                    continue;
                }
                const auto found = m_migration_map.find(name);
                if (found != m_migration_map.end() && !f(*found->second)) {
                    return;
                }
            }
        }

    private:
        shared_py_object m_module;
        PrefixName m_prefix_name;
        const char *m_type_id;
        const char *m_file;
        std::vector<std::string> m_init_vars;
        object_model::MemoFlags m_flags;
        std::atomic<std::uint64_t> m_fixture_uuid = 0;
        shared_py_object m_dyn_prefix;
        std::vector<Migration> m_migrations;
        std::unordered_map<std::string, const Migration *> m_migration_map;

        void buildMigrationMap();
    };

}
