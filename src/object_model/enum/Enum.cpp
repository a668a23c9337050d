/*
 * Builds or opens one stored enum and turns names, UIDs and positions into its values. Creation
 * pins the texts in the fixture's string pool, fills index and vector, then writes the record that
 * points at both; opening goes the other way and rebuilds the in-memory definition from the
 * record. Name lookups pass through tryFind, which needs a pool handle and then its presence in
 * the index. Language objects are created in cacheByName alone, and the UID, value and position
 * routes all lead to the name cache.
 */
#include <object_model/enum/Enum.hpp>

#include <algorithm>
#include <utility>

#include <bindings/python/PyToolkit.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/vspace/mptr.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    namespace
    {
        // Must equal the slot in base_type. Both constructors derive m_uid from it, so creating
        // and opening at one address give the same UID.
        constexpr std::uint32_t c_type_slot = 2;

        // Gives back the references taken so far, for a creation that fails.
        void unRefAll(pools::RC_LimitedStringPool &pool, const std::vector<Enum::PtrT> &handles) noexcept
        {
            // Each handle has its own try, so one failure does not keep the others from being
            // given back. Nothing may escape either: the function is noexcept and runs while
            // another exception is being handled.
            for (const Enum::PtrT handle : handles) {
                try {
                    pool.unRef(handle);
                } catch (...) {
                    // the text keeps one reference too many; it only takes room
                }
            }
        }
    }

    Enum::Enum(const swine_ptr<Fixture> &fixture, const std::string &name, const std::string &module_name,
               const std::vector<std::string> &values, const char *type_id)
        : m_string_pool(&fixture->getStringPool()), m_values_index(*fixture),
          m_values(*fixture), m_enum_def(name, module_name, values, type_id)
    {
        // Room for every value plus name, module and type id, so no push_back below has to
        // allocate. An allocation failing between addRef and push_back would lose track of a
        // reference.
        std::vector<PtrT> taken;
        taken.reserve(values.size() + 3);
        try {
            for (const std::string &value : values) {
                // The handle is recorded before it is inserted anywhere, so a failing insert or
                // setItem still gets it released. A repeated name takes one reference per
                // occurrence, matching the one per vector entry that destroy gives back.
                taken.push_back(m_string_pool->addRef(value));
                m_values_index.insert(taken.back());
                m_values.setItem(m_values.size(), taken.back());
            }
            const PtrT name_handle = m_string_pool->addRef(name);
            taken.push_back(name_handle);
            const PtrT module_handle = m_string_pool->addRef(module_name);
            taken.push_back(module_handle);
            PtrT type_handle = 0;
            if (type_id) {
                type_handle = m_string_pool->addRef(std::string(type_id));
                taken.push_back(type_handle);
            }
            // Comes after the containers are filled because the record stores their addresses. A
            // type handle of 0 means no type id.
            initNew(fixture, name_handle, module_handle, type_handle, m_values_index.getAddress().m_value,
                    m_values.getAddress().m_value);
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so the pool
            // references and both containers must be given back here.
            unRefAll(*m_string_pool, taken);
            m_values_index.destroy();
            m_values.destroy();
            throw;
        }
        // The address belongs to the record, so the UID can only be computed after initNew.
        m_uid = fixture->makeRelative(getAddress(), c_type_slot);
        gcRegister(true);
    }

    // Members are initialised in declaration order, and this relies on it: the record is opened by
    // the base, then the pool and the vector are set up, and readDef uses all three. Moving
    // m_enum_def ahead of them in the class would make it read unset members.
    Enum::Enum(const swine_ptr<Fixture> &fixture, Address address)
        : base_type(tag_from_address(), fixture, address),
          m_uid(fixture->makeRelative(address, c_type_slot)), m_string_pool(&fixture->getStringPool()),
          m_values_index(mptr(*fixture, Address(getHandle()->getValuesIndex()))),
          m_values(mptr(*fixture, Address(getHandle()->getValues()))),
          m_enum_def(readDef(*m_string_pool, *getHandle().getData(), m_values))
    {
        gcRegister(false);
    }

    Enum::~Enum()
    {
        unregister();
        // An enum that never handed out a language object needs no interpreter lock to go away.
        if (m_lang_by_name.empty() && m_lang_by_position.empty()) {
            return;
        }
        const auto gil = python::PyToolkit::isValid() ? python::PyToolkit::ensureLocked() : nullptr;
        if (!gil) {
            // the interpreter is gone: its objects with it
            for (auto &entry : m_lang_by_name) {
                // Gives up the pointer without touching its reference count, which is no longer
                // possible, so the clear below finds nothing to drop.
                entry.second.release();
            }
            for (auto &entry : m_lang_by_position) {
                entry.second.release();
            }
        }
        // Cleared here rather than left to the member destructors: those run after the body, when
        // the local lock has already been let go.
        m_lang_by_name.clear();
        m_lang_by_position.clear();
    }

    // Static, with its sources passed in, because it runs in the initialiser list before the
    // object is complete.
    EnumFullDef Enum::readDef(const pools::RC_LimitedStringPool &pool, const o_enum &record,
                              const v_bvector<PtrT> &values)
    {
        std::vector<std::string> names;
        names.reserve(values.size());
        for (auto it = values.begin(), end = values.end(); it != end; ++it) {
            names.push_back(pool.fetch(*it));
        }
        std::optional<std::string> type_id;
        if (record.getTypeId() != 0) {
            type_id = pool.fetch(record.getTypeId());
        }
        return EnumFullDef(pool.fetch(record.getName()), pool.fetch(record.getModuleName()), std::move(names),
                           std::move(type_id));
    }

    Enum::PtrT Enum::tryFind(const std::string &name) const
    {
        // The pool is shared by the whole fixture, so a known text need not be a value here. The
        // enum's own name, for instance, has a handle but is normally not in the index, hence the
        // second test.
        PtrT handle = m_string_pool->get(name);
        if (handle == 0 || !m_values_index.findOne(handle)) {
            return 0;
        }
        return handle;
    }

    Enum::PtrT Enum::find(const std::string &name) const
    {
        const PtrT handle = tryFind(name);
        if (handle == 0) {
            THROWF(InputException) << "Enum value not found: " << name;
        }
        return handle;
    }

    EnumValue Enum::tryGet(const std::string &name) const
    {
        const PtrT handle = tryFind(name);
        if (handle == 0) {
            return {};
        }
        return EnumValue(getFixture(), EnumValue_UID(m_uid, handle), name);
    }

    EnumValue Enum::get(const std::string &name) const
    {
        return EnumValue(getFixture(), EnumValue_UID(m_uid, find(name)), name);
    }

    EnumValue Enum::get(EnumValue_UID uid) const
    {
        PtrT handle = uid.m_value;
        // The index is asked before the pool, so fetch below only sees handles that this enum
        // holds. The name has to be fetched because the UID carries just the handle.
        if (handle == 0 || !m_values_index.findOne(handle)) {
            THROWF(InputException) << "Enum value not found by UID: " << uid.asULong();
        }
        return EnumValue(getFixture(), uid, m_string_pool->fetch(handle));
    }

    std::vector<EnumValue> Enum::getValues() const
    {
        const swine_ptr<Fixture> fixture = getFixture();
        std::vector<EnumValue> result;
        result.reserve(m_values.size());
        for (auto it = m_values.begin(), end = m_values.end(); it != end; ++it) {
            result.emplace_back(fixture, EnumValue_UID(m_uid, *it), m_string_pool->fetch(*it));
        }
        return result;
    }

    PyObject *Enum::getLangValue(std::string_view name) const
    {
        // NameHash is transparent, so a hit is found from the view without building a std::string.
        // The cache keeps its own reference, and the added one belongs to the caller.
        if (const auto it = m_lang_by_name.find(name); it != m_lang_by_name.end()) {
            PyObject *object = it->second.get();
            Py_INCREF(object);
            return object;
        }
        return cacheByName(name, get(std::string(name)));
    }

    PyObject *Enum::tryGetLangValue(std::string_view name) const
    {
        if (const auto it = m_lang_by_name.find(name); it != m_lang_by_name.end()) {
            PyObject *object = it->second.get();
            Py_INCREF(object);
            return object;
        }
        const EnumValue value = tryGet(std::string(name));
        // A miss is not remembered, so asking again for an unknown name repeats the pool and index
        // lookup.
        return value.isEmpty() ? nullptr : cacheByName(name, value);
    }

    // get checks the UID first, so an unknown one throws before either cache is touched.
    PyObject *Enum::getLangValue(EnumValue_UID uid) const { return getLangValue(get(uid)); }

    PyObject *Enum::getLangValue(const EnumValue &value) const { return getLangValue(value.getName()); }

    PyObject *Enum::getLangValue(std::uint32_t position) const
    {
        if (const auto it = m_lang_by_position.find(position); it != m_lang_by_position.end()) {
            PyObject *object = it->second.get();
            Py_INCREF(object);
            return object;
        }
        // Goes through the name cache, so position and name share one object: if position 2 holds
        // RED, asking for 2 and for RED gives the same object. A name stored at two positions also
        // yields a single object.
        python::shared_py_object object(getLangValue(m_string_pool->fetch(m_values.getItem(position))));
        m_lang_by_position.emplace(position, object);
        return object.release();
    }

    PyObject *Enum::cacheByName(std::string_view name, const EnumValue &value) const
    {
        // Called after a miss in the name cache. The map receives a copy of the smart pointer, and
        // release then passes the local reference to the caller, so cache and caller each own one.
        python::shared_py_object object = python::PyToolkit::makeEnumValue(value);
        m_lang_by_name.emplace(std::string(name), object);
        return object.release();
    }

    void Enum::commit() const
    {
        m_values_index.commit();
        m_values.commit();
        base_type::commit();
    }

    void Enum::detach() const
    {
        m_values_index.detach();
        m_values.detach();
        base_type::detach();
    }

    void Enum::destroy()
    {
        // The handles are copied out first because the vector and the record they are read from
        // are about to be freed. Three values with a type id give 6 handles, without one 5.
        std::vector<PtrT> handles;
        handles.reserve(m_values.size() + 3);
        for (auto it = m_values.begin(), end = m_values.end(); it != end; ++it) {
            handles.push_back(*it);
        }
        const o_enum &record = *getHandle().getData();
        handles.push_back(record.getName());
        handles.push_back(record.getModuleName());
        if (record.getTypeId() != 0) {
            handles.push_back(record.getTypeId());
        }
        m_values_index.destroy();
        m_values.destroy();
        for (const PtrT handle : handles) {
            m_string_pool->unRef(handle);
        }
        base_type::destroy();
    }

    std::ostream &operator<<(std::ostream &os, const Enum &value)
    {
        return os << "Enum: " << value.getName() << " (" << value.getModuleName() << ")";
    }

}
