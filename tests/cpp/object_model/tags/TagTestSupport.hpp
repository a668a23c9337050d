// TagIndexTest: a read-write prefix "p" with the object model's resources, and test objects in
// place of the module's Python objects: instances of plain Python classes registered under the
// TypeIds of memo objects, enum values, field definitions, classes and tags, whose core side the
// registry here keeps and the object hooks read. A memo test object counts the tag and object
// references the store gives it (those of its own type tags do not keep it alive); it is never
// dropped by them.
// TagObjectsTest runs a suite over either source (MemoObjects): those test objects, or the
// module's real objects with the module's hooks: memo objects in the process's workspace holder,
// field definitions and classes (enum values stay test objects). A real memo object is named by
// the address the test gives it (its label), since the store chooses where it goes.
// The test body holds the global lock (m_gil), as the entry points that tag objects do.
#pragma once

#include "workspace/CollectorTestSupport.hpp"
#include "workspace/WorkspaceTestSupport.hpp"
#include "object_model/MemoTypeSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <bindings/python/Memo.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/types/PyClassObject.hpp>
#include <bindings/python/types/PyFieldDef.hpp>
#include <core/collections/full_text/FT_Iterator.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/class/FieldDef.hpp>
#include <object_model/enum/EnumValue.hpp>
#include <object_model/tags/TagDef.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::test
{

    struct MemoState
    {
        UniqueAddress m_address;
        std::uint64_t m_uuid = 0;
        object_model::Class *m_type = nullptr;
        bool m_has_instance = true;
        bool m_dead = false;
        bool m_dropped = false;
        std::uint32_t m_tag_refs = 0;
        std::uint32_t m_object_refs = 0;
        // the tag references of its own type tags, which do not keep it alive
        std::uint32_t m_type_tags = 0;

        bool hasRefs() const { return m_tag_refs > m_type_tags || m_object_refs > 0; }
    };

    // The core side of every test object, by object.
    struct TestObjects
    {
        std::unordered_map<PyObject *, MemoState> m_memos;
        std::unordered_map<PyObject *, object_model::EnumValue> m_enum_values;
        std::unordered_map<PyObject *, object_model::FieldDef> m_field_defs;
        std::unordered_map<PyObject *, object_model::Class *> m_classes;
        std::unordered_map<PyObject *, std::unique_ptr<object_model::TagDef>> m_tags;

        static TestObjects &get()
        {
            static TestObjects objects;
            return objects;
        }

        template <typename Map> static auto *find(Map &map, PyObject *object)
        {
            const auto found = map.find(object);
            return found == map.end() ? nullptr : &found->second;
        }

        static MemoState &memo(PyObject *object) { return get().m_memos.at(object); }

        // The object loader over the memo test objects: the one of the fixture at the address
        // (of the instance id, any for 0) as a new reference, or null.
        static PyObject *load(Fixture &fixture, Address address, object_model::ClassFactory &, PyTypeObject *,
                              std::uint16_t instance_id, AccessFlags)
        {
            for (const auto &[object, state] : get().m_memos) {
                if (state.m_uuid == fixture.getUUID() && state.m_address.getAddress() == address &&
                    (instance_id == 0 || state.m_address.getInstanceId() == instance_id)) {
                    return Py_NewRef(object);
                }
            }
            return nullptr;
        }

        static python::ObjectHooks hooks()
        {
            python::ObjectHooks hooks;
            hooks.m_has_instance = [](PyObject *o) { return memo(o).m_has_instance; };
            hooks.m_unique_address = [](PyObject *o) { return memo(o).m_address; };
            hooks.m_fixture_uuid = [](PyObject *o) { return memo(o).m_uuid; };
            hooks.m_is_dead = [](PyObject *o) { return memo(o).m_dead || memo(o).m_dropped; };
            hooks.m_is_dropped = [](PyObject *o) { return memo(o).m_dropped; };
            hooks.m_has_any_refs = [](PyObject *o) { return memo(o).hasRefs(); };
            hooks.m_inc_ref = [](bool tag, PyObject *o) { ++(tag ? memo(o).m_tag_refs : memo(o).m_object_refs); };
            hooks.m_dec_ref = [](bool tag, PyObject *o) {
                --(tag ? memo(o).m_tag_refs : memo(o).m_object_refs);
                return !memo(o).hasRefs();
            };
            hooks.m_memo_type = [](PyObject *o) { return memo(o).m_type; };
            hooks.m_enum_value = [](PyObject *o) -> const object_model::EnumValue * {
                return find(get().m_enum_values, o);
            };
            hooks.m_field_def = [](PyObject *o) -> const object_model::FieldDef * {
                return find(get().m_field_defs, o);
            };
            hooks.m_class = [](PyObject *o) -> object_model::Class * {
                auto *found = find(get().m_classes, o);
                return found ? *found : nullptr;
            };
            hooks.m_tag = [](PyObject *o) -> object_model::TagDef * {
                auto *found = find(get().m_tags, o);
                return found ? found->get() : nullptr;
            };
            return hooks;
        }

        // The module's own table, its null tag-kind entries answered by the test objects of
        // those kinds.
        static python::ObjectHooks realHooks()
        {
            python::ObjectHooks hooks = python::memoObjectHooks();
            const python::ObjectHooks stand_ins = TestObjects::hooks();
            standIn(hooks.m_enum_value, stand_ins.m_enum_value);
            standIn(hooks.m_field_def, stand_ins.m_field_def);
            standIn(hooks.m_class, stand_ins.m_class);
            standIn(hooks.m_tag, stand_ins.m_tag);
            return hooks;
        }

        // The stand-in for a hook the module leaves null.
        template <typename Hook> static void standIn(Hook &hook, Hook stand_in)
        {
            if (!hook) {
                hook = stand_in;
            }
        }
    };

    // Where a tag test's memo objects come from: test objects at the addresses the test chooses
    // (TestObjects), or real memo objects of the module's types, stored where the store puts
    // them and named by the address the test gave (a label).
    enum class MemoObjects
    {
        TEST,
        REAL,
    };

    inline std::string memoObjectsName(const ::testing::TestParamInfo<MemoObjects> &info)
    {
        return info.param == MemoObjects::TEST ? "TestObjects" : "RealObjects";
    }

    class TagIndexTest : public WorkspaceTest
    {
    protected:
        using TagIndex = object_model::TagIndex;
        using TypeId = bindings::TypeId;

        void SetUp() override
        {
            WorkspaceTest::SetUp();
            m_gil = std::make_unique<python::GIL_Lock>();
            if (real()) {
                registerTestCollectables();
                for (PyTypeObject *type : python::staticTypes()) {
                    ASSERT_EQ(PyType_Ready(type), 0);
                }
            }
            m_hooks = real() ? TestObjects::realHooks() : TestObjects::hooks();
            m_saved_hooks = python::PyToolkit::setObjectHooks(m_hooks);
            for (const auto &[name, id] : KINDS) {
                m_kinds[id] = makeMemoType(name, "tagtests", "");
                python::PyToolkit::getTypeManager().addStaticType(m_kinds[id].get(), id);
            }
            open();
        }

        void TearDown() override
        {
            close();
            python::PyToolkit::setObjectHooks(m_saved_hooks);
            TestObjects &objects = TestObjects::get();
            objects.m_memos.clear();
            objects.m_enum_values.clear();
            objects.m_field_defs.clear();
            objects.m_classes.clear();
            objects.m_tags.clear();
            m_kinds.clear();
            m_foreign_types.clear();
            m_gil.reset();
            WorkspaceTest::TearDown();
        }

        // Real objects live in the process's workspace holder.
        void open()
        {
            if (real()) {
                python::PyToolkit::m_py_workspace.initWorkspace(m_root, nullptr, nullptr);
                python::PyToolkit::m_py_workspace.stopThreads();
                m_workspace = python::PyToolkit::m_py_workspace.getWorkspaceSharedPtr();
            } else {
                m_workspace = makeCollectingWorkspace(m_root);
            }
            m_fixture = m_workspace->open(PrefixName("p"), AccessType::READ_WRITE);
        }

        void close()
        {
            m_classes.clear();
            m_plain = nullptr;
            m_fixture = {};
            if (real() && python::PyToolkit::m_py_workspace.hasWorkspace()) {
                m_workspace.reset();
                python::PyToolkit::m_py_workspace.close();
            } else if (m_workspace) {
                m_workspace->close(false);
                m_workspace.reset();
            }
        }

        bool real() const { return m_objects == MemoObjects::REAL; }

        // Commits, closes and opens the prefix again, as a new process would.
        void reopen()
        {
            m_fixture->commit();
            close();
            open();
        }

        TagIndex &tags() const { return m_fixture->getResourceManager().select<TagIndex>(); }

        // A new test object of the kind (a new reference).
        python::shared_py_object make(TypeId id) const
        {
            return python::shared_py_object(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(m_kinds.at(id).get())));
        }

        // A memo test object of this prefix (or of the UUID) at the address, instance id 1.
        // Over real objects: a stored object of the type (else of a plain class of the prefix)
        // labelled by the address; the UUID is a test object's power only.
        python::shared_py_object memo(std::uint64_t address, object_model::Class *type = nullptr,
                                      std::optional<std::uint64_t> uuid = {})
        {
            if (real()) {
                EXPECT_FALSE(uuid) << "a real object's prefix is where its type stores it";
                if (!type) {
                    type = m_plain ? m_plain : m_plain = &makeClass("Plain");
                }
                return realMemo(address, m_class_types.at(type).get());
            }
            python::shared_py_object object = make(TypeId::MEMO_OBJECT);
            MemoState &state = TestObjects::get().m_memos[object.get()];
            state = MemoState{UniqueAddress(Address(address), 1), uuid.value_or(m_fixture->getUUID()), type};
            return object;
        }

        // A memo object of a prefix other than this one's, labelled by the address: a test object
        // of a prefix never opened, or a real object of the prefix (opened read-write).
        python::shared_py_object foreignMemo(std::uint64_t address, const std::string &prefix = "q")
        {
            if (!real()) {
                return memo(address, nullptr, 0x5EED);
            }
            m_foreign_types.push_back(
                makeMemoType("Foreign", "tagtests", "{'prefix': '" + prefix + "', 'flags': 1}"));
            return realMemo(address, m_foreign_types.back().get());
        }

        // The object of the label as the open prefix has it: a test object outlives a reopen, a
        // real one is loaded again.
        python::shared_py_object reload(const python::shared_py_object &object, std::uint64_t label) const
        {
            if (!real()) {
                return object;
            }
            const UniqueAddress address = addressOf(label);
            return python::shared_py_object(python::PyToolkit::unloadStoredObject(
                *m_fixture, address.getAddress(), object_model::getClassFactory(*m_fixture), nullptr,
                address.getInstanceId(), AccessFlags()));
        }

        // The unique address of the object the test labelled by the address.
        UniqueAddress addressOf(std::uint64_t label) const
        {
            return real() ? m_real_addresses.at(label) : UniqueAddress(Address(label), 1);
        }

        // The label of the object at the unique address (a test object's own address); the bare
        // address for one the test did not make.
        std::uint64_t labelOf(UniqueAddress address) const
        {
            const auto found = m_labels.find(address.m_value);
            return found == m_labels.end() ? address.getAddress().m_value : found->second;
        }

        // Over real objects, the FieldDef and Class objects are the module's own.
        python::shared_py_object fieldDef(const object_model::FieldDef &def) const
        {
            if (real()) {
                return python::makeFieldDef(def);
            }
            python::shared_py_object object = make(TypeId::HVK_FIELD_DEF);
            TestObjects::get().m_field_defs[object.get()] = def;
            return object;
        }

        python::shared_py_object enumValue(const object_model::EnumValue &value) const
        {
            python::shared_py_object object = make(TypeId::HVK_ENUM_VALUE);
            TestObjects::get().m_enum_values[object.get()] = value;
            return object;
        }

        python::shared_py_object classObject(object_model::Class &type) const
        {
            if (real()) {
                const auto held = std::find_if(m_classes.begin(), m_classes.end(),
                                               [&](const auto &cls) { return cls.get() == &type; });
                return python::makeClass(*held);
            }
            python::shared_py_object object = make(TypeId::HVK_CLASS);
            TestObjects::get().m_classes[object.get()] = &type;
            return object;
        }

        python::shared_py_object tagObject(std::uint64_t uuid, std::uint64_t address) const
        {
            python::shared_py_object object = make(TypeId::HVK_TAG);
            TestObjects::get().m_tags[object.get()] = std::make_unique<object_model::TagDef>(uuid, address, Py_None);
            return object;
        }

        static python::shared_py_object text(const char *value)
        {
            return python::shared_py_object(PyUnicode_FromString(value));
        }

        // A class of the prefix (with the base when given), kept until the prefix closes. Over
        // real objects it is stored in prefix "p" and no_default_tags, so that its objects get
        // their type tags where test objects get them.
        object_model::Class &makeClass(const std::string &name, object_model::Class *base = nullptr)
        {
            const object_model::TypeObjectSharedPtr type = makeMemoType(
                name, "tagtests", real() ? "{'prefix': 'p', 'flags': 1}" : "{}",
                base ? m_class_types.at(base).get() : nullptr);
            FixtureLock lock(m_fixture);
            std::shared_ptr<object_model::Class> made = object_model::getClassFactory(*m_fixture).getOrCreateType(type.get());
            m_class_types[made.get()] = type;
            return *m_classes.emplace_back(std::move(made));
        }

        void addTags(TagIndex &index, PyObject *object, std::vector<PyObject *> args, bool passive = false)
        {
            FixtureLock lock(m_fixture);
            index.addTags(object, args.data(), args.size(), passive);
        }

        void removeTags(TagIndex &index, PyObject *object, std::vector<PyObject *> args)
        {
            FixtureLock lock(m_fixture);
            index.removeTags(object, args.data(), args.size());
        }

        // The objects filed under the tag path, ascending (read descending, as queries do).
        static std::vector<UniqueAddress> objectsOf(const TagIndex &index, std::vector<TagAddress> path)
        {
            std::vector<UniqueAddress> found;
            const auto leaf = index.makeIterator(std::move(path), -1);
            if (!leaf) {
                return found;
            }
            while (!leaf->isEnd()) {
                UniqueAddress key;
                leaf->next(&key);
                found.insert(found.begin(), key);
            }
            return found;
        }

        static std::vector<UniqueAddress> objectsOf(const TagIndex &index, TagAddress tag)
        {
            return objectsOf(index, std::vector<TagAddress>{tag});
        }

        std::unique_ptr<python::GIL_Lock> m_gil;
        std::shared_ptr<Workspace> m_workspace;
        swine_ptr<Fixture> m_fixture;
        MemoObjects m_objects = MemoObjects::TEST;
        // the table SetUp installed, for a fixture that extends it
        python::ObjectHooks m_hooks;

    private:
        // A new stored object of the memo type, labelled by the address.
        python::shared_py_object realMemo(std::uint64_t label, PyTypeObject *type)
        {
            python::shared_py_object object(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(type)));
            if (!object) {
                PyErr_Print();
                ADD_FAILURE() << "no memo object for " << label;
                return object;
            }
            const UniqueAddress address = python::PyToolkit::getMemoUniqueAddress(object.get());
            m_real_addresses[label] = address;
            m_labels[address.m_value] = label;
            return object;
        }

        static constexpr std::pair<const char *, TypeId> KINDS[] = {
            {"Memo", TypeId::MEMO_OBJECT},   {"EnumValue", TypeId::HVK_ENUM_VALUE}, {"FieldDef", TypeId::HVK_FIELD_DEF},
            {"ClassObject", TypeId::HVK_CLASS}, {"Tag", TypeId::HVK_TAG},
        };

        python::ObjectHooks m_saved_hooks;
        std::unordered_map<TypeId, object_model::TypeObjectSharedPtr> m_kinds;
        std::vector<std::shared_ptr<object_model::Class>> m_classes;
        std::unordered_map<object_model::Class *, object_model::TypeObjectSharedPtr> m_class_types;
        object_model::Class *m_plain = nullptr;
        std::vector<object_model::TypeObjectSharedPtr> m_foreign_types;
        std::unordered_map<std::uint64_t, UniqueAddress> m_real_addresses;
        std::unordered_map<std::uint64_t, std::uint64_t> m_labels;
    };

    // A tag suite over the source of memo objects its parameter names; instantiate it with
    // TAG_TESTS_OVER_MEMO_OBJECTS.
    class TagObjectsTest : public TagIndexTest, public ::testing::WithParamInterface<MemoObjects>
    {
    protected:
        TagObjectsTest() { m_objects = GetParam(); }
    };

#define TAG_TESTS_OVER_MEMO_OBJECTS(suite)                                                                             \
    INSTANTIATE_TEST_SUITE_P(, suite, ::testing::Values(test::MemoObjects::TEST, test::MemoObjects::REAL),             \
                             test::memoObjectsName)

}
