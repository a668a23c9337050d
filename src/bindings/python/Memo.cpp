/*
 * Implements the Python slots and helper calls of memo objects, mostly as templates over the
 * mutable and the immutable record. An object starts pending: new gives its record a core without
 * an address, init runs the user's initialiser, and writePending stores the result. An immutable
 * object may stay pending after init until something needs its address, and is then possibly
 * rebound to an equal stored one. Member reads refresh a stored object first; writes go to the
 * pending state or, under a FixtureLock, to the record. The hook table at the end lets the toolkit
 * reach a core without knowing its kind.
 */
#include <bindings/python/Memo.hpp>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <bindings/python/AtomicMutationApiScope.hpp>
#include <bindings/python/DataMasking.hpp>
#include <bindings/python/MemoTypeDecoration.hpp>
#include <bindings/python/NativeTypeId.hpp>
#include <bindings/python/PermissionException.hpp>
#include <bindings/python/PyHash.hpp>
#include <bindings/python/PyTagsAPI.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/TypeDispatch.hpp>
#include <bindings/python/TypeId.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/types/PyClassObject.hpp>
#include <bindings/python/types/PyEmbeddedObject.hpp>
#include <bindings/python/types/PyEmbeddedTransform.hpp>
#include <bindings/python/types/PyEnumValue.hpp>
#include <bindings/python/types/PyFieldDef.hpp>
#include <bindings/python/types/PyObjectIterable.hpp>
#include <bindings/python/types/PyTag.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/ObjectModel.hpp>
#include <object_model/bytes/ByteArray.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/class/SchemaTypeId.hpp>
#include <object_model/dict/Dict.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/list/List.hpp>
#include <object_model/object/ObjectAnyImpl.hpp>
#include <object_model/set/Set.hpp>
#include <object_model/set/WeakSet.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <object_model/tuple/Tuple.hpp>
#include <object_model/value/ObjectId.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/LangCacheView.hpp>
#include <workspace/ReadOnlyContext.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    using object_model::Class;
    using object_model::ClassFactory;
    using object_model::StorageClass;

    namespace
    {
        using MutableCore = object_model::Object<PyToolkit>;
        using ImmutableCore = object_model::ObjectImmutableImpl<PyToolkit>;

        // Used with if constexpr, so the branch of the other kind is not instantiated: the two
        // cores differ in their calls, for instance in what postInit returns.
        template <typename MemoT> constexpr bool c_immutable = std::is_same_v<MemoT, MemoImmutableRecord>;

        // Unchecked cast: the caller must know that self is a record of kind MemoT, or the memory
        // is read through the wrong layout.
        template <typename MemoT> MemoT &recordOf(PyObject *self) { return *reinterpret_cast<MemoT *>(self); }

        // Looks at the handle alone. It does not tell whether the core is dead, which callers test
        // separately.
        template <typename CoreT> bool isStored(const CoreT &core) { return !core.getHandle().isNull(); }

        void setExpired()
        {
            PyErr_SetString(PyToolkit::getTypeManager().getReferenceError(), "Memo instance expired");
        }

        // The core of a memo object that is not expired; null with ReferenceError set otherwise.
        template <typename MemoT> auto *liveCore(PyObject *self)
        {
            MemoT &memo = recordOf<MemoT>(self);
            using CoreT = std::remove_reference_t<decltype(memo.modifyExt())>;
            // hasExt has to come first, as there is no core to ask isDead when the record is
            // empty. Callers rely on null meaning that the error is already set and return at
            // once.
            if (!memo.hasExt() || memo.ext().isDead()) {
                setExpired();
                return static_cast<CoreT *>(nullptr);
            }
            return &memo.modifyExt();
        }

        // A stored object's prefix brought to its newest state when another process changed it;
        // InternalException "Object is no longer accessible" once that prefix is closed (the
        // record went with it). A prefix with nothing to take in is only looked at, no
        // reference to it taken.
        template <typename CoreT> void refreshStored(const CoreT &core)
        {
            // A pending object has no stored state that another process could have changed.
            if (!isStored(core)) {
                return;
            }
            const Fixture *fixture = core.peekFixture();
            // getFixture is called in two cases. When peeking finds no prefix, it is the call that
            // raises the error for a closed one; when a read-only prefix reports an update, the
            // update is taken in before the read. An open read-write prefix is left as it is.
            if (!fixture || (fixture->getAccessType() == AccessType::READ_ONLY && fixture->isUpdated())) {
                core.getFixture()->refreshIfUpdated();
            }
        }

        // The member's value; unset tells a member the class declares but the object never set
        // (read as None).
        template <typename CoreT> shared_py_object readMember(CoreT &core, std::string_view name, bool &unset)
        {
            // a pending object's class reads the stored fields of its fixture
            core.requireFixture();
            // unset is not written on every path below, so the caller has to pass it in as false.
            // A null result means that the core holds no value under the name.
            const auto location = core.findField(name);
            if constexpr (std::is_same_v<CoreT, ImmutableCore>) {
                shared_py_object value = core.tryGet(location);
                // For an immutable object None is ambiguous: it may be a stored None or a declared
                // member that was never set. The slot is therefore looked up a second time, and
                // unset becomes true only when no slot is found although the class declares the
                // name. A stored None has its slot and stays a value.
                if (value.get() == Py_None) {
                    std::pair<StorageClass, object_model::Value> slot;
                    bool declared = false;
                    unset = !core.tryGetMember(location, slot, &declared) && declared;
                }
                return value;
            } else {
                // The mutable core reports the unset case itself, so one lookup is enough.
                return core.tryGet(location, &unset);
            }
        }

        ClassFactory &classFactoryOf(Fixture &fixture) { return object_model::getClassFactory(fixture); }

        Workspace &workspace() { return PyToolkit::m_py_workspace.getWorkspace(); }

        // One type tag per class of the stored object's chain, unless its class is no_default_tags.
        template <typename CoreT> void addTypeTags(FixtureLock &lock, PyObject *self, CoreT &core)
        {
            const Class &cls = core.getType();
            if (cls.assignDefaultTags()) {
                lock->onUpdated();
                object_model::TagIndex &tags = lock->getResourceManager().select<object_model::TagIndex>();
                // Walks from the object's own class up to its last base. With B derived from A, an
                // object of B gets the tags of B and of A, so it is found under either class.
                for (const Class *type = &cls; type; type = type->getBaseClassPtr()) {
                    tags.addTag(self, type->getAddress(), true);
                }
            }
        }

        // What a record written from Python registers: the language cache entry (unless the class
        // is no_cache) and its type tags.
        template <typename CoreT> void registerStored(FixtureLock &lock, PyObject *self, CoreT &core)
        {
            // To be called after the write: the cache key is the record's address, which a pending
            // object does not have. An object of a no_cache class skips the cache but still goes
            // through the tagging step.
            if (!core.getType().isNoCache()) {
                lock->onUpdated();
                lock->getLangCacheView().add(core.getAddress().m_value, self);
            }
            addTypeTags(lock, self, core);
        }

        // The core is rebuilt by build in the record's memory, keeping the external count the
        // store's holders took; false when build made none (the record then has no core).
        template <typename MemoT, typename Build> bool rebuildCore(MemoT &memo, Build &&build)
        {
            // The count sits in the core and would go with destroy, so it is read first and
            // replayed on the new core. With 2 holders the loop calls addExtRef twice, and the
            // removals those holders make later still balance. When build returns false the count
            // is dropped together with the core.
            const std::uint32_t ext_refs = memo.ext().getExtRefs();
            memo.destroy();
            if (!memo.makeBy(std::forward<Build>(build))) {
                return false;
            }
            for (std::uint32_t i = 0; i < ext_refs; ++i) {
                memo.modifyExt().addExtRef();
            }
            return true;
        }

        // An interning class found the pending object's content stored at equal: the object now
        // stands for that record, or, for an object embedded in another record, becomes a view
        // onto it, cached under its address unless one is cached there already. Its pending
        // state is gone already (the initializer closed).
        void adoptEqual(PyObject *self, const swine_ptr<Fixture> &fixture, UniqueAddress equal, AccessFlags access)
        {
            MemoImmutableRecord &memo = recordOf<MemoImmutableRecord>(self);
            // findAllocation gives the start of the allocation that contains the equal address. If
            // both are the same, the equal object is a record of its own; otherwise it lies inside
            // another record. With a start of 4096 and an equal address of 4160, the layout
            // further down is looked up at offset 64.
            const Address start = fixture->findAllocation(equal.getAddress(), ImmutableCore::c_realm).first;
            if (start == equal.getAddress()) {
                rebuildCore(memo, [&](void *memory) {
                    // The new core is built in place of the old one. Its type is loaded and its
                    // Python object set again here, as both links went with the core that
                    // rebuildCore destroyed.
                    auto *core = ::new (memory) ImmutableCore(fixture, start, access);
                    core->unloadType();
                    core->setLangObject(self);
                    return true;
                });
                return;
            }
            const ClassFactory &factory = classFactoryOf(*fixture);
            // The enclosing object is loaded first: the layout of the embedded part is found
            // through it, and the view made below is attached to it as its root.
            const shared_py_object root = PyToolkit::unloadObject(fixture, start, factory, equal.getInstanceId(), access);
            const object_model::o_embedded_object &layout =
                coreOf<MemoImmutableRecord>(root.get()).getEmbeddedObjectAtOffset(equal.getAddress() - start);
            // After this call self is an embedded view and no longer an immutable record. The memo
            // reference taken at the top must not be used any more; access goes through
            // getEmbeddedMemoRef, as in the cache test below.
            transformMemoImmutableObjectToEmbedded(self, root.get(), layout,
                                                   factory.getTypeByClassRef(layout.getClassRef()).m_class);
            LangCacheView &cache = fixture->getLangCacheView();
            // A view found in the cache stays the one that is handed out for this address; self
            // then works as a second view that is not cached.
            if (!getEmbeddedMemoRef(self).type().isNoCache() &&
                !tryUnloadObjectFromCache(cache, equal.getAddress(), nullptr)) {
                cache.add(equal.getAddress().m_value, self);
            }
        }

        // Writes a pending memo object; an intern hit rebinds it to the equal stored object.
        template <typename MemoT> std::optional<UniqueAddress> writePending(FixtureLock &lock, PyObject *self)
        {
            auto &core = coreOf<MemoT>(self);
            if (core.isDead()) {
                THROWF(InputException) << "Memo instance expired";
            }
            if constexpr (c_immutable<MemoT>) {
                // the class is the initializer's, which writing closes
                const AccessFlags access =
                    core.getType().isNoCache() ? AccessFlags(AccessOptions::no_cache) : AccessFlags();
                core.setLangObject(self);
                // A returned address means that nothing new was stored for self. It is passed on
                // to the callers, which then leave out the cache entry and the type tags, since
                // these belong to the record that was there before.
                const std::optional<UniqueAddress> equal = core.postInit(lock);
                if (equal) {
                    adoptEqual(self, lock.getFixture(), *equal, access);
                }
                return equal;
            } else {
                core.postInit(lock);
                // A mutable object is not matched by content, so it gets a record of its own and
                // the caller goes on to register it.
                return std::nullopt;
            }
        }

        // Makes a Python object with a pending core. The class is looked up first, then created if
        // the prefix is open for writing, and otherwise left to a resolver that runs later.
        // Nothing of the object itself is stored here.
        template <typename MemoT> shared_py_object newPending(PyTypeObject *type, const swine_ptr<Fixture> &fixture)
        {
            object_model::registerCollectableTypes();
            // Checked before the allocation, because recordOf below casts the new object without a
            // check of its own.
            if (!PyMemoType_Check<MemoT>(type)) {
                THROWF(InputException) << "Invalid object type: " << type->tp_name << " (Memo expected)";
            }
            ClassFactory &factory = classFactoryOf(*fixture);
            std::shared_ptr<Class> cls = factory.tryGetExistingType(type);
            if (!cls && fixture->getAccessType() == AccessType::READ_WRITE) {
                // The lock covers the creation of the class and is released before the Python
                // object is allocated.
                const FixtureLock lock(fixture);
                // A null result is not an error at this point: it leads to the resolver below,
                // just as a read-only prefix does.
                cls = factory.tryGetOrCreateType(type);
            }
            shared_py_object object(MemoObjectStub_new(type));
            // The allocator has set the Python error, and the empty holder passes it on.
            if (!object) {
                return object;
            }
            MemoT &memo = recordOf<MemoT>(object.get());
            if (cls) {
                memo.makeNew(cls);
            } else {
                // the class is made where the object ends up, when it is first needed
                memo.makeNew(object_model::ObjectInitializer::ClassResolver(
                    [type](const swine_ptr<Fixture> &target) { return classFactoryOf(*target).getOrCreateType(type); }));
                // Without a class there is nothing yet that ties the core to a prefix, so the
                // prefix is given to it explicitly.
                memo.modifyExt().setFixture(fixture);
            }
            if constexpr (c_immutable<MemoT>) {
                memo.modifyExt().setLangObject(object.get());
            }
            return object;
        }

        // The constructor for types that are not singletons: it asks for no stored object and
        // hands out a new pending one at each call.
        template <typename MemoT> shared_py_object tryMemoObject_new(PyTypeObject *type)
        {
            MemoTypeDecoration &decoration = MemoTypeDecoration::get(type);
            // The prefix is asked for with READ_ONLY access, since a pending object alone writes
            // no record. newPending looks at the access the prefix really has before it creates a
            // class.
            const swine_ptr<Fixture> fixture =
                workspace().getFixture(decoration.getFixtureUUID(AccessType::READ_WRITE), AccessType::READ_ONLY);
            return newPending<MemoT>(type, fixture);
        }

        // Opens the stored singleton when the prefix has one and otherwise makes a pending object,
        // which init stores. Python calls init in both cases, and tryMemoObject_init tells them
        // apart by the handle.
        shared_py_object tryMemoObject_new_singleton(PyTypeObject *type, PyObject *args, PyObject *kwargs)
        {
            MemoTypeDecoration &decoration = MemoTypeDecoration::get(type);
            if (!PyMemoType_Check<MemoRecord>(type)) {
                THROWF(InputException) << "singleton=True is not supported with immutable=True";
            }
            std::string name;
            if (decoration.hasDynPrefix()) {
                // No value stands for a failed prefix function, and the empty result ends the
                // constructor. An empty name, by contrast, is accepted and treated below like a
                // type without such a function.
                std::optional<std::string> dynamic = decoration.getDynPrefix(args, kwargs);
                if (!dynamic) {
                    return {};
                }
                name = std::move(*dynamic);
            }
            // The UUID matters only when the name is empty, because tryGetFixture ignores it
            // otherwise. The 0 given beside a name is therefore not used to look up a prefix.
            const std::uint64_t uuid = name.empty() ? decoration.getFixtureUUID(AccessType::READ_WRITE) : 0;
            if (const swine_ptr<Fixture> fixture = tryGetFixture(name, uuid, AccessType::READ_ONLY)) {
                shared_py_object existing = tryMemoObject_open_singleton(type, fixture);
                // An object or an error both end the search. Only an empty result without an error
                // means that the singleton does not exist yet and may be made.
                if (existing || PyErr_Occurred()) {
                    return existing;
                }
            }
            // Write access is asked for only now that there is nothing to open. This also lets a
            // named prefix through that the read-only attempt above did not find.
            return newPending<MemoRecord>(type, tryGetFixture(name, uuid, AccessType::READ_WRITE));
        }

        // The prefix UUID a BadPrefixError carries as its value.
        std::optional<std::uint64_t> prefixUUIDOf(PyObject *error)
        {
            // Accepts exactly one argument that is an int. An error without args, with two
            // arguments or with a str gives nothing, and so does a negative int or one above 64
            // bits, for which the conversion sets an OverflowError. Errors raised on the way are
            // cleared, as the caller holds the original one.
            shared_py_object args(error ? PyObject_GetAttrString(error, "args") : nullptr);
            PyObject *value = args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 1
                                  ? PyTuple_GET_ITEM(args.get(), 0)
                                  : nullptr;
            const std::uint64_t uuid = value && PyLong_Check(value) ? PyLong_AsUnsignedLongLong(value) : 0;
            // The 0 used for an unsuitable value is discarded here by the type test. A real int 0
            // passes, because it sets no error.
            if (PyErr_Occurred() || !value || !PyLong_Check(value)) {
                PyErr_Clear();
                return std::nullopt;
            }
            return uuid;
        }

        // The initialiser failed: the object is expired, unless the error is a move to a prefix
        // whose stored singleton the object then stands for (0).
        template <typename MemoT> int onInitFailed(PyObject *self)
        {
            MemoT &memo = recordOf<MemoT>(self);
            // Marked defunct before anything else, so each failing path below leaves the object
            // expired. Only a successful rebuildCore replaces the defunct core by a usable one.
            memo.modifyExt().setDefunct();
            PyObject *raw_type = nullptr;
            PyObject *raw_value = nullptr;
            PyObject *raw_traceback = nullptr;
            // Fetching clears the error, so the calls below run without one pending. It also hands
            // over one reference to each of the three objects, which every path has to give back
            // or release.
            PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
            PyObject *bad_prefix = PyToolkit::getTypeManager().getBadPrefixError();
            // Singletons are refused for the immutable kind when they are constructed, so this
            // recovery is built for mutable objects alone.
            if constexpr (!c_immutable<MemoT>) {
                if (raw_type && bad_prefix && PyErr_GivenExceptionMatches(raw_type, bad_prefix)) {
                    // The fetched value need not be an exception instance yet. Normalising makes
                    // it one, which prefixUUIDOf needs in order to read its args.
                    PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
                    const shared_py_object type(raw_type), value(raw_value), traceback(raw_traceback);
                    // A shared copy, because rebuildCore destroys the core that leads to the class
                    // while the build function still calls it.
                    const std::shared_ptr<Class> cls = memo.ext().getClassPtr();
                    const std::optional<std::uint64_t> uuid = prefixUUIDOf(value.get());
                    // All three must hold: the error names a prefix, the class is a singleton, and
                    // that prefix already stores one. In any other case the error goes back to the
                    // caller as it was raised.
                    if (uuid && cls->isSingleton() && cls->isExistingSingleton(*uuid)) {
                        bool loaded = false;
                        try {
                            // A store exception leaves loaded false and ends in the RuntimeError
                            // below, just like a build that returns false.
                            loaded = rebuildCore(memo, [&](void *memory) {
                                return cls->template unloadSingleton<MutableCore>(memory, *uuid);
                            });
                        } catch (const AbstractException &) {
                        }
                        if (!loaded) {
                            PyErr_SetString(PyExc_RuntimeError, "Unloading singleton failed");
                            return -1;
                        }
                        MutableCore &core = memo.modifyExt();
                        const swine_ptr<Fixture> fixture = core.getFixture();
                        LangCacheView &cache = fixture->getLangCacheView();
                        // If another Python object is cached for the singleton already, that entry
                        // stays and self is not added.
                        if (!core.getType().isNoCache() && !tryUnloadObjectFromCache(cache, core.getAddress(), nullptr)) {
                            cache.add(core.getAddress().m_value, self);
                        }
                        // The fetched error is not restored, and the holders release it on return.
                        // For Python the construction has succeeded, with self now standing for
                        // the stored singleton.
                        return 0;
                    }
                    // PyErr_Restore takes over one reference to each object, while the holders
                    // release theirs on return. The three extra references make up for that;
                    // without them the pending error would point to freed objects.
                    PyErr_Restore(type.get(), value.get(), traceback.get());
                    Py_XINCREF(type.get());
                    Py_XINCREF(value.get());
                    Py_XINCREF(traceback.get());
                    return -1;
                }
            }
            // On this path no holder has taken the raw pointers, so they go back with the
            // references they came with.
            PyErr_Restore(raw_type, raw_value, raw_traceback);
            return -1;
        }

        // The class's own initialiser: of the first base that is no memo type of the kind.
        template <typename MemoT> initproc userInit(PyTypeObject *type)
        {
            // Bases that carry this very slot are walked past, because calling one would lead
            // straight back into tryMemoObject_init without end. That covers memo types further up
            // as well as a user class without an initialiser of its own, which inherits the slot.
            PyTypeObject *base = type->tp_base;
            while (base && base->tp_init == &PyAPI_MemoObject_init<MemoT>) {
                base = base->tp_base;
            }
            return base ? base->tp_init : nullptr;
        }

        // Runs the user's initialiser over the pending core and then stores the object. The order
        // of the tests matters: a stored object is accepted before the dead test, and neither test
        // may come after the user's code, which must not run on such an object.
        template <typename MemoT> int tryMemoObject_init(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            if (ReadOnlyContext::isActive()) {
                PyErr_SetString(PyExc_RuntimeError, "halvek read_only context forbids mutation");
                return -1;
            }
            MemoT &memo = recordOf<MemoT>(self);
            if (!memo.hasExt()) {
                setExpired();
                return -1;
            }
            // Python calls init also when new has returned an existing singleton. Returning here
            // keeps the user's initialiser from running again over stored data.
            if (isStored(memo.ext())) {
                return 0;
            }
            if (memo.ext().isDead()) {
                setExpired();
                return -1;
            }
            // A negative result means that an error is set, which onInitFailed may still turn into
            // success. A type without an initialiser goes on directly.
            if (const initproc init = userInit<MemoT>(Py_TYPE(self)); init && init(self, args, kwargs) < 0) {
                return onInitFailed<MemoT>(self);
            }
            auto &core = memo.modifyExt();
            try {
                if constexpr (c_immutable<MemoT>) {
                    // written now only when something refers to it already
                    const object_model::ObjectInitializer *initializer = core.tryGetInitializer();
                    const auto [tag_refs, object_refs] =
                        initializer ? initializer->getRefCounts() : std::pair<std::uint32_t, std::uint32_t>{};
                    // The user's initialiser may have caused the write already. Otherwise, with
                    // counts of 0 and 0 and no singleton, the object stays pending until something
                    // first needs its record; a single tag added inside the initialiser makes the
                    // tag count 1 and has it written now.
                    if (isStored(core) || (tag_refs == 0 && object_refs == 0 && !core.getType().isSingleton())) {
                        return 0;
                    }
                }
                // The prefix is asked for after the user's initialiser has run, since that code
                // may have moved the pending object with MemoObject_set_prefix.
                FixtureLock lock(core.getFixture());
                // Registered only when a new record was written. After an intern hit self may be
                // an embedded view, which has no core that could be registered.
                if (!writePending<MemoT>(lock, self)) {
                    registerStored(lock, self, memo.modifyExt());
                }
            } catch (...) {
                // If the write failed before the object got a record, it is marked defunct, so
                // that later use reports it as expired. An object that did get its record keeps
                // it. The exception travels on to the slot function.
                if (memo.hasExt() && !isStored(memo.ext())) {
                    memo.modifyExt().setDefunct();
                }
                throw;
            }
            return 0;
        }

        // Decides where a name is read. Names that are not persistent go to the generic lookup;
        // for others the mask of a protected field is consulted, then the stored member, and last
        // the generic lookup. A default on the class therefore shows for a member that was
        // declared but never set.
        template <typename MemoT> PyObject *tryMemoObject_getattro(PyObject *self, PyObject *name)
        {
            const std::string_view text = readAttrName(name);
            // Both readAttrName and liveCore set an error when they fail, so a null core can be
            // answered with null in either case.
            auto *core = text.data() ? liveCore<MemoT>(self) : nullptr;
            if (!core) {
                return nullptr;
            }
            // isPersistentAttrName is given a plain pointer without a length. That works because
            // both sources used by readAttrName end the text with a zero byte.
            if (!isPersistentAttrName(text.data())) {
                return PyObject_GenericGetAttr(self, name);
            }
            refreshStored(*core);
            // the class's record is read only while its prefix is open
            core->requireFixture();
            // a name without slots has no stored value to protect: methods, __dict__, defaults
            if (const Class &cls = core->getType(); cls.isProtectFields()) {
                if (const Class::MemberLoc location = core->findField(text); !location.first.isNull()) {
                    shared_py_object shown = checkProtectedFieldReadAccess(cls, *core->getFixture(), location, text);
                    // Either outcome ends the read: shown holds the placeholder, or it is empty
                    // and release gives the null that goes with the error. Empty without an error
                    // lets the read continue.
                    if (shown || PyErr_Occurred()) {
                        return shown.release();
                    }
                }
            }
            bool unset = false;
            shared_py_object value = readMember(*core, text, unset);
            if (!value || unset) {
                // methods, class attributes (a default for a declared member), else AttributeError
                return PyObject_GenericGetAttr(self, name);
            }
            return value.release();
        }

        // Whether the account may set (a value) or delete (none) the member; false with the error set.
        template <typename CoreT> bool mayWrite(CoreT &core, const char *name, PyObject *value)
        {
            // Throws for a closed prefix, before the class is read; asWrite, which surrounds the
            // call, turns that into a Python error.
            core.requireFixture();
            const Class &cls = core.getType();
            if (!cls.isProtectFields()) {
                return true;
            }
            object_model::FieldMaskOptions mode = object_model::FieldMaskOptions::DELETE;
            if (value) {
                bool unset = false;
                const shared_py_object current = readMember(core, name, unset);
                if (!current && PyErr_Occurred()) {
                    return false;
                }
                // Creating and updating are separate rights. A member that has a value is updated;
                // one that is absent, or declared but never set, is created. A stored None counts
                // as a value, since unset stays false for it.
                mode = current && !unset ? object_model::FieldMaskOptions::UPDATE : object_model::FieldMaskOptions::CREATE;
            }
            return checkProtectedFieldMutateAccess(cls, *core.getFixture(), mode, name);
        }

        // How a listing shows the member: as it is unless its class protects its fields.
        template <typename CoreT> FieldView listedView(CoreT &core, const std::string &name)
        {
            core.requireFixture();
            const Class &cls = core.getType();
            // Classes without protected fields leave here and save the lookup of the member's
            // location.
            if (!cls.isProtectFields()) {
                return FieldView::VALUE;
            }
            return checkProtectedFieldView(cls, *core.getFixture(), core.findField(name), name);
        }

        // Runs a write; what the store throws becomes AttributeError (an error already set stays).
        template <typename F> int asWrite(F &&write) noexcept
        {
            try {
                // The write gives 0 or -1 itself. Nothing it throws may pass this function,
                // because it is noexcept and an escaping exception would end the process.
                return write();
            } catch (const PermissionException &e) {
                // Handled ahead of the other cases, which would report it as an AttributeError.
                // Unlike them it replaces an error that is already set.
                PyErr_SetString(PyExc_PermissionError, e.what());
            } catch (const AbstractException &e) {
                if (!PyErr_Occurred()) {
                    setPyErrorFromDesc(PyExc_AttributeError, e);
                }
            } catch (...) {
                if (!PyErr_Occurred()) {
                    PyErr_SetString(PyExc_AttributeError, "Unknown exception");
                }
            }
            return -1;
        }

        // The value's TypeId; none with AttributeError "Unsupported attribute type".
        std::optional<bindings::TypeId> valueTypeOf(PyObject *value)
        {
            // The core is given this id together with the value, so it has to be found before set
            // or setPreInit is called.
            const auto [found, type_id] = PyToolkit::getTypeManager().tryGetTypeId(value);
            if (!found) {
                PyErr_SetString(PyExc_AttributeError, "Unsupported attribute type");
                return std::nullopt;
            }
            return type_id;
        }

        // The UTF-8 text of the name of an attribute written; null with the error set.
        const char *writtenName(PyObject *name)
        {
            const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
            // A str that cannot be encoded, such as one with a lone surrogate, already has its own
            // error, which is kept. Only a name that is not a str gets the TypeError. The text
            // returned is cached in the str object and lives as long as that object does.
            if (!text && !PyErr_Occurred()) {
                PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name)->tp_name);
            }
            return text;
        }

        // Sets the member, or deletes it when value is null, as Python's attribute slots define
        // it. Rights are checked first, then a pending value is written, and last the target is
        // changed under its own lock.
        int trySetMutable(PyObject *self, PyObject *name, PyObject *value)
        {
            const char *text = writtenName(name);
            if (!text) {
                return -1;
            }
            // These names are ordinary Python attributes and touch no record, so they are passed
            // on before the read-only context is looked at and may still be set inside one.
            if (!isPersistentAttrName(text)) {
                return PyObject_GenericSetAttr(self, name, value);
            }
            if (ReadOnlyContext::isActive()) {
                PyErr_SetString(PyExc_RuntimeError, "halvek read_only context forbids mutation");
                return -1;
            }
            MutableCore *core = liveCore<MemoRecord>(self);
            if (!core) {
                return -1;
            }
            return asWrite([&] {
                // Asked before a pending value is written, so a refused assignment does not store
                // the value on the way.
                if (!mayWrite(*core, text, value)) {
                    return -1;
                }
                // Stays empty for a deletion; the branches below read it only when there is a
                // value.
                std::optional<bindings::TypeId> type_id;
                if (value) {
                    if (PyToolkit::isMemoObject(value) && !PyToolkit::isMaterialized(value)) {
                        // a reference names a record: the object referred to is written first
                        FixtureLock value_lock(PyToolkit::getMemoFixture(value));
                        writePending<MemoRecord>(value_lock, value);
                    }
                    if (!(type_id = valueTypeOf(value))) {
                        return -1;
                    }
                }
                FixtureLock lock(core->getFixture());
                // A stored object is marked as being modified and then changed in its record. A
                // pending one gathers the member in its pre-init state, which writePending stores
                // later, so there is no record to mark.
                if (isStored(*core)) {
                    core->beginModify(self);
                    if (value) {
                        core->set(lock, text, *type_id, value);
                    } else {
                        core->remove(lock, text);
                    }
                } else if (value) {
                    core->setPreInit(text, *type_id, value);
                } else {
                    core->removePreInit(text);
                }
                return 0;
            });
        }

        // The immutable kind takes members only while it is pending, hence no beginModify and no
        // branch for a record. Names are not sorted here as in trySetMutable: each one that passes
        // the checks goes to the core.
        int trySetImmutable(PyObject *self, PyObject *name, PyObject *value)
        {
            const char *text = writtenName(name);
            if (!text) {
                return -1;
            }
            ImmutableCore *core = liveCore<MemoImmutableRecord>(self);
            if (!core) {
                return -1;
            }
            // Tested before the rights, so a stored object gives the same AttributeError whatever
            // the account may do.
            if (isStored(*core)) {
                PyErr_SetString(PyExc_AttributeError, "Cannot modify an immutable memo object");
                return -1;
            }
            return asWrite([&] {
                if (!mayWrite(*core, text, value)) {
                    return -1;
                }
                std::optional<bindings::TypeId> type_id;
                if (value && !(type_id = valueTypeOf(value))) {
                    return -1;
                }
                FixtureLock lock(core->getFixture());
                if (value) {
                    core->setPreInit(text, *type_id, value);
                } else {
                    core->removePreInit(text);
                }
                return 0;
            });
        }

        // For a type named app.Task the text is "<Task instance uuid=...>" once stored and "<Task
        // instance (uninitialized)>" while pending.
        template <typename MemoT> shared_py_object tryMemoObject_str(PyObject *self)
        {
            // a deleted object's handle names no record any more: it reads expired, as for reads
            const auto *core = liveCore<MemoT>(self);
            if (!core) {
                return {};
            }
            std::string text = std::string("<") + shortTypeName(Py_TYPE(self)) + " instance";
            // tryGetUUID writes a pending object in order to have an id for it. Only a stored
            // object is asked, so printing an object does not store it.
            if (isStored(*core)) {
                shared_py_object uuid = tryGetUUID(self);
                if (!uuid) {
                    return uuid;
                }
                text += std::string(" uuid=") + PyUnicode_AsUTF8(uuid.get());
            } else {
                text += " (uninitialized)";
            }
            text += ">";
            return shared_py_object(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        }

        // The user's own comparison, when the class has one: its result, or null (no error) to
        // go on with the store's.
        shared_py_object userCompare(PyObject *self, PyObject *other, int op)
        {
            // Indexed by op, so the order has to follow Python's constants from Py_LT, 0, to
            // Py_GE, 5. Py_EQ is 2 and picks "__eq__".
            static constexpr const char *names[] = {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"};
            PyTypeObject *base = Py_TYPE(self)->tp_base;
            // The user's class is the direct base of the memo type. If its slot is the one of
            // object, of type or of a memo type, it has no comparison of its own, and calling a
            // memo slot from here would come back without end. The range test on op also guards
            // the index into names.
            if (!base || op < Py_LT || op > Py_GE || base->tp_richcompare == PyBaseObject_Type.tp_richcompare ||
                base->tp_richcompare == PyType_Type.tp_richcompare ||
                base->tp_richcompare == &PyAPI_MemoObject_rq<MemoRecord> ||
                base->tp_richcompare == &PyAPI_MemoObject_rq<MemoImmutableRecord>) {
                return {};
            }
            shared_py_object method(PyObject_GetAttrString(reinterpret_cast<PyObject *>(base), names[op]));
            // A method that cannot be found is no failed comparison, so the lookup error is
            // dropped and the store's rule applies.
            if (!method) {
                PyErr_Clear();
                return {};
            }
            shared_py_object result(PyObject_CallFunctionObjArgs(method.get(), self, other, nullptr));
            // The user's method leaves the decision open, so the store's rule is used instead of
            // handing NotImplemented to Python.
            if (result.get() == Py_NotImplemented) {
                return {};
            }
            if (!result && !PyErr_Occurred()) {
                PyErr_SetString(PyExc_RuntimeError, "Comparison failed");
            }
            return result;
        }

        template <typename MemoT> shared_py_object tryMemoObject_rq(PyObject *self, PyObject *other, int op)
        {
            // A result or an error from the user's comparison settles the matter; empty without an
            // error goes on to the identity rule below.
            if (shared_py_object result = userCompare(self, other, op); result || PyErr_Occurred()) {
                return result;
            }
            // The store defines no order among memo objects. NotImplemented lets Python try the
            // other operand and raise TypeError if that has no answer either.
            if (op != Py_EQ && op != Py_NE) {
                return shared_py_object::fromBorrowed(Py_NotImplemented);
            }
            // one record of one prefix; a pending object is only itself
            bool same = self == other;
            if (!same && PyMemo_Check<MemoT>(other)) {
                MemoT &a = recordOf<MemoT>(self);
                MemoT &b = recordOf<MemoT>(other);
                // The address alone is not enough, as two prefixes may hold different objects at
                // the same address; comparing the memspaces by identity tells them apart. isStored
                // comes before the address is read, because a pending object has none.
                same = a.hasExt() && b.hasExt() && isStored(a.ext()) && isStored(b.ext()) &&
                       a.ext().getAddress() == b.ext().getAddress() &&
                       &a.ext().getHandle().getMemspace() == &b.ext().getHandle().getMemspace();
            }
            // One expression serves both operators. For Py_NE on the same object, same is true and
            // op == Py_EQ is false, so the two differ and the result is False.
            return shared_py_object::fromBorrowed(same == (op == Py_EQ) ? Py_True : Py_False);
        }

        Py_hash_t identityHash(PyObject *self)
        {
            const auto hash = static_cast<Py_hash_t>(reinterpret_cast<std::uintptr_t>(self));
            // Python reads -1 from a hash function as an error, so that value is moved to -2.
            return hash == -1 ? -2 : hash;
        }

        Py_hash_t tryMemoHash(PyObject *self)
        {
            swine_ptr<Fixture> fixture;
            if (PyMemo_Check<MemoImmutableRecord>(self)) {
                MemoImmutableRecord &memo = recordOf<MemoImmutableRecord>(self);
                // A pending immutable object is equal only to itself, and hashing its Python
                // address agrees with that. Once it is stored, getPyHash decides.
                if (!memo.hasExt() || !isStored(memo.ext())) {
                    return identityHash(self);
                }
                // A mutable object without a core leaves fixture null, and getPyHash is called all
                // the same.
                fixture = memo.ext().tryGetFixture();
            } else if (MemoRecord &memo = recordOf<MemoRecord>(self); memo.hasExt()) {
                fixture = memo.ext().tryGetFixture();
            }
            const std::int64_t hash = getPyHash(fixture, self);
            // getPyHash may give -1 as an ordinary hash. With no error pending it becomes -2; with
            // one pending the -1 stays and tells Python of the failure.
            return hash == -1 && !PyErr_Occurred() ? -2 : static_cast<Py_hash_t>(hash);
        }

        // Builds a new dict at each call from the members the object has at that moment, so
        // changing the dict does not change the object.
        template <typename MemoT> shared_py_object tryMemoObject_get_dict(PyObject *self)
        {
            auto *core = liveCore<MemoT>(self);
            if (!core) {
                return {};
            }
            refreshStored(*core);
            shared_py_object dict(PyDict_New());
            if (!dict) {
                return dict;
            }
            for (const std::string &name : core->getMembers()) {
                const FieldView view = listedView(*core, name);
                // An error gives up the whole listing, while a hidden member is just left out of
                // it.
                if (view == FieldView::ERROR) {
                    return {};
                }
                if (view == FieldView::HIDDEN) {
                    continue;
                }
                shared_py_object value = view == FieldView::PLACEHOLDER
                                             ? shared_py_object::fromBorrowed(getMaskingPlaceholder(*core->getFixture()))
                                             : core->tryGet(name);
                // A member for which the core gives no value is skipped. The dict takes its own
                // reference, so the holder may release its one afterwards.
                if (value && PyDict_SetItemString(dict.get(), name.c_str(), value.get()) < 0) {
                    return {};
                }
            }
            return dict;
        }

        // Calls the __dir__ of object directly, since self's own is this slot and would recurse.
        // The name "__dict__" is then taken out of the list.
        shared_py_object tryMemoObject_dir(PyObject *self)
        {
            shared_py_object names(
                PyObject_CallMethod(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__dir__", "O", self));
            // A failed call, or a result that is not a list, is returned unchanged, because the
            // macros below work on lists alone.
            if (!names || !PyList_Check(names.get())) {
                return names;
            }
            for (Py_ssize_t i = PyList_GET_SIZE(names.get()); i-- > 0;) {
                PyObject *item = PyList_GET_ITEM(names.get(), i);
                if (PyUnicode_Check(item) && PyUnicode_CompareWithASCIIString(item, "__dict__") == 0) {
                    if (PySequence_DelItem(names.get(), i) < 0) {
                        return {};
                    }
                    // The index is no longer right after the deletion, so the loop stops at the
                    // first match.
                    break;
                }
            }
            return names;
        }

        // The runs of the type's migrations over a loaded singleton: false with the error of the
        // first that failed.
        bool runMigrations(PyTypeObject *type, PyObject *object)
        {
            const MemoTypeDecoration &decoration = MemoTypeDecoration::get(type);
            if (!decoration.hasMigrations()) {
                return true;
            }
            const std::set<std::string> members = coreOf<MemoRecord>(object).getMembers();
            const std::unordered_set<std::string> fields(members.begin(), members.end());
            std::unordered_set<const Migration *> done;
            bool failed = false;
            decoration.forAllMigrations(fields, [&](const Migration &migration) {
                // The walk may offer the same migration more than once. The set remembers
                // migrations by address, so a second offer is answered with true and not run
                // again.
                if (!done.insert(&migration).second) {
                    return true;
                }
                const shared_py_object result(migration.exec(object));
                // failed is overwritten by each run and not accumulated. It keeps the outcome
                // because the false returned for a failure is what tells the walk to end.
                failed = !result;
                return !failed;
            });
            return !failed;
        }

        // The Python type of a schema type: collections as their native types; None for none.
        shared_py_object schemaType(object_model::SchemaTypeId schema_type)
        {
            const bindings::TypeId id = bindings::asNative(object_model::getTypeId(schema_type));
            shared_py_object found(PyToolkit::getTypeManager().tryGetTypeObject(id));
            return found ? found : shared_py_object::fromBorrowed(Py_None);
        }

        // Python errors inside a callback of the core, as an exception that ends its walk.
        struct PythonErrorSet
        {
        };
    }

    // The returned view points into the str object and is valid only as long as name is. Failure
    // is told by null data, not by a length of 0, since an empty name has a length of 0 too.
    std::string_view readAttrName(PyObject *name)
    {
        if (PyUnicode_Check(name) && PyUnicode_IS_COMPACT_ASCII(name)) {
            // the text inside the str object, where PyUnicode_AsUTF8AndSize finds it too
            return {static_cast<const char *>(PyUnicode_DATA(name)),
                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(name))};
        }
        Py_ssize_t size = 0;
        const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
        if (!text) {
            // The encoding error is replaced, so a name with a lone surrogate gives the same
            // AttributeError as a name that is not a str.
            PyErr_Clear();
            PyErr_SetString(PyExc_AttributeError, "Invalid attribute name");
            return {};
        }
        return {text, static_cast<std::size_t>(size)};
    }

    const char *shortTypeName(PyTypeObject *type)
    {
        // "pkg.mod.Task" gives "Task", and a name without a dot is returned whole. The result
        // points into tp_name and must not outlive the type.
        const char *dot = std::strrchr(type->tp_name, '.');
        return dot ? dot + 1 : type->tp_name;
    }

    // Both may create the type's class in the prefix: mutating calls.
    template <typename MemoT> PyObject *PyAPI_MemoObject_new(PyTypeObject *type, PyObject *, PyObject *)
    {
        return runSafe([type] {
            // The mutation scope asks for the owner relation before the API lock is held, so it
            // has to stay outside runLocked. runSafe in turn encloses both.
            const AtomicMutationApiScope scope;
            return runLocked([type] { return tryMemoObject_new<MemoT>(type); });
        });
    }

    PyObject *PyAPI_MemoObject_new_singleton(PyTypeObject *type, PyObject *args, PyObject *kwargs)
    {
        return runSafe([&] {
            const AtomicMutationApiScope scope;
            return runLocked([&] { return tryMemoObject_new_singleton(type, args, kwargs); });
        });
    }

    template <typename MemoT> void PyAPI_MemoObject_del(PyObject *self)
    {
        // Once the interpreter is going down neither the lock nor the core is touched, and the
        // object's memory is left as it is.
        if (!PyToolkit::isValid()) {
            return;
        }
        const PyToolkit::SafeRLock lock = PyToolkit::lockPyApi();
        // an object may go while an error is pending (its failed initialiser's): the core's
        // clean-up must not clear it
        PyObject *error_type = nullptr;
        PyObject *error_value = nullptr;
        PyObject *error_traceback = nullptr;
        PyErr_Fetch(&error_type, &error_value, &error_traceback);
        // Kept in a local variable because self is gone after tp_free, while its type still has to
        // be released.
        PyTypeObject *type = Py_TYPE(self);
        // Taken out of the collector's list first, so a collection started by the clean-up does
        // not come across a half-destroyed object.
        PyObject_GC_UnTrack(self);
        MemoT &memo = *reinterpret_cast<MemoT *>(self);
        // Ends the core inside the record's memory; the memory itself goes back with tp_free
        // below, so this order must stay.
        memo.destroy();
        Py_CLEAR(memo.m_dict);
        type->tp_free(self);
        PyErr_Restore(error_type, error_value, error_traceback);
        // the instance of a heap type holds a reference to it
        Py_DECREF(type);
    }

    template <typename MemoT> int PyAPI_MemoObject_init(PyObject *self, PyObject *args, PyObject *kwargs)
    {
        // An int slot reports failure by -1 and not by null, hence the template argument here and
        // at runLocked.
        return runSafe<-1>([&] {
            const AtomicMutationApiScope scope;
            return runLocked<-1>([&] { return tryMemoObject_init<MemoT>(self, args, kwargs); });
        });
    }

    template <typename MemoT> PyObject *PyAPI_MemoObject_getattro(PyObject *self, PyObject *name)
    {
        // A read opens no mutation scope and runs under the API lock alone.
        return runLocked([&] { return tryMemoObject_getattro<MemoT>(self, name); });
    }

    template <typename MemoT> int PyAPI_MemoObject_setattro(PyObject *self, PyObject *name, PyObject *value)
    {
        // No mutation scope for the immutable kind: trySetImmutable changes pending objects and
        // refuses stored ones, so no record is modified.
        if constexpr (c_immutable<MemoT>) {
            return runLocked<-1>([&] { return trySetImmutable(self, name, value); });
        } else {
            return runSafe<-1>([&] {
                const AtomicMutationApiScope scope;
                return runLocked<-1>([&] { return trySetMutable(self, name, value); });
            });
        }
    }

    template <typename MemoT> PyObject *PyAPI_MemoObject_dir(PyObject *self, PyObject *)
    {
        return runLocked([self] { return tryMemoObject_dir(self); });
    }

    template <typename MemoT> PyObject *PyAPI_MemoObject_get_dict(PyObject *self, void *)
    {
        return runLocked([self] { return tryMemoObject_get_dict<MemoT>(self); });
    }

    template <typename MemoT> PyObject *PyAPI_MemoObject_rq(PyObject *self, PyObject *other, int op)
    {
        return runLocked([&] { return tryMemoObject_rq<MemoT>(self, other, op); });
    }

    template <typename MemoT> PyObject *PyAPI_MemoObject_str(PyObject *self)
    {
        // the user's class shares the slot: its plain instances keep the default text
        if (!PyMemo_Check<MemoT>(self)) {
            return PyBaseObject_Type.tp_str(self);
        }
        return runLocked([self] { return tryMemoObject_str<MemoT>(self); });
    }

    Py_hash_t PyAPI_MemoHash(PyObject *self)
    {
        return runLocked<-1>([self] { return tryMemoHash(self); });
    }

    template <typename MemoT> int MemoObject_traverse(PyObject *, visitproc, void *) { return 0; }

    // Goes with the traverse function above: as that reports no references to the collector, there
    // are none to break here.
    template <typename MemoT> int MemoObject_clear(PyObject *) { return 0; }

    namespace
    {
        // PyType_Slot stores functions as void pointers, which needs this cast. Taking F as a
        // function pointer keeps data pointers such as the method table out.
        template <typename F> void *slot(F *function) noexcept { return reinterpret_cast<void *>(function); }

        // One set of tables per record kind. They are static because Python types keep pointing at
        // the method and getset arrays instead of copying them, so the arrays must outlive the
        // types.
        template <typename MemoT> struct SlotTable
        {
            static inline PyMethodDef methods[] = {
                {"__dir__", reinterpret_cast<PyCFunction>(&PyAPI_MemoObject_dir<MemoT>), METH_NOARGS, nullptr},
                {nullptr, nullptr, 0, nullptr},
            };
            static inline PyGetSetDef getset[] = {
                {"__dict__", &PyAPI_MemoObject_get_dict<MemoT>, nullptr, nullptr, nullptr},
                {nullptr, nullptr, nullptr, nullptr, nullptr},
            };
            static inline const PyType_Slot slots[] = {
                {Py_tp_new, slot(&PyAPI_MemoObject_new<MemoT>)},
                {Py_tp_dealloc, slot(&PyAPI_MemoObject_del<MemoT>)},
                {Py_tp_init, slot(&PyAPI_MemoObject_init<MemoT>)},
                {Py_tp_getattro, slot(&PyAPI_MemoObject_getattro<MemoT>)},
                {Py_tp_setattro, slot(&PyAPI_MemoObject_setattro<MemoT>)},
                {Py_tp_methods, methods},
                {Py_tp_getset, getset},
                {Py_tp_richcompare, slot(&PyAPI_MemoObject_rq<MemoT>)},
                {Py_tp_hash, slot(&PyAPI_MemoHash)},
                {Py_tp_traverse, slot(&MemoObject_traverse<MemoT>)},
                {Py_tp_clear, slot(&MemoObject_clear<MemoT>)},
                {0, nullptr},
            };
        };
    }

    template <typename MemoT> const PyType_Slot *getCommonSlots() noexcept { return SlotTable<MemoT>::slots; }

    // Allocates the record without a core. The caller has to give it one with makeNew or makeBy
    // before the object is handed out, and has to check for null, which comes with the allocator's
    // error.
    PyObject *MemoObjectStub_new(PyTypeObject *type) { return type->tp_alloc(type, 0); }

    namespace
    {
        // Calls f with the core object of a memo object of either kind that has one.
        template <typename F> void withCore(PyObject *object, F &&f) noexcept
        {
            // Objects of other types and records without a core are passed over silently, so the
            // counting functions below accept any object. f is called with either core type and
            // therefore has to be generic.
            if (PyMemo_Check<MemoRecord>(object)) {
                MemoRecord &memo = *reinterpret_cast<MemoRecord *>(object);
                if (memo.hasExt()) {
                    f(memo.modifyExt());
                }
            } else if (PyMemo_Check<MemoImmutableRecord>(object)) {
                MemoImmutableRecord &memo = *reinterpret_cast<MemoImmutableRecord *>(object);
                if (memo.hasExt()) {
                    f(memo.modifyExt());
                }
            }
        }
    }

    // Counts a holder on the store's side, apart from Python's reference count. Each call needs a
    // matching decExtRef; rebuildCore carries the count over, so a pair stays balanced when the
    // core is replaced in between.
    void incExtRef(PyObject *object) noexcept
    {
        withCore(object, [](auto &core) { core.addExtRef(); });
    }

    void decExtRef(PyObject *object) noexcept
    {
        withCore(object, [](auto &core) { core.removeExtRef(); });
    }

    PyToolkit::MemoObject &PyToolkit::extractMutableObject(PyObject *object) { return coreOf<MemoRecord>(object); }

    PyToolkit::MemoImmutableObject &PyToolkit::extractImmutableObject(PyObject *object)
    {
        return coreOf<MemoImmutableRecord>(object);
    }

    std::uint32_t getExtRefcount(PyObject *object, std::uint32_t default_count) noexcept
    {
        // The default stands for an object without a core, so the caller can choose a value that
        // it can tell from a real count of 0.
        std::uint32_t count = default_count;
        withCore(object, [&](auto &core) { count = core.getExtRefs(); });
        return count;
    }


    swine_ptr<Fixture> tryGetFixture(const std::string &name, std::uint64_t uuid, AccessType access)
    {
        Workspace &open = workspace();
        // An empty name selects the prefix by its UUID; with a name the UUID is ignored.
        if (name.empty()) {
            return open.getFixture(uuid, access);
        }
        const PrefixName prefix(name.c_str());
        // A read of a named prefix that does not exist gives null instead of asking the workspace
        // for it. With READ_WRITE the test is skipped, so the workspace gets the request even for
        // a name it does not know.
        if (access != AccessType::READ_WRITE && !open.hasFixture(prefix)) {
            return {};
        }
        return open.getFixture(prefix, access);
    }

    shared_py_object tryMemoObject_open_singleton(PyTypeObject *type, const swine_ptr<Fixture> &fixture)
    {
        // Looks the class up without creating it, so asking for a singleton changes nothing.
        // Without a class or a stored singleton the result is empty and no error is set, which
        // tells the constructor to go on.
        const std::shared_ptr<Class> cls = classFactoryOf(*fixture).tryGetExistingType(type);
        if (!cls || !cls->isExistingSingleton()) {
            return {};
        }
        const Address address = cls->getSingletonAddress();
        // Gives the Python object already standing for the singleton, so repeated constructor
        // calls share one object. It also skips the migrations, which are run when the record is
        // loaded below.
        if (shared_py_object cached = tryUnloadObjectFromCache(fixture->getLangCacheView(), address, nullptr)) {
            return cached;
        }
        object_model::registerCollectableTypes();
        if (!PyMemoType_Check<MemoRecord>(type)) {
            THROWF(InputException) << "Invalid object type: " << type->tp_name << " (Memo expected)";
        }
        shared_py_object object(MemoObjectStub_new(type));
        if (!object) {
            return object;
        }
        MemoRecord &memo = recordOf<MemoRecord>(object.get());
        if (!memo.makeBy([&](void *memory) { return cls->unloadSingleton<MutableCore>(memory); })) {
            return {};
        }
        // Run before the object is put into the cache. If a migration fails, the object is
        // released and a later open loads the record and tries again, instead of finding a
        // half-migrated object.
        if (!runMigrations(type, object.get())) {
            return {};
        }
        if (!cls->isNoCache()) {
            fixture->getLangCacheView().add(address.m_value, object.get());
        }
        return object;
    }

    // Deletes the stored object. Everything needed afterwards, the prefix, the address and the
    // cache flag, is taken first, while the handle still names the record.
    void MemoObject_drop(PyObject *self)
    {
        MutableCore &core = coreOf<MemoRecord>(self);
        if (core.isDead() || !isStored(core)) {
            // a pending object (inside its own initialiser) is not deleted
            return;
        }
        const swine_ptr<Fixture> fixture = core.getFixture();
        FixtureLock lock(fixture);
        const Address address = core.getAddress();
        const bool cached = !core.getHandle().getAccessMode()[AccessOptions::no_cache];
        // A singleton goes through unSingleton and is not subject to the reference check of the
        // other branch.
        if (core.isSingleton()) {
            core.beginModify(self);
            core.unSingleton(lock);
        } else {
            // tags still queued count as references too
            if (fixture->getResourceManager().select<object_model::TagIndex>().isPendingUpdate(
                    core.getUniqueAddress())) {
                fixture->flush();
            }
            if (core.hasRefs()) {
                THROWF(InputException) << "Cannot delete a memo object with references";
            }
            // Marked only after the reference check, so a refused deletion leaves the object
            // unmodified.
            core.beginModify(self);
            core.dropInstance(lock);
        }
        if (cached) {
            // Without this a lookup of the address, which may be given to a new record, would find
            // the deleted object's Python instance.
            fixture->getLangCacheView().erase(address.m_value);
        }
    }

    // Moves the object to the named prefix and returns the name. A null name changes nothing and
    // gives None. The prefix is opened for writing and locked before the core is asked to move,
    // and a refusal by setFixture comes back as an empty result.
    template <typename MemoT> shared_py_object MemoObject_set_prefix(PyObject *self, const char *name)
    {
        if (!name) {
            return shared_py_object::fromBorrowed(Py_None);
        }
        auto &core = coreOf<MemoT>(self);
        const swine_ptr<Fixture> fixture = workspace().getFixture(PrefixName(name), AccessType::READ_WRITE);
        const FixtureLock lock(fixture);
        if (!core.setFixture(fixture)) {
            return {};
        }
        return shared_py_object(PyUnicode_FromString(name));
    }

    // Reads a member as an instance of the given type. The type argument is cast without a check,
    // so the caller must pass a type object. When the core has no such value, the generic lookup
    // takes over with its defaults and its AttributeError.
    template <typename MemoT> shared_py_object tryGetAttrAs(PyObject *self, PyObject *name, PyObject *type)
    {
        // an embedded object's view holds no core of its own: its members read as its attributes
        if (PyToolkit::isEmbeddedMemoObject(self)) {
            return shared_py_object(PyObject_GetAttr(self, name));
        }
        const std::string_view text = readAttrName(name);
        // As in tryMemoObject_getattro, a null core means that an error is already set, be it for
        // the name or for an expired object.
        auto *core = text.data() ? liveCore<MemoT>(self) : nullptr;
        if (!core) {
            return {};
        }
        refreshStored(*core);
        if (shared_py_object value = core->tryGetAs(core->findField(text), reinterpret_cast<PyTypeObject *>(type))) {
            return value;
        }
        return shared_py_object(PyObject_GenericGetAttr(self, name));
    }

    // Returns a dict of three parts: "pos_vt" is a list of storage class names in the order of the
    // layout, while "index_vt" and "kv_index" map a field's index to such a name.
    template <typename MemoT> shared_py_object MemoObject_GetFieldLayout(PyObject *self)
    {
        const object_model::FieldLayout layout = coreOf<MemoT>(self).getFieldLayout();
        const auto nameOf = [](StorageClass storage_class) {
            // The name is whatever the storage class prints to a stream, so the text of this
            // result follows that operator.
            std::ostringstream text;
            text << storage_class;
            return shared_py_object(PyUnicode_FromString(text.str().c_str()));
        };
        const auto fill = [&](PyObject *dict, const std::vector<object_model::FieldLayout::Entry> &entries) {
            for (const auto &[index, storage_class] : entries) {
                const shared_py_object key(PyLong_FromUnsignedLong(index));
                const shared_py_object value = nameOf(storage_class);
                // The dict takes its own references to key and value, so the holders release
                // theirs at the end of each round. False leaves a Python error set for the caller.
                if (!key || !value || PyDict_SetItem(dict, key.get(), value.get()) < 0) {
                    return false;
                }
            }
            return true;
        };
        shared_py_object pos_vt(PyList_New(0));
        shared_py_object index_vt(PyDict_New());
        shared_py_object kv_index(PyDict_New());
        shared_py_object result(PyDict_New());
        if (!pos_vt || !index_vt || !kv_index || !result) {
            return {};
        }
        for (const StorageClass storage_class : layout.m_pos_vt) {
            const shared_py_object name = nameOf(storage_class);
            if (!name || PyList_Append(pos_vt.get(), name.get()) < 0) {
                return {};
            }
        }
        if (!fill(index_vt.get(), layout.m_index_vt) || !fill(kv_index.get(), layout.m_kv_index) ||
            PyDict_SetItemString(result.get(), "pos_vt", pos_vt.get()) < 0 ||
            PyDict_SetItemString(result.get(), "index_vt", index_vt.get()) < 0 ||
            PyDict_SetItemString(result.get(), "kv_index", kv_index.get()) < 0) {
            return {};
        }
        return result;
    }

    template <typename MemoT> shared_py_object MemoObject_DescribeObject(PyObject *self)
    {
        // the id first: it writes a pending object, whose layout is then the record's
        shared_py_object uuid = tryGetUUID(self);
        if (!uuid) {
            return uuid;
        }
        shared_py_object layout = MemoObject_GetFieldLayout<MemoT>(self);
        auto &core = coreOf<MemoT>(self);
        const Class &cls = core.getType();
        const shared_py_object type(PyUnicode_FromString(cls.getName().c_str()));
        const shared_py_object size_of(PyLong_FromUnsignedLong(core.getHandle().getSpanSize()));
        const shared_py_object range(PyLong_FromUnsignedLong(cls.getFieldOffsetRange()));
        shared_py_object result(PyDict_New());
        // The holders above are filled without a check and tested together here, before any of
        // them is used. The two bool constants are passed without an extra reference, as the dict
        // takes its own.
        if (!layout || !type || !size_of || !range || !result ||
            PyDict_SetItemString(result.get(), "field_layout", layout.get()) < 0 ||
            PyDict_SetItemString(result.get(), "uuid", uuid.get()) < 0 ||
            PyDict_SetItemString(result.get(), "type", type.get()) < 0 ||
            PyDict_SetItemString(result.get(), "size_of", size_of.get()) < 0 ||
            PyDict_SetItemString(result.get(), "protected_fields", cls.isProtectFields() ? Py_True : Py_False) < 0 ||
            PyDict_SetItemString(result.get(), "field_offset_range", range.get()) < 0) {
            return {};
        }
        return result;
    }

    // Turns the object into a dict of loaded values. A load method on the object has precedence
    // unless skip_load_method is set; otherwise the members are loaded one by one, and tryLoad
    // descends into each value.
    template <typename MemoT>
    shared_py_object tryLoadMemo(PyObject *self, PyObject *kwargs, PyObject *exclude, LoadPath &path,
                                 bool skip_load_method)
    {
        shared_py_object loaded;
        // True means that the method has settled the load, even if loaded is empty because it
        // failed, so the result is returned without a further test.
        if (!skip_load_method && tryLoadMethod(self, kwargs, exclude, path, loaded)) {
            return loaded;
        }
        auto *core = liveCore<MemoT>(self);
        if (!core) {
            return {};
        }
        refreshStored(*core);
        shared_py_object members(PyDict_New());
        if (!members) {
            return members;
        }
        for (const std::string &member : core->getMembers()) {
            const shared_py_object name(
                PyUnicode_FromStringAndSize(member.data(), static_cast<Py_ssize_t>(member.size())));
            if (!name) {
                return {};
            }
            bool error = false;
            // The function answers true for an error as well as for an excluded name, hence the
            // test of error inside this branch.
            if (shouldSkipLoadMember(exclude, name.get(), error)) {
                if (error) {
                    return {};
                }
                continue;
            }
            // a member the account may not read is left out; a placeholder comes from the read
            if (const FieldView view = listedView(*core, member); view == FieldView::ERROR) {
                return {};
            } else if (view == FieldView::HIDDEN) {
                continue;
            }
            // Read through Python and not from the core, so the rules of tryMemoObject_getattro
            // apply here too: the placeholder of a masked field and the class default of an unset
            // member.
            const shared_py_object value(PyObject_GetAttr(self, name.get()));
            // The exclusion does not go down: a name left out here is still shown in a nested
            // object. The path does go along, and the final false lets nested objects use their
            // own load methods. A failed read passes its null on to the test below.
            const shared_py_object loaded = value ? tryLoad(value.get(), kwargs, nullptr, path, false) : value;
            if (!loaded || PyDict_SetItem(members.get(), name.get(), loaded.get()) < 0) {
                return {};
            }
        }
        return members;
    }

    shared_py_object tryCompareMemo(PyObject *self, PyObject *other)
    {
        // a stored object's record is read only while its prefix is open
        const auto opened = [](PyObject *object) -> MutableCore & {
            MutableCore &core = coreOf<MemoRecord>(object);
            if (isStored(core)) {
                core.requireFixture();
            }
            return core;
        };
        // Compares content and not identity. The same object is equal without its prefix being
        // opened; otherwise both are opened before equalTo reads them. Both arguments have to be
        // mutable memo objects, the kind coreOf is asked for.
        const bool equal = self == other || opened(self).equalTo(opened(other));
        return shared_py_object::fromBorrowed(equal ? Py_True : Py_False);
    }

    // Gives an object that has a record, storing a pending one first. An object that is no memo
    // object comes back unchanged, so callers need not sort their arguments.
    shared_py_object getMaterializedMemoObject(PyObject *object)
    {
        // The pointer parameter only carries the record kind, so that one lambda serves both. The
        // calls below pass null and it is not dereferenced.
        const auto materialized = [&]<typename MemoT>(MemoT *) -> shared_py_object {
            auto *core = liveCore<MemoT>(object);
            if (!core) {
                return {};
            }
            if (isStored(*core)) {
                // its record is read next: only while its prefix is open
                core->requireFixture();
                return shared_py_object::fromBorrowed(object);
            }
            FixtureLock lock(core->getFixture());
            // Only the immutable kind can enter this branch, as writePending gives no address for
            // a mutable object.
            if (const std::optional<UniqueAddress> equal = writePending<MemoT>(lock, object)) {
                if (PyEmbeddedMemo_Check(object)) {
                    // a view onto the equal embedded object now
                    return shared_py_object::fromBorrowed(object);
                }
                // Loaded by address, so the result may be another Python object than the one
                // passed in; the caller has to go on with the result. The access mode comes from
                // the core that adoptEqual has just rebuilt.
                return PyToolkit::unloadAnyObject(lock.getFixture(), equal->getAddress(),
                                                  classFactoryOf(*lock), equal->getInstanceId(),
                                                  recordOf<MemoT>(object).ext().getHandle().getAccessMode());
            }
            auto &stored = recordOf<MemoT>(object).modifyExt();
            stored.beginModify(object);
            // An immutable object whose initialiser left it pending gets its cache entry and type
            // tags here, as tryMemoObject_init returned before that step.
            registerStored(lock, object, stored);
            return shared_py_object::fromBorrowed(object);
        };
        if (PyMemo_Check<MemoRecord>(object)) {
            return materialized(static_cast<MemoRecord *>(nullptr));
        }
        if (PyMemo_Check<MemoImmutableRecord>(object)) {
            return materialized(static_cast<MemoImmutableRecord *>(nullptr));
        }
        return shared_py_object::fromBorrowed(object);
    }

    bool tryPyMemoCheck(PyObject *object)
    {
        // True for memo types as well as for their instances and for embedded views. PyType_Check
        // stands before the cast, since the object may be anything.
        return PyAnyMemo_Check(object) || PyToolkit::isEmbeddedMemoObject(object) ||
               (PyType_Check(object) && PyAnyMemoType_Check(reinterpret_cast<PyTypeObject *>(object)));
    }

    shared_py_object tryGetSchema(PyTypeObject *type)
    {
        if (!PyAnyMemoType_Check(type)) {
            PyErr_SetString(PyExc_TypeError, "Expected a memo type");
            return {};
        }
        MemoTypeDecoration &decoration = MemoTypeDecoration::get(type);
        const swine_ptr<Fixture> fixture =
            workspace().getFixture(decoration.getFixtureUUID(AccessType::READ_WRITE), AccessType::READ_ONLY);
        // The schema describes the stored class in the type's own prefix, which is why the prefix
        // is opened for reading and no instance is needed.
        const std::shared_ptr<Class> cls = classFactoryOf(*fixture).getExistingType(type);
        shared_py_object schema(PyDict_New());
        if (!schema) {
            return schema;
        }
        try {
            // Called once per field reported by the class. Each gets an entry with "primary_type"
            // and with "all_types", a list in the order given; a schema type without a Python type
            // appears as None.
            cls->getSchema([&](const std::string &name, object_model::SchemaTypeId primary,
                               const std::vector<object_model::SchemaTypeId> &all) {
                shared_py_object entry(PyDict_New());
                shared_py_object types(PyList_New(0));
                const shared_py_object primary_type = schemaType(primary);
                if (!entry || !types || PyDict_SetItemString(entry.get(), "primary_type", primary_type.get()) < 0) {
                    throw PythonErrorSet();
                }
                for (const object_model::SchemaTypeId schema_type : all) {
                    if (PyList_Append(types.get(), schemaType(schema_type).get()) < 0) {
                        throw PythonErrorSet();
                    }
                }
                if (PyDict_SetItemString(entry.get(), "all_types", types.get()) < 0 ||
                    PyDict_SetItemString(schema.get(), name.c_str(), entry.get()) < 0) {
                    throw PythonErrorSet();
                }
            });
        } catch (const PythonErrorSet &) {
            // The error set inside the walk is still pending, and the empty result lets it
            // surface.
            return {};
        }
        return schema;
    }

    namespace
    {
        // The object whose core answers for it: an embedded memo object's root.
        PyObject *coreOwner(PyObject *object)
        {
            // Other objects are returned as they are, so this may be applied to any memo object
            // before its core is used.
            return PyEmbeddedMemo_Check(object) ? getEmbeddedMemoRef(object).rootObject() : object;
        }

        // f with the core of a memo object of either kind (an embedded memo object's root's);
        // InputException expected otherwise.
        template <typename F> decltype(auto) onCore(PyObject *object, F &&f, const char *expected = nullptr)
        {
            // An embedded object has no core of its own, so answers and changes, reference counts
            // included, concern the root's record. decltype(auto) needs one return type, so f has
            // to return the same type for both kinds of core.
            object = coreOwner(object);
            if (PyMemo_Check<MemoRecord>(object) && recordOf<MemoRecord>(object).hasExt()) {
                return f(recordOf<MemoRecord>(object).modifyExt());
            }
            if (!PyMemo_Check<MemoImmutableRecord>(object) || !recordOf<MemoImmutableRecord>(object).hasExt()) {
                THROWF(InputException) << (expected ? expected : "Expected a memo object");
            }
            return f(recordOf<MemoImmutableRecord>(object).modifyExt());
        }
    }

    // Fills the table through which the toolkit works on memo objects. Most entries go through
    // onCore and throw InputException for an object without a core; the type and immutable-object
    // entries answer null instead, so they can be used as tests.
    ObjectHooks memoObjectHooks() noexcept
    {
        ObjectHooks hooks;
        hooks.m_has_instance = [](PyObject *o) { return onCore(o, [](auto &core) { return isStored(core); }); };
        hooks.m_unique_address = [](PyObject *o) {
            // An embedded object has an address of its own inside the root's record, while onCore
            // would give the address of the root.
            if (PyEmbeddedMemo_Check(o)) {
                return getEmbeddedMemoUniqueAddress(o);
            }
            return onCore(o, [](auto &core) { return core.getUniqueAddress(); });
        };
        hooks.m_fixture_uuid = [](PyObject *o) {
            return onCore(o, [](auto &core) { return core.getFixture()->getUUID(); });
        };
        hooks.m_is_dead = [](PyObject *o) { return onCore(o, [](auto &core) { return core.isDead(); }); };
        hooks.m_is_dropped = [](PyObject *o) { return onCore(o, [](auto &core) { return core.isDropped(); }); };
        hooks.m_has_any_refs = [](PyObject *o) { return onCore(o, [](auto &core) { return core.hasAnyRefs(); }); };
        hooks.m_inc_ref = [](bool tag, PyObject *o) {
            onCore(
                o,
                [&](auto &core) {
                    // A pending object has no record to mark. Its counts are kept by the
                    // initialiser state, where tryMemoObject_init looks to decide whether an
                    // immutable object must be written.
                    if (isStored(core)) {
                        core.beginModify(coreOwner(o));
                    }
                    core.incRef(tag);
                },
                "Invalid memo object type for incRefMemo");
        };
        hooks.m_dec_ref = [](bool tag, PyObject *o) {
            return onCore(
                o,
                [&](auto &core) {
                    core.beginModify(coreOwner(o));
                    core.decRef(tag);
                    // True tells the caller that no reference is left. With two references held,
                    // the first call gives false and the second true.
                    return !core.hasRefs();
                },
                "Invalid memo object type for decRefMemo");
        };
        hooks.m_memo_type = [](PyObject *o) -> Class * {
            // The embedded object's own class is given here, not the class of its root.
            if (PyEmbeddedMemo_Check(o)) {
                return &getEmbeddedMemoRef(o).type();
            }
            if (!PyAnyMemo_Check(o)) {
                return nullptr;
            }
            return onCore(o, [](auto &core) { return &core.getType(); });
        };
        hooks.m_immutable_object = [](PyObject *o) -> object_model::ObjectAnyImpl * {
            if (!PyMemo_Check<MemoImmutableRecord>(o) || !recordOf<MemoImmutableRecord>(o).hasExt()) {
                return nullptr;
            }
            return &object_model::ObjectAnyImpl::of(recordOf<MemoImmutableRecord>(o).modifyExt());
        };
        hooks.m_fixture = [](PyObject *o) { return onCore(o, [](auto &core) { return core.tryGetFixture(); }); };
        hooks.m_is_embedded = &PyEmbeddedMemo_Check;
        hooks.m_has_tag_refs = [](PyObject *o) { return onCore(o, [](auto &core) { return core.hasTagRefs(); }); };
        hooks.m_enum_value = &enumValueOf;
        hooks.m_enum_value_repr = &enumValueReprOf;
        hooks.m_field_def = &PyFieldDef_field;
        hooks.m_class = &PyClassObject_class;
        hooks.m_object_iterable = &tryGetObjectIterable;
        hooks.m_tag = tagDefOf;
        hooks.m_tag_set = tagSetOf;
        hooks.m_composite_tag = compositeTagDefOf;
        // the store writes an immutable object it is storing a reference to and caches it: the
        // object's type tags are added here (a mutable one gets them when its initialiser ends)
        hooks.m_post_init = [](FixtureLock &lock, PyObject *o) {
            if (PyMemo_Check<MemoRecord>(o)) {
                return writePending<MemoRecord>(lock, o);
            }
            const std::optional<UniqueAddress> equal = writePending<MemoImmutableRecord>(lock, o);
            // After an intern hit there is nothing to tag: the equal record existed before, and
            // the object may by now be a view without a core to read.
            if (!equal) {
                addTypeTags(lock, o, recordOf<MemoImmutableRecord>(o).modifyExt());
            }
            return equal;
        };
        return hooks;
    }

    // Other files take the addresses of these; the table brings in the rest.
    template void PyAPI_MemoObject_del<MemoRecord>(PyObject *);
    template void PyAPI_MemoObject_del<MemoImmutableRecord>(PyObject *);
    template PyObject *PyAPI_MemoObject_str<MemoRecord>(PyObject *);
    template PyObject *PyAPI_MemoObject_str<MemoImmutableRecord>(PyObject *);
    template int PyAPI_MemoObject_init<MemoRecord>(PyObject *, PyObject *, PyObject *);
    template int PyAPI_MemoObject_init<MemoImmutableRecord>(PyObject *, PyObject *, PyObject *);
    template PyObject *PyAPI_MemoObject_rq<MemoRecord>(PyObject *, PyObject *, int);
    template PyObject *PyAPI_MemoObject_rq<MemoImmutableRecord>(PyObject *, PyObject *, int);
    template const PyType_Slot *getCommonSlots<MemoRecord>() noexcept;
    template const PyType_Slot *getCommonSlots<MemoImmutableRecord>() noexcept;
    // These templates are defined in a source file, so other files can link only to the kinds
    // instantiated here; a new record kind needs its own lines.
    template shared_py_object MemoObject_set_prefix<MemoRecord>(PyObject *, const char *);
    template shared_py_object MemoObject_set_prefix<MemoImmutableRecord>(PyObject *, const char *);
    template shared_py_object tryGetAttrAs<MemoRecord>(PyObject *, PyObject *, PyObject *);
    template shared_py_object tryGetAttrAs<MemoImmutableRecord>(PyObject *, PyObject *, PyObject *);
    template shared_py_object MemoObject_DescribeObject<MemoRecord>(PyObject *);
    template shared_py_object MemoObject_DescribeObject<MemoImmutableRecord>(PyObject *);
    template shared_py_object MemoObject_GetFieldLayout<MemoRecord>(PyObject *);
    template shared_py_object MemoObject_GetFieldLayout<MemoImmutableRecord>(PyObject *);
    template shared_py_object tryLoadMemo<MemoRecord>(PyObject *, PyObject *, PyObject *, LoadPath &, bool);
    template shared_py_object tryLoadMemo<MemoImmutableRecord>(PyObject *, PyObject *, PyObject *, LoadPath &, bool);

}
