/*
 * Keeps what was declared for one memo type and answers two lookups from it: the UUID of its
 * scope's fixture and the prefix name computed for one constructor call. Construction and both
 * moves end by indexing the migrations by field; the index points into the object's own migration
 * vector, so the two must change together. The UUID is fetched through the workspace on first
 * request and then served from the atomic until it is reset to 0, which stands for "not resolved".
 */
#include <bindings/python/MemoTypeDecoration.hpp>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <core/exception/ThrowIt.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    MemoTypeDecoration::MemoTypeDecoration(PyObject *module, PrefixName prefix_name, const char *type_id,
                                           const char *py_file, std::vector<std::string> init_vars,
                                           object_model::MemoFlags flags, PyObject *dyn_prefix,
                                           std::vector<Migration> migrations)
        : m_module(module), m_prefix_name(std::move(prefix_name)), m_type_id(type_id), m_file(py_file),
          m_init_vars(std::move(init_vars)), m_flags(flags), m_dyn_prefix(dyn_prefix),
          m_migrations(std::move(migrations))
    {
        buildMigrationMap();
    }

    MemoTypeDecoration::MemoTypeDecoration(MemoTypeDecoration &&other)
        : m_module(std::move(other.m_module)), m_prefix_name(std::move(other.m_prefix_name)),
          m_type_id(other.m_type_id), m_file(other.m_file), m_init_vars(std::move(other.m_init_vars)),
          m_flags(other.m_flags), m_fixture_uuid(other.m_fixture_uuid.exchange(0)), m_dyn_prefix(other.m_dyn_prefix),
          m_migrations(std::move(other.m_migrations))
    {
        // The index is rebuilt from the vector just taken over, since its pointers must lead to
        // migrations this object owns.
        buildMigrationMap();
    }

    MemoTypeDecoration &MemoTypeDecoration::operator=(MemoTypeDecoration &&other)
    {
        if (this != &other) {
            m_module = std::move(other.m_module);
            m_prefix_name = std::move(other.m_prefix_name);
            m_type_id = other.m_type_id;
            m_file = other.m_file;
            m_init_vars = std::move(other.m_init_vars);
            m_flags = other.m_flags;
            m_fixture_uuid.store(other.m_fixture_uuid.exchange(0));
            m_dyn_prefix = other.m_dyn_prefix;
            m_migrations = std::move(other.m_migrations);
            buildMigrationMap();
        }
        return *this;
    }

    MemoTypeDecoration::~MemoTypeDecoration()
    {
        // Releasing first leaves the members' own destructors nothing to decrement.
        if (!PyToolkit::isValid()) {
            // a finished interpreter must not be touched
            m_module.release();
            m_dyn_prefix.release();
        }
    }

    void MemoTypeDecoration::buildMigrationMap()
    {
        // Built aside and moved in when complete, so a duplicate leaves the member map untouched.
        std::unordered_map<std::string, const Migration *> map;
        for (const Migration &migration : m_migrations) {
            for (const std::string &field : migration.getFieldNames()) {
                // With migrations for [a, b] and [b], the second b is not inserted and this
                // throws; a field listed twice in one migration does too.
                if (!map.emplace(field, &migration).second) {
                    THROWF(InternalException) << "Duplicate migration for variable: " << field;
                }
            }
        }
        m_migration_map = std::move(map);
    }

    MemoTypeDecoration &MemoTypeDecoration::get(PyTypeObject *type)
    {
        return PyToolkit::getTypeManager().getMemoTypeDecoration(type);
    }

    std::uint64_t MemoTypeDecoration::getFixtureUUID(std::optional<AccessType> access)
    {
        std::uint64_t uuid = m_fixture_uuid.load(std::memory_order_acquire);
        // An unscoped type leaves here with 0, before the workspace is needed.
        if (uuid || !isScoped()) {
            return uuid;
        }
        Workspace &workspace = PyToolkit::m_py_workspace.getWorkspace();
        // The access type counts only on this path; once a UUID is stored, later calls ignore
        // theirs.
        uuid = workspace.getFixture(m_prefix_name, access.value_or(AccessType::READ_WRITE))->getUUID();
        m_fixture_uuid.store(uuid, std::memory_order_release);
        return uuid;
    }

    std::optional<std::string> MemoTypeDecoration::getDynPrefix(PyObject *args, PyObject *kwargs) const
    {
        shared_py_object result(PyObject_Call(m_dyn_prefix.get(), args, kwargs));
        if (!result) {
            return std::nullopt;
        }
        // None becomes an empty string, which stays distinct from nullopt, the sign of a Python
        // error.
        if (result.get() == Py_None) {
            return std::string();
        }
        Py_ssize_t size = 0;
        const char *text = PyUnicode_Check(result.get()) ? PyUnicode_AsUTF8AndSize(result.get(), &size) : nullptr;
        if (!text) {
            // A str that cannot be encoded as UTF-8 has already set its own error, which is kept;
            // only a non-str result needs one here.
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(result.get())->tp_name);
            }
            return std::nullopt;
        }
        return std::string(text, static_cast<std::size_t>(size));
    }

}
