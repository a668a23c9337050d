// object_model::ObjectBase<T, HandleT, SC, UNIQUE>: the compile-time base of the collectable
// stored objects (T passes itself): the storage handle of T's record (a v_object) and a weak
// link to the fixture that holds it. It creates the record (initNew) or opens and verifies an
// existing one, reports the record's address, unique address and typed address (the pair of
// unique address and SC), reads the record's reference counts and destroys the record.
// Every record starts with a u16, then the object header; the records of UNIQUE types (an
// instance id per address) keep the id in bits 0-13 of the u16 at byte 10, whose bits 14-15
// belong to the record type. Non-unique types report the id 0x3FFF.
// It also provides T's collector operations (the statics GC0::registerSingleType<T> takes,
// over T's destroy, detach and commit) and T's registration with the fixture's collector:
// initNew and opening register nothing; the caller registers (gcRegister) and T's destructor
// unregisters, which never throws. An instance is registered by its address, so it does not
// move. Before its record changes, T calls beginModify (the innermost atomic section records
// the Python object); moveTo carries the record into another fixture.
// Thread-safety: none of its own; callers hold the API lock, and a fixture lock to modify.
// Invariant: a non-empty instance holds a weak reference to the fixture its record lives in;
// a registered instance is in its collector's live map.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/safe_buf_t.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/object_header.hpp>
#include <object_model/value/StorageClass.hpp>
#include <workspace/AtomicContext.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/GC0.hpp>

namespace hvk::object_model
{

    // Selects the opening constructor.
    struct tag_from_address
    {
    };

