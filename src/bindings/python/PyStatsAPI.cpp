/*
 * Collects counters from the workspace, a prefix, its storage, a memo class or the slabs and
 * returns them as Python dicts. Each entry function runs its body through runLocked; the body
 * finds the fixture it reports on, reads the values and chains them into a StatsDict. The small
 * converters yield a null object when Python cannot make the value, and StatsDict carries such a
 * failure through to a null result with the Python error still set. So the bodies build a whole
 * dict without testing single steps.
 */
#include <bindings/python/PyStatsAPI.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <bindings/python/MemoTypeDecoration.hpp>
#include <bindings/python/PrefixArgs.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/CacheRecycler.hpp>
#include <core/memory/MetaAllocator.hpp>
#include <core/memory/SlabAllocator.hpp>
#include <core/storage/BaseStorage.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/object/ContentIndex.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/GC0.hpp>
#include <workspace/LangCache.hpp>
#include <workspace/PrefixName.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        using object_model::Class;

        // The conversions return a new reference, which the wrapper takes over; on failure it
        // holds null, which StatsDict::put recognises.
        shared_py_object signedInt(std::int64_t value) { return shared_py_object(PyLong_FromLongLong(value)); }
        shared_py_object unsignedInt(std::uint64_t value) { return shared_py_object(PyLong_FromUnsignedLongLong(value)); }
        // Py_True and Py_False are shared objects for which no new reference was made, so they go
        // through fromBorrowed, as does None in optionalText.
        shared_py_object boolean(bool value) { return shared_py_object::fromBorrowed(value ? Py_True : Py_False); }
        shared_py_object text(const std::string &value)
        {
            // The length is passed along, so a text with an embedded zero character is not cut
            // short. Bytes that are not valid UTF-8 give null with the Python error set.
            return shared_py_object(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
        }
        shared_py_object optionalText(const std::optional<std::string> &value)
        {
            return value ? text(*value) : shared_py_object::fromBorrowed(Py_None);
        }

        // A dict filled key by key; the first failure (a null value or a failed insert) leaves
        // the Python error set and makes every later put a no-op, and result() null.
        class StatsDict
        {
        public:
            // If the dict cannot be made, m_dict is null from the start and the chain runs through
            // without effect.
            StatsDict() : m_dict(PyDict_New()) {}

            StatsDict &put(const char *key, const shared_py_object &value)
            {
                // Once m_dict is null nothing more is inserted, so the first error stays the
                // reported one. The insert takes its own reference to the value, and the caller
                // keeps its own.
                if (m_dict && (!value || PyDict_SetItemString(m_dict.get(), key, value.get()) < 0)) {
                    m_dict = {};
                }
                return *this;
            }
            StatsDict &put(const std::string &key, const shared_py_object &value) { return put(key.c_str(), value); }
            // An int key.
            StatsDict &put(std::uint64_t key, const shared_py_object &value)
            {
                // The key object is needed only for the insert, since the dict holds its own
                // reference afterwards. A key that could not be made counts as a failure like a
                // null value.
                const shared_py_object number = unsignedInt(key);
                if (m_dict && (!number || !value || PyDict_SetItem(m_dict.get(), number.get(), value.get()) < 0)) {
                    m_dict = {};
                }
                return *this;
            }
            // A nested dict that failed has a null result, which makes the outer one fail too. The
            // nested dict is stored by reference, not copied.
            StatsDict &put(const char *key, StatsDict &nested) { return put(key, nested.result()); }

            // The reference is into this object. Callers that end a chain on a temporary StatsDict
            // return shared_py_object by value, so the copy is made before the temporary goes.
            const shared_py_object &result() const { return m_dict; }

        private:
            shared_py_object m_dict;
        };

        // {key: value} as one nested dict.
        shared_py_object single(const char *key, const shared_py_object &value)
        {
            return StatsDict().put(key, value).result();
        }

        shared_py_object cacheStats()
        {
            Workspace &workspace = PyToolkit::m_py_workspace.getWorkspace();
            const CacheRecycler &recycler = workspace.getCacheRecycler();
            const auto lists = recycler.getDetailedSize();
            StatsDict lists_dict;
            for (std::size_t i = 0; i < lists.size(); ++i) {
                // The key is the list's index after "P": sizes of 4096 and 512 give {"P0": 4096,
                // "P1": 512}.
                std::string key("P");
                key += std::to_string(i);
                lists_dict.put(key, signedInt(static_cast<std::int64_t>(lists[i])));
            }
            std::uint64_t deferred = 0;
            // Adds up the deferred frees of the fixtures visited; returning true keeps the
            // iteration going, where findClass returns false to stop it.
            workspace.forEachFixture([&deferred](Fixture &fixture) {
                deferred += fixture.getMetaAllocator().getDeferredFreeCount();
                return true;
            });
            return StatsDict()
                .put("size", signedInt(static_cast<std::int64_t>(recycler.size())))
                .put("P_size", lists_dict)
                .put("capacity", signedInt(static_cast<std::int64_t>(recycler.getCapacity())))
                .put("deferred_free_count", signedInt(static_cast<std::int64_t>(deferred)))
                .put("lang_cache_size", signedInt(static_cast<std::int64_t>(workspace.getLangCache()->size())))
                .result();
        }

        shared_py_object langCacheStats()
        {
            // The shared pointer is kept in a local, so both numbers come from the same cache
            // object.
            const std::shared_ptr<LangCache> cache = PyToolkit::m_py_workspace.getWorkspace().getLangCache();
            return StatsDict()
                .put("size", signedInt(static_cast<std::int64_t>(cache->size())))
                .put("capacity", signedInt(static_cast<std::int64_t>(cache->getCapacity())))
                .result();
        }

        shared_py_object prefixStats(Fixture &fixture)
        {
            const Prefix &prefix = fixture.getPrefix();
            // A fixture may have no GC0; its size is then reported as 0 and the "gc0" key is still
            // present.
            const GC0 *gc0 = fixture.tryGetGC0();
            // the pool tree's node count, low 32 bits
            const auto strings = static_cast<std::uint32_t>(fixture.getStringPool().getMap()->getCount());
            StatsDict cache;
            // The callback fills the nested dict here, before the chain below stores it under
            // "cache". Key names come from the prefix itself.
            prefix.getStats([&cache](const std::string &name, std::uint64_t value) { cache.put(name, unsignedInt(value)); });
            return StatsDict()
                .put("name", text(prefix.getName()))
                .put("uuid", signedInt(static_cast<std::int64_t>(fixture.getUUID())))
                .put("dp_size", signedInt(static_cast<std::int64_t>(prefix.getPageSize())))
                .put("gc0", single("size", signedInt(gc0 ? static_cast<std::int64_t>(gc0->size()) : 0)))
                .put("string_pool", single("size", signedInt(strings)))
                .put("data_masking", single("enabled", boolean(fixture.getMaskingState() != nullptr)))
                .put("data_filter", single("enabled", boolean(fixture.getFilterState() != nullptr)))
                .put("cache", cache)
                .result();
        }

        shared_py_object storageStats(Fixture &fixture)
        {
            const Prefix &prefix = fixture.getPrefix();
            // Read once and used twice, so that "dp_size_uncommited" and the correction of the
            // total agree within one result.
            const std::uint64_t dirty = prefix.getDirtySize();
            StatsDict stats;
            stats.put("dp_size_uncommited", unsignedInt(dirty));
            // The storage's own total lacks the uncommitted bytes, which are added to that one
            // entry: with 8192 dirty bytes and a stored total of 40960, "dp_size_total" becomes
            // 49152. The other entries pass unchanged.
            prefix.getStorage().getStats([&stats, dirty](const std::string &name, std::uint64_t value) {
                stats.put(name, unsignedInt(name == "dp_size_total" ? value + dirty : value));
            });
            return stats.result();
        }

        // The class of the type in the fixture, else (when no prefix was named) in any other
        // open one.
        std::shared_ptr<Class> findClass(PyTypeObject *type, Fixture &fixture, bool anywhere)
        {
            // Only an existing class is looked up, so asking for statistics does not create one.
            std::shared_ptr<Class> cls = object_model::getClassFactory(fixture).tryGetExistingType(type);
            // The wider search is for callers that named no prefix; with a named one, a class
            // missing there is an error even if another prefix has it.
            if (!cls && anywhere) {
                PyToolkit::m_py_workspace.getWorkspace().forEachFixture([&](Fixture &other) {
                    // The given fixture has been searched already. The iteration ends at the first
                    // class found, because the callback then returns false.
                    if (other != fixture) {
                        cls = object_model::getClassFactory(other).tryGetExistingType(type);
                    }
                    return !cls;
                });
            }
            if (!cls) {
                THROWF(InputException) << "Class not found: " << PyToolkit::getTypeName(type);
            }
            return cls;
        }

        // The tag and object references counted in the class record's header.
        std::pair<std::uint64_t, std::uint64_t> classRefCounts(const Class &cls)
        {
            // Both counts are taken from the header in one go; typeStats uses the object count
            // twice, for "instances" and for "ref_counts".
            const auto &header = cls.getHandle()->getHeader();
            return {header.getTagRefs(), header.getObjectRefs()};
        }

        shared_py_object typeStats(const Class &cls)
        {
            // Taken from the class and not from the request, because findClass may have found the
            // class in another prefix than the one first searched.
            const swine_ptr<Fixture> fixture = cls.getFixture();
            const auto [tags, objects] = classRefCounts(cls);
            StatsDict stats;
            // "instances" is one less than the object references: 5 references give 4 instances
            // and 1 gives 0. The test for zero keeps the unsigned subtraction from wrapping round
            // to a huge number. "ref_counts" shows the counts as they are stored.
            stats.put("name", text(cls.getName()))
                .put("module", optionalText(cls.tryGetModuleName()))
                .put("type_id", optionalText(cls.getTypeId()))
                .put("prefix", text(fixture->getPrefix().getName()))
                .put("uuid", unsignedInt(fixture->getUUID()))
                .put("address", unsignedInt(std::uint64_t(cls.getAddress())))
                .put("class_ref", unsignedInt(cls.getClassRef()))
                .put("fields", unsignedInt(cls.getMemberMapSize()))
                .put("instances", unsignedInt(objects == 0 ? 0 : objects - 1))
                .put("immutable", boolean(cls.isImmutable()))
                .put("intern", boolean(cls.isIntern()))
                .put("singleton", boolean(cls.isSingleton()))
                .put("no_default_tags", boolean(cls.isNoDefaultTags()))
                .put("no_cache", boolean(cls.isNoCache()))
                .put("access_control", boolean(cls.isAccessControl()))
                .put("ref_counts", StatsDict().put("tags", unsignedInt(tags)).put("objects", unsignedInt(objects)).result());
            // The key exists for intern classes alone. hasContentIndex is asked first, so a class
            // without an index reports size 0 and getContentIndex is not called for it.
            if (cls.isIntern()) {
                stats.put("content_index", single("size", unsignedInt(cls.hasContentIndex() ? cls.getContentIndex().size() : 0)));
            }
            return stats.result();
        }

        shared_py_object typeStatsOf(PyObject *object, const char *prefix_name)
        {
            // The test for a type object must precede the cast, which would otherwise read an
            // arbitrary object as a type.
            if (!PyType_Check(object) || !PyToolkit::isAnyMemoType(reinterpret_cast<PyTypeObject *>(object))) {
                THROWF(InputException) << "type must be a halvek memo type";
            }
            auto *type = reinterpret_cast<PyTypeObject *>(object);
            Workspace &workspace = PyToolkit::m_py_workspace.getWorkspace();
            swine_ptr<Fixture> fixture;
            // A named prefix comes first, then the type's own, then the current one. A UUID of 0
            // means that the type has no prefix of its own.
            if (prefix_name) {
                fixture = workspace.getFixture(PrefixName(prefix_name), AccessType::READ_ONLY);
            } else if (const std::uint64_t uuid = MemoTypeDecoration::get(type).getFixtureUUID(AccessType::READ_ONLY)) {
                fixture = workspace.getFixture(uuid, AccessType::READ_ONLY);
            } else {
                fixture = workspace.getCurrentFixture();
            }
            // Comes before the lookup, so that the class and its counts are read from the
            // refreshed state. Other fixtures that findClass may go on to search are not refreshed
            // here.
            fixture->refreshIfUpdated();
            return typeStats(*findClass(type, *fixture, prefix_name == nullptr));
        }

        shared_py_object slabMetrics()
        {
            // The pointer is held in a local, which keeps the fixture alive while the slabs are
            // visited.
            const swine_ptr<Fixture> fixture = PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture();
            StatsDict result;
            fixture->forAllSlabs([&result](const SlabAllocator &slab, std::uint32_t number) {
                // The slab number goes in as an int key, through the 64-bit overload, not as text.
                result.put(std::uint64_t(number), StatsDict()
                                                      .put("size", unsignedInt(slab.getSlabSize()))
                                                      .put("admin_space_size", unsignedInt(slab.getAdminSpaceSize(true)))
                                                      .put("remaining_capacity", unsignedInt(slab.getRemainingCapacity()))
                                                      .put("max_alloc_size", unsignedInt(slab.getMaxAllocSize()))
                                                      .result());
            });
            return result.result();
        }
    }

    PyObject *PyAPI_getCacheStats(PyObject *, PyObject *) { return runLocked(cacheStats); }

    PyObject *PyAPI_getLangCacheStats(PyObject *, PyObject *) { return runLocked(langCacheStats); }

    PyObject *PyAPI_getPrefixStats(PyObject *, PyObject *args, PyObject *kwargs)
    {
        // The prefix found is a temporary that lasts until the end of the whole return expression,
        // so it outlives the call that reads it.
        return runLocked([args, kwargs] { return prefixStats(*getPrefixFromArgs(args, kwargs, "prefix")); });
    }

    PyObject *PyAPI_getStorageStats(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return runLocked([args, kwargs] { return storageStats(*getPrefixFromArgs(args, kwargs, "prefix")); });
    }

    PyObject *PyAPI_getTypeStats(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"type", "prefix", nullptr};
        PyObject *type = nullptr;
        const char *prefix_name = nullptr;
        // The name after the colon appears in Python's own argument errors. The prefix text points
        // into the caller's str, which the arguments keep alive for this call, so it may be used
        // inside the lambda without a copy.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|s:get_type_stats", const_cast<char **>(keywords), &type,
                                         &prefix_name)) {
            return nullptr;
        }
        return runLocked([type, prefix_name] { return typeStatsOf(type, prefix_name); });
    }

    PyObject *PyAPI_getSlabMetrics(PyObject *, PyObject *) { return runLocked(slabMetrics); }

}
