// object_model::ObjectInitializer: the pending state of a mutable memo object while its class's
// initialiser runs: the member values assigned so far (merged lazily, the newest write of a
// location winning), which locations hold one, the reference counts taken while pending, and
// its class, given at once or resolved from a fixture on first need. When initialisation ends
// the record writer takes the values split into the two value tables (getData) and closes the
// initializer. Initializers live in slots of the process-wide ObjectInitializerManager, which
// opens, finds, recycles and closes them.
// Not thread-safe: used under the API lock and the interpreter lock.
// Invariant: a location's bit in the assigned matrix is set exactly while it holds a pending
// value; position is the slot the initializer sits in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <core/memory/swine_ptr.hpp>
#include <object_model/object/PosVT.hpp>
#include <object_model/object/SparseBoolMatrix.hpp>
#include <object_model/object/XValuesVector.hpp>
#include <object_model/value/XValue.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    class Class;
    class ObjectInitializerManager;

    class ObjectInitializer
    {
    public:
        // (field index, offset): offset is the packed sub-slot, 0 for a regular member.
        using Location = std::pair<std::uint32_t, std::uint32_t>;
        using ClassResolver = std::function<std::shared_ptr<Class>(const swine_ptr<Fixture> &)>;
        using XValueRange = std::pair<const XValue *, const XValue *>;

        static constexpr std::uint32_t c_sort_threshold = 32;
        static constexpr std::uint32_t c_packed_slots = 21;
        static constexpr std::uint32_t c_row_scan_threshold = 8;

        // A closed initializer in the manager's slot.
        ObjectInitializer(ObjectInitializerManager &manager, std::uint32_t position);
        ObjectInitializer(const ObjectInitializer &) = delete;
        ObjectInitializer &operator=(const ObjectInitializer &) = delete;
        virtual ~ObjectInitializer();

        // Records a pending value; mask 0 for a regular member, else the bits of its packed slot.
        virtual void set(Location location, StorageClass storage_class, std::uint64_t value, std::uint64_t mask);
        // Drops the pending value or its bits under the mask; true when something was removed.
        virtual bool remove(Location location, std::uint64_t mask);
        bool tryGetAt(Location location, std::pair<StorageClass, std::uint64_t> &out) const;
        virtual bool empty() const;

        // Fills the positional table and its first index; the values for the indexed table,
        // sorted by index. Valid until the next change. Requires: data empty.
        XValueRange getData(PosVT::Data &data, std::uint32_t &first_index);
        // The split on any vector: the lowest members up to the highest that passes the density
        // test go to the positional table (members at 10 and 50 alone give 41 slots), the rest
        // to the indexed one. With no values, data and first_index are left as they are.
        static XValueRange getDataFrom(XValuesVector &values, PosVT::Data &data, std::uint32_t &first_index);
        // The fixed values merged, one per index in index order (what getData splits). Valid
        // until the next change.
        XValueRange getValues()
        {
            m_values.sortAndMerge();
            return {m_values.begin(), m_values.end()};
        }

        // The class, resolved from the fixture when not known yet: InternalException
        // "ObjectInitializer: Unable to initialize type because Fixture not set" with neither.
        std::shared_ptr<Class> getClassPtr();
        Class &getClass()
        {
            if (!m_class) {
                resolveClass();
            }
            return *m_class;
        }
        // The class's fixture; InternalException "Object instance inaccessible" once it is gone.
        swine_ptr<Fixture> getFixture();
        // The class's fixture while it lives, else null (also when the fixture the class was to be
        // made in is closed).
        swine_ptr<Fixture> tryGetFixture();

        // Binds the pending object to the prefix. A known class of another prefix is replaced
        // by the class of its Python type in this one, created there when missing; false
        // (nothing changed) when this prefix holds that class as an existing singleton.
        // InputException "set_prefix failed: must be called before initializing any object
        // members" once a value is pending.
        // Requires: the interpreter lock and, to move a class, a FixtureLock on the fixture.
        bool trySetFixture(const swine_ptr<Fixture> &fixture);

        // One tag (true) or object (false) reference taken while pending; InternalException
        // "ObjectInitializer: ref-count overflow" at 0xFFFFFFFF, the count unchanged.
        void incRef(bool tag);
        // (tag references, object references).
        std::pair<std::uint32_t, std::uint32_t> getRefCounts() const { return {m_tag_refs, m_object_refs}; }

        // Returns the initializer to the pool (the manager's closeAt at its position).
        void close();
        // Back to idle: closed, no object, class, resolver or fixture, no values, counts 0.
        void reset();
        ObjectInitializer &operator=(std::uint32_t position)
        {
            m_position = position;
            return *this;
        }

        std::uint32_t getPosition() const { return m_position; }
        bool isClosed() const { return m_closed; }
        // The pending object served, by identity; null while closed.
        const void *getObject() const { return m_object; }

    protected:
        friend class ObjectInitializerManager;

        // Serves the object with the class or the class the resolver gives. Requires: closed.
        void open(const void *object, const std::shared_ptr<Class> &cls) noexcept
        {
            m_closed = false;
            m_object = object;
            m_class = cls;
        }
        void open(const void *object, ClassResolver &&resolver) noexcept
        {
            m_closed = false;
            m_object = object;
            m_class_resolver = std::move(resolver);
        }

        // The class, when known, and the fixture of an unresolved one, handed over: the
        // initializer holds them no more. Nothing is resolved.
        std::shared_ptr<Class> takeClass() noexcept { return std::move(m_class); }
        swine_ptr<Fixture> takeFixture() noexcept { return std::move(m_fixture); }

        void pushValue(Location location, StorageClass storage_class, std::uint64_t value, std::uint64_t mask);
        bool removeValue(Location location, std::uint64_t mask);

    private:
        void resolveClass();
        // The class of the held class's Python type (bound in class_fixture, the class's) in
        // the fixture, created when missing; InternalException "Class not found: " + class
        // name when no type is bound to it.
        std::shared_ptr<Class> classIn(const Fixture &class_fixture, Fixture &fixture) const;

        ObjectInitializerManager &m_manager;
        std::uint32_t m_position;
        bool m_closed = true;
        const void *m_object = nullptr;
        std::shared_ptr<Class> m_class;
        XValuesVector m_values;
        SparseBoolMatrix m_assigned;

    protected:
        // Open to kinds that carry counts over from elsewhere.
        std::uint32_t m_tag_refs = 0;
        std::uint32_t m_object_refs = 0;

    private:
        swine_ptr<Fixture> m_fixture;
        ClassResolver m_class_resolver;
    };

}