    template <typename T, typename HandleT, StorageClass SC, bool UNIQUE> class ObjectBase
    {
    public:
        static constexpr std::uint16_t c_no_instance_id = UniqueAddress::INSTANCE_ID_MASK;

        ObjectBase() = default;

        // Opens the record at the address and verifies it against its allocation in the
        // handle's realm: BadAddressException "Invalid address access" when the address is no
        // live allocation there or the record does not fit in it.
        ObjectBase(tag_from_address, const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode = {})
            : m_handle(openVerified(*fixture, address, access_mode)), m_fixture(fixture)
        {
        }

        // Takes over a handle of a record in the fixture (mapped or not); nothing is verified.
        ObjectBase(const swine_ptr<Fixture> &fixture, HandleT &&handle) : m_handle(std::move(handle)), m_fixture(fixture)
        {
        }

        ObjectBase(const ObjectBase &) = delete;
        ObjectBase &operator=(const ObjectBase &) = delete;

        // Creates the record in the fixture from layout_type's arguments (access options last,
        // optional): at a unique address for UNIQUE types, whose instance id goes into the
        // record. The fixture's collector is not told. On a failure the instance is left empty.
        // Requires: a writable fixture, held under a fixture lock.
        template <typename... Args> void initNew(const swine_ptr<Fixture> &fixture, Args &&...args)
        {
            m_fixture = {};
            m_handle = HandleT();
            m_handle = makeRecord(*fixture, std::forward<Args>(args)...);
            m_fixture = fixture;
        }

        // The owning fixture; InternalException "Object instance inaccessible" when there is
        // none, it is gone or it is closed (and outlives its close while something holds it).
        swine_ptr<Fixture> getFixture() const
        {
            swine_ptr<Fixture> fixture = m_fixture.lock();
            if (!fixture || fixture->isClosed()) {
                THROWF(InternalException) << "Object instance inaccessible";
            }
            return fixture;
        }

        // The owning fixture, null when there is none or it is gone.
        swine_ptr<Fixture> tryGetFixture() const noexcept { return m_fixture.lock(); }
        // Whether tryGetFixture would give one, without taking a reference (fixtures go under
        // the API lock, which callers hold).
        bool hasFixture() const noexcept { return !m_fixture.expired(); }
        // Whether that fixture is also open: a closed one outlives its close while something
        // still holds it, and nothing of it may be read then.
        bool hasOpenFixture() const noexcept { return hasFixture() && !m_fixture.get()->isClosed(); }
        // The owning fixture without taking a reference, null when there is none or it is gone;
        // valid while the caller holds the API lock (fixtures go under it).
        Fixture *peekFixture() const noexcept { return hasFixture() ? m_fixture.get() : nullptr; }
        // Whether the fixture is the owning one (by identity; nothing is locked).
        bool isOwnedBy(const Fixture &fixture) const noexcept { return m_fixture.get() == &fixture; }

        // 0 for an empty instance.
        Address getAddress() const { return m_handle.getAddress(); }

        // Requires (this and below): a non-empty instance.
        UniqueAddress getUniqueAddress() const
        {
            if constexpr (UNIQUE) {
                return UniqueAddress(getAddress(), instanceIdOf(recordBytes()));
            } else {
                return UniqueAddress(getAddress(), c_no_instance_id);
            }
        }

        std::pair<UniqueAddress, StorageClass> getTypedAddress() const { return {getUniqueAddress(), SC}; }

        // Whether the record counts any tag or object reference.
        bool hasRefs() const { return headerOf(recordBytes()).hasRefs(); }

        // Frees the record (what it refers to is the derived type's to release first); the
        // instance keeps its fixture link and holds no record.
        void destroy() { m_handle.destroy(); }

        const HandleT &getHandle() const { return m_handle; }
        HandleT &getHandle() { return m_handle; }

        void commit() const { m_handle.commit(); }
        void detach() const { m_handle.detach(); }

        // Registers the instance with the fixture's collector, if the fixture has one; created:
        // the record was made just now. Requires: a non-empty instance, not registered.
        void gcRegister(bool created)
        {
            // the collector finds the instance by its handle's address
            assert(static_cast<void *>(static_cast<vtypeless *>(&m_handle)) == static_cast<void *>(self()));
            if (GC0 *gc0 = getFixture()->tryGetGC0()) {
                gc0->addImpl(self(), created);
                m_gc_registered = true;
            }
        }

        // Leaves the collector, which drops the record when nothing refers to it (unless
        // no_drop); whether it dropped. Nothing drops once the fixture is gone or closed (its
        // memspace can no longer be read). A failed drop propagates; the instance is
        // unregistered all the same.
        bool release(bool no_drop = false)
        {
            if (!std::exchange(m_gc_registered, false)) {
                return false;
            }
            const swine_ptr<Fixture> fixture = m_fixture.lock();
            GC0 *gc0 = fixture ? fixture->tryGetGC0() : nullptr;
            return gc0 && gc0->tryRemove(self(), no_drop || fixture->isClosed());
        }

        // release for destructors: never throws.
        void unregister(bool no_drop = false) noexcept
        {
            try {
                release(no_drop);
            } catch (...) {
                // the record stays; nothing refers to it, it only takes room
            }
        }

        bool isGCRegistered() const { return m_gc_registered; }

        // The record is gone (an atomic section that made it was cancelled): the instance
        // forgets it and its fixture and is no longer registered.
        void markDead()
        {
            m_handle = HandleT();
            m_fixture = {};
            m_gc_registered = false;
        }

        // Before the record changes: inside a mutating call of the atomic sections' owner, the
        // fixture's innermost section records the Python object, to re-read it at the end.
        void beginModify(PyObject *object) const
        {
            if (!AtomicContext::isMutatingApiAtomicOwner()) {
                return;
            }
            const swine_ptr<Fixture> fixture = getFixture();
            if (AtomicContext *context = fixture->tryGetAtomicContext()) {
                context->add(fixture->getUUID(), getAddress(), object);
            }
        }

        // Moves the record into the target fixture: T's copyRecordTo(target) makes a copy
        // there (through makeRecord); the instance takes it over with its language-cache
        // entry, its registration with the collector and its atomic section's record, and the
        // old record is freed. When the copy or the free fails, the instance keeps its old
        // record and the copy is freed. Requires: both fixtures writable and held under
        // fixture locks.
        void moveTo(const swine_ptr<Fixture> &target)
        {
            const swine_ptr<Fixture> source = getFixture();
            if (*source == *target) {
                return;
            }
            HandleT copy = self()->copyRecordTo(*target);
            const Address old_address = getAddress();
            try {
                m_handle.destroy();
            } catch (...) {
                copy.destroy();
                throw;
            }
            m_handle = std::move(copy);
            m_fixture = target;
            const Address address = getAddress();
            target->getLangCacheView().moveFrom(source->getLangCacheView(), old_address.m_value, address.m_value);
            if (m_gc_registered) {
                GC0 *from = source->tryGetGC0();
                if (GC0 *to = target->tryGetGC0(); from && to) {
                    to->moveFrom(*from, self());
                } else {
                    m_gc_registered = false;
                    if (from) {
                        from->erase(self());
                    }
                }
            }
            AtomicContext *from_section = source->tryGetAtomicContext();
            if (AtomicContext *to_section = target->tryGetAtomicContext(); from_section && to_section) {
                to_section->moveFrom(*from_section, source->getUUID(), old_address, target->getUUID(), address);
            }
        }

        // T's collector operations.
        static constexpr StorageClass c_storage_class = SC;
        static constexpr std::uint8_t c_realm = HandleT::c_realm;
        // Whether T's records carry the immutable flag; T may say so.
        static constexpr bool c_immutable_records = false;
        static inline GCOps_ID m_gc_ops_id = 0;

        static bool hasRefsOp(const void *instance) { return of(instance).hasRefs(); }
        static void markDeadOp(void *instance) { of(instance).markDead(); }
        static void dropOp(void *instance) { of(instance).destroy(); }
        static void detachOp(void *instance) { of(instance).detach(); }
        static void commitOp(void *instance) { of(instance).commit(); }
        static std::pair<UniqueAddress, StorageClass> getTypedAddressOp(const void *instance)
        {
            return of(instance).getTypedAddress();
        }
        // T's opening constructor (fixture, address) registers the temporary instance, whose
        // release drops the record when it is unreferenced; a failure propagates.
        static void dropByAddr(swine_ptr<Fixture> fixture, Address address)
        {
            T temporary(fixture, address);
            temporary.release();
        }

        // Whether the address still names a loadable object of the type: a live allocation
        // in the handle's realm, whose record (read within its allocation) holds the instance
        // id, unless it is 0, and with check_refs some reference. BadAddressException "Invalid
        // address access" for a record that does not fit its allocation.
        static bool checkUnload(Fixture &fixture, Address address, std::uint16_t instance_id, bool check_refs)
        {
            std::uint64_t size = 0;
            if (!isLiveAllocation(fixture, address, HandleT::c_realm, size)) {
                return false;
            }
            if (instance_id == 0 && !check_refs) {
                return true;
            }
            HandleT handle(mptr(fixture, address));
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(handle.safeConstRef(boundOf(size)));
            if constexpr (UNIQUE) {
                if (instance_id != 0 && instance_id != instanceIdOf(bytes)) {
                    return false;
                }
            }
            return !check_refs || headerOf(bytes).hasRefs();
        }

    protected:
        static constexpr std::size_t c_header_offset = 2;
        static constexpr std::size_t c_flags_offset = 10;

        // A new record in the memspace as initNew makes it, held by the handle returned. For a
        // UNIQUE type a failed mapping or build gives the allocation back.
        template <typename... Args> static HandleT makeRecord(Memspace &memspace, Args &&...args)
        {
            HandleT handle;
            if constexpr (UNIQUE) {
                std::uint16_t instance_id = 0;
                try {
                    instance_id = handle.initUnique(memspace, std::forward<Args>(args)...);
                } catch (...) {
                    if (!handle.isNull()) {
                        memspace.free(handle.getAddress());
                    }
                    throw;
                }
                std::uint8_t *flags = reinterpret_cast<std::uint8_t *>(handle.modify()) + c_flags_offset;
                std::uint16_t value;
                std::memcpy(&value, flags, sizeof(value));
                value = static_cast<std::uint16_t>((value & ~UniqueAddress::INSTANCE_ID_MASK) | instance_id);
                std::memcpy(flags, &value, sizeof(value));
            } else {
                handle = HandleT(memspace, std::forward<Args>(args)...);
            }
            return handle;
        }

    private:
        T *self() { return static_cast<T *>(this); }
        static T &of(void *instance) { return *static_cast<T *>(instance); }
        static const T &of(const void *instance) { return *static_cast<const T *>(instance); }

        static_assert(HandleT::c_fixed_size == 0 || HandleT::c_fixed_size >= c_header_offset + sizeof(o_object_header),
                      "a collectable record holds the object header");
        static_assert(!UNIQUE || HandleT::c_fixed_size == 0 || HandleT::c_fixed_size >= c_flags_offset + 2,
                      "a unique record holds its instance id");

        static HandleT openVerified(Memspace &memspace, Address address, AccessFlags access_mode)
        {
            if constexpr (HandleT::c_fixed_size != 0) {
                return HandleT(tag_verified(), mptr(memspace, address), 0, access_mode);
            } else {
                std::uint64_t size = 0;
                if (!isLiveAllocation(memspace, address, HandleT::c_realm, size)) {
                    safe_buf_t::m_bad_address();
                }
                HandleT handle(mptr(memspace, address, access_mode));
                handle.safeConstRef(boundOf(size));
                return handle;
            }
        }

        // An allocation size as the bound of a mapping (allocations are far below 4 GiB).
        static std::uint32_t boundOf(std::uint64_t size) { return static_cast<std::uint32_t>(size); }

        const std::uint8_t *recordBytes() const { return reinterpret_cast<const std::uint8_t *>(m_handle.getData()); }

        static const o_object_header &headerOf(const std::uint8_t *record)
        {
            return *reinterpret_cast<const o_object_header *>(record + c_header_offset);
        }

        static std::uint16_t instanceIdOf(const std::uint8_t *record)
        {
            std::uint16_t flags;
            std::memcpy(&flags, record + c_flags_offset, sizeof(flags));
            return flags & UniqueAddress::INSTANCE_ID_MASK;
        }

        HandleT m_handle;
        weak_swine_ptr<Fixture> m_fixture;
        bool m_gc_registered = false;
    };

}
