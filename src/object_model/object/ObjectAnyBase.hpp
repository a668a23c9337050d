// object_model::ObjectAnyBase<R, ImplT>: the in-memory handle of a memo object of record layout
// R, implemented by ImplT (which passes itself): which fixture and memspace the object lives
// in, its address and unique address, its class, its stored reference counts, whether it is
// alive, how many language wrappers hold it, and marking it modified in the current commit
// cycle. A handle is pending (no record yet: class, fixture and counts are its initializer's,
// found in the process-wide ObjectInitializerManager by the handle's identity), materialised
// (it maps a stored record), or a dropped placeholder that remembers only the unique address
// and the external count of a deleted object.
// ImplT builds the pending, opening and adopting forms; its destructor leaves the collector
// first (the collector may drop the record through ImplT). A pending handle closes its
// initializer when it goes. The handle's layout does not depend on R, so the untyped view
// (ObjectAnyImpl) can be laid over the handle of any memo object.
// Thread-safety: none of its own; callers hold the API lock, and the fixture lock to modify.
// Invariants: a handle is in exactly one of the three conditions; a pending handle has address
// 0, no class and flags 0; touched implies the record was marked modified in this cycle.
#pragma once

#include <cstdint>
#include <memory>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/ObjectBase.hpp>
#include <object_model/object/MemoHandle.hpp>
#include <object_model/object/ObjectInitializerManager.hpp>
#include <object_model/object/o_object_base.hpp>
#include <object_model/value/StorageClass.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    class Class;

    // Selects the dropped-placeholder constructor.
    struct tag_as_dropped
    {
    };

    template <typename R, typename ImplT>
    class ObjectAnyBase : public ObjectBase<ImplT, MemoHandle<R>, StorageClass::OBJECT_REF, true>
    {
        using base_type = ObjectBase<ImplT, MemoHandle<R>, StorageClass::OBJECT_REF, true>;

    public:
        using record_type = R;
        using handle_type = MemoHandle<R>;

        static constexpr std::uint8_t c_dropped = 0x1;
        static constexpr std::uint8_t c_defunct = 0x2;

        ObjectAnyBase(const ObjectAnyBase &) = delete;
        ObjectAnyBase &operator=(const ObjectAnyBase &) = delete;

        // A placeholder of a deleted object: no record, dropped.
        ObjectAnyBase(tag_as_dropped, UniqueAddress unique_address, std::uint32_t ext_refs)
            : m_flags(c_dropped), m_ext_refs(ext_refs), m_dropped_unique_address(unique_address.getValue())
        {
        }

        // A pending (or defunct pending) handle's initializer is closed (its class held
        // meanwhile, as closing asks).
        ~ObjectAnyBase()
        {
            if (!mayHaveInitializer()) {
                return;
            }
            ObjectInitializerManager &manager = ObjectInitializerManager::instance();
            for (std::uint64_t i = 0; i < manager.getActiveCount(); ++i) {
                if (manager.slotAt(static_cast<std::uint32_t>(i))->getObject() == identity()) {
                    manager.closeAt(static_cast<std::uint32_t>(i));
                    return;
                }
            }
        }

        // Fixture binding.
        // The fixture while it is open: a materialised object's; a pending object's initializer
        // has (may be null); null for a dropped or defunct handle.
        swine_ptr<Fixture> tryGetFixture() const
        {
            if (isPending()) {
                return getInitializer().tryGetFixture();
            }
            return base_type::tryGetFixture();
        }
        // The same; InternalException "Object is no longer accessible" for null.
        swine_ptr<Fixture> getFixture() const
        {
            swine_ptr<Fixture> fixture = tryGetFixture();
            if (!fixture) {
                THROWF(InternalException) << "Object is no longer accessible";
            }
            return fixture;
        }
        // getFixture's refusal without taking a reference to the fixture.
        void requireFixture() const
        {
            if (isPending() ? !getInitializer().tryGetFixture() : !base_type::hasOpenFixture()) {
                THROWF(InternalException) << "Object is no longer accessible";
            }
        }
        // The object's fixture as the lock holds it, no reference taken; getFixture's refusal
        // when the lock is on another fixture (the object's is gone). Requires: a record.
        const swine_ptr<Fixture> &getFixture(const FixtureLock &lock) const
        {
            // the object's weak link keeps its fixture's block, so no other fixture has its address
            if (!base_type::isOwnedBy(*lock)) {
                THROWF(InternalException) << "Object is no longer accessible";
            }
            return lock.getFixture();
        }
        Memspace &getMemspace() const { return *getFixture(); }

        // Binds a pending object to the prefix (see ObjectInitializer::trySetFixture). False
        // when the prefix holds the singleton of the object's class: BadPrefixError is then
        // raised in Python with the UUID of that prefix, and nothing changes. InputException
        // "set_prefix failed: object already initialized" for a materialised object.
        // Requires: the global lock.
        bool setFixture(const swine_ptr<Fixture> &fixture)
        {
            if (hasRecord()) {
                THROWF(InputException) << "set_prefix failed: object already initialized";
            }
            if (getInitializer().trySetFixture(fixture)) {
                return true;
            }
            python::PyToolkit::setError(python::PyToolkit::getTypeManager().getBadPrefixError(), fixture->getUUID());
            return false;
        }

        // Identity and class.
        // InternalException "Object instance does not exist yet (did you forget to use
        // hvk.materialized(self) in constructor ?)" without a record.
        Address getAddress() const
        {
            if (!hasRecord()) {
                THROWF(InternalException)
                    << "Object instance does not exist yet (did you forget to use hvk.materialized(self) in "
                       "constructor ?)";
            }
            return base_type::getAddress();
        }
        // The record's, else the remembered one (0 while pending).
        UniqueAddress getUniqueAddress() const
        {
            if (hasRecord()) {
                return base_type::getUniqueAddress();
            }
            return UniqueAddress::fromValue(m_dropped_unique_address);
        }
        // The handle's class, else the pending initializer's.
        std::shared_ptr<Class> getClassPtr() const
        {
            if (m_class) {
                return m_class;
            }
            return getInitializer().getClassPtr();
        }
        Class &getType() const
        {
            if (m_class) {
                return *m_class;
            }
            return getInitializer().getClass();
        }

        // Reference counts: tag (true) or object (false) references.
        // On the record, else on the pending initializer's counts.
        void incRef(bool tag)
        {
            if (hasRecord()) {
                baseOf(*this->getHandle().modify()).incRef(tag);
            } else {
                getInitializer().incRef(tag);
            }
        }
        // Whether both counts are 0 afterwards. Requires: a record whose count of the kind is
        // not 0.
        bool decRef(bool tag)
        {
            _touch();
            return baseOf(*this->getHandle().modify()).getHeader().decRef(tag);
        }
        // True without a record (pending or dropped).
        bool hasAnyRefs() const
        {
            if (!hasRecord()) {
                return true;
            }
            if constexpr (requires(const R &record) { record.hasAnyRefs(); }) {
                return this->getHandle()->hasAnyRefs();
            } else {
                return baseOf(*this->getHandle()).hasAnyRefs();
            }
        }
        // False without a record.
        bool hasTagRefs() const
        {
            return hasRecord() && baseOf(*this->getHandle()).getHeader().getTagRefs() != 0;
        }

        // References held by language wrappers.
        void addExtRef() { ++m_ext_refs; }
        void removeExtRef() { --m_ext_refs; }
        std::uint32_t getExtRefs() const { return m_ext_refs; }

        // Liveness.
        bool isDropped() const { return (m_flags & c_dropped) != 0; }
        bool isDefunct() const { return (m_flags & c_defunct) != 0; }
        bool isDead() const { return m_flags != 0; }
        void setDefunct() { m_flags |= c_defunct; }
        // The record is gone: defunct, no record, no fixture, not registered.
        void markDead()
        {
            m_flags |= c_defunct;
            base_type::markDead();
        }

        // Makes the record count as modified in this commit cycle without changing it: one byte
        // at its start marked dirty, at most once per cycle, and not at all when the record is
        // already modified and lies inside one page. Nothing without a record or when defunct.
        void touch()
        {
            if (!hasRecord() || isDefunct() || m_touched) {
                return;
            }
            if ((this->getHandle().getState() & vtypeless::c_modified) != 0 && insideOnePage()) {
                return;
            }
            _touch();
        }
        // touch without the page test. Requires: a record.
        void _touch()
        {
            if (m_touched) {
                return;
            }
            this->getHandle().modify();
            this->getHandle().markDirty(0, 1);
            m_touched = 1;
        }
        bool isTouched() const { return m_touched != 0; }

    protected:
        // A pending handle: no record; ImplT registers its initializer.
        ObjectAnyBase() = default;
        // Opens and verifies the record (see ObjectBase); not registered with the collector.
        ObjectAnyBase(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode)
            : base_type(tag_from_address(), fixture, address, access_mode)
        {
        }
        // Takes over a handle of a record in the fixture; nothing is verified nor registered.
        ObjectAnyBase(const swine_ptr<Fixture> &fixture, handle_type &&handle) : base_type(fixture, std::move(handle))
        {
        }

        // What the initializer manager knows the handle by.
        const void *identity() const { return static_cast<const void *>(this); }
        bool hasRecord() const { return !this->getHandle().isNull(); }
        bool isPending() const { return !hasRecord() && m_flags == 0; }
        // Pending, or made defunct while pending (its constructor failed).
        bool mayHaveInitializer() const { return !hasRecord() && !isDropped(); }

        // The pending handle's initializer, moved to the pool's front; InternalException
        // "Initializer not found" when it has none.
        ObjectInitializer &getInitializer() const
        {
            return ObjectInitializerManager::instance().getInitializer(identity());
        }

        // A commit cycle ends.
        void clearTouched() { m_touched = 0; }

        // The stored object was deleted: the handle becomes its placeholder.
        void becomeDropped(UniqueAddress unique_address, std::uint32_t ext_refs)
        {
            base_type::markDead();
            m_class.reset();
            m_flags = c_dropped;
            m_ext_refs = ext_refs;
            m_touched = 0;
            m_dropped_unique_address = unique_address.getValue();
        }

        std::shared_ptr<Class> m_class;
        std::uint8_t m_flags = 0;
        std::uint32_t m_ext_refs = 0;
        std::uint8_t m_touched = 0;
        std::uint64_t m_dropped_unique_address = 0;

    private:
        // Every memo record starts with its base.
        static const o_object_base &baseOf(const R &record) { return reinterpret_cast<const o_object_base &>(record); }
        static o_object_base &baseOf(R &record) { return reinterpret_cast<o_object_base &>(record); }

        // Whether the record's first byte and the byte just past it are on one page; a variable
        // record is measured by its allocation, which holds it.
        bool insideOnePage() const
        {
            const Memspace &memspace = this->getHandle().getMemspace();
            const std::uint64_t begin = this->getHandle().getAddress().m_value;
            const std::uint64_t end = begin + this->getHandle().getSpanSize();
            if (const std::uint32_t shift = memspace.getPageShift(); shift != 0) {
                return (begin >> shift) == (end >> shift);
            }
            return begin / memspace.getPageSize() == end / memspace.getPageSize();
        }
    };

}
