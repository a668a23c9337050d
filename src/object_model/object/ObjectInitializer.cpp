/*
 * Keeps the writes made to an object under construction in two structures that must agree: a
 * vector of values keyed by field index and a bit matrix of assigned locations. Writes and
 * removals update both, and lookups ask the matrix before the vector. getDataFrom later sorts the
 * values and divides them into a dense run and a remainder. The class may be unknown at first:
 * trySetFixture binds a fixture, and resolveClass then runs the stored resolver against it.
 * Binding has to come before the first value, since trySetFixture throws once one is pending.
 */
#include <object_model/object/ObjectInitializer.hpp>

#include <limits>

#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/object/ObjectInitializerManager.hpp>

namespace hvk::object_model
{

    namespace
    {
        // Reduces a field index to its low 24 bits, the key used in the value vector. Push,
        // removal and lookup must all apply it to reach the same entry; the matrix gets the
        // location unmasked.
        constexpr std::uint32_t c_index_mask = 0xFFFFFF;
    }

    ObjectInitializer::ObjectInitializer(ObjectInitializerManager &manager, std::uint32_t position)
        : m_manager(manager), m_position(position), m_values(c_sort_threshold),
          m_assigned(c_packed_slots, c_row_scan_threshold)
    {
    }

    ObjectInitializer::~ObjectInitializer() = default;

    void ObjectInitializer::set(Location location, StorageClass storage_class, std::uint64_t value, std::uint64_t mask)
    {
        pushValue(location, storage_class, value, mask);
    }

    bool ObjectInitializer::remove(Location location, std::uint64_t mask) { return removeValue(location, mask); }

    void ObjectInitializer::pushValue(Location location, StorageClass storage_class, std::uint64_t value,
                                      std::uint64_t mask)
    {
        // The bit first: a location the matrix refuses gets no value. Should the value not be
        // stored, the bit is cleared again.
        const bool was_assigned = m_assigned.get(location);
        m_assigned.set(location, true);
        try {
            m_values.push_back(location.first & c_index_mask, storage_class, value, mask);
        } catch (...) {
            // When a newer write fails, an earlier value at this location is still pending and
            // needs its bit, so only a bit set by this call is taken back.
            if (!was_assigned) {
                m_assigned.set(location, false);
            }
            throw;
        }
    }

    bool ObjectInitializer::removeValue(Location location, std::uint64_t mask)
    {
        if (!m_assigned.get(location)) {
            return false;
        }
        // The value goes before the bit, so a removal that throws leaves the location marked as
        // assigned.
        const bool removed = m_values.remove(location.first & c_index_mask, mask);
        // Clearing a bit never fails.
        m_assigned.set(location, false);
        return removed;
    }

    bool ObjectInitializer::tryGetAt(Location location, std::pair<StorageClass, std::uint64_t> &out) const
    {
        // The offset takes part only in the matrix test; the vector is asked by index alone. With
        // the bit clear, out is not touched.
        return m_assigned.get(location) && m_values.tryGetAt(location.first & c_index_mask, out);
    }

    bool ObjectInitializer::empty() const { return m_values.empty(); }

    ObjectInitializer::XValueRange ObjectInitializer::getData(PosVT::Data &data, std::uint32_t &first_index)
    {
        return getDataFrom(m_values, data, first_index);
    }

    ObjectInitializer::XValueRange ObjectInitializer::getDataFrom(XValuesVector &values, PosVT::Data &data,
                                                                  std::uint32_t &first_index)
    {
        // Both the first index read below and the gap filling rely on ascending order with one
        // entry per index.
        values.sortAndMerge();
        const XValue *begin = values.begin();
        const XValue *end = values.end();
        if (begin == end) {
            return {begin, end};
        }
        const std::uint64_t f = begin->getIndex();
        first_index = static_cast<std::uint32_t>(f);
        // The highest member q for which 2 (n - f) >= index(q) - f, n members up to q, both
        // sides unsigned: while f exceeds n the left side wraps and the test passes at once.
        const XValue *last = end;
        // Scanning from the top finds the longest run that passes. For indexes 0, 1, 2 and 100,
        // member 100 fails (8 against 100), then member 2 passes (6 against 2), so 100 is left for
        // the indexed table.
        for (const XValue *q = end; q-- != begin;) {
            const std::uint64_t n = static_cast<std::uint64_t>(q - begin) + 1;
            if (2 * (n - f) >= q->getIndex() - f) {
                last = q;
                break;
            }
        }
        if (last == end) {
            return {begin, end};
        }
        const std::uint64_t n = static_cast<std::uint64_t>(last - begin) + 1;
        // A dense run starting at 1 is widened to start at 0, at the cost of one filler slot:
        // indexes 1, 2, 3 give 3 < 3 + 1. A lone member at 1 gives 1 < 1 and keeps first index 1.
        if (f == 1 && last->getIndex() < n + n / 2) {
            first_index = 0;
        }
        data.m_types.reserve(last->getIndex() - first_index + 1);
        data.m_values.reserve(last->getIndex() - first_index + 1);
        for (const XValue *it = begin; it <= last; ++it) {
            // Pads gaps so that a slot's position plus first_index equals the member's index: 0,
            // 1, 3 get an UNDEFINED filler in slot 2.
            while (data.size() < it->getIndex() - first_index) {
                data.m_types.push_back(StorageClass::UNDEFINED);
                data.m_values.push_back(0);
            }
            data.m_types.push_back(it->getStorageClass());
            data.m_values.push_back(std::uint64_t(it->m_value));
        }
        return {last + 1, end};
    }

    void ObjectInitializer::resolveClass()
    {
        if (m_class) {
            return;
        }
        // Opening with a resolver binds no fixture, so trySetFixture has to run before the class
        // is first needed.
        if (!m_fixture) {
            THROWF(InternalException) << "ObjectInitializer: Unable to initialize type because Fixture not set";
        }
        if (m_fixture->isClosed()) {
            THROWF(InternalException) << "Object is no longer accessible";
        }
        m_class = m_class_resolver(m_fixture);
        // Dropped only after the resolver has returned; if it throws, resolver and fixture remain
        // for another attempt.
        m_class_resolver = nullptr;
        m_fixture = {};
    }

    std::shared_ptr<Class> ObjectInitializer::getClassPtr()
    {
        resolveClass();
        return m_class;
    }

    swine_ptr<Fixture> ObjectInitializer::getFixture()
    {
        resolveClass();
        return m_class->getFixture();
    }

    swine_ptr<Fixture> ObjectInitializer::tryGetFixture()
    {
        // the class was to be made in a fixture closed since
        if (!m_class && m_fixture && m_fixture->isClosed()) {
            return {};
        }
        // Still throws when neither a class nor a fixture is set; only a closed fixture gives the
        // early null.
        resolveClass();
        return m_class->tryGetFixture();
    }

    bool ObjectInitializer::trySetFixture(const swine_ptr<Fixture> &fixture)
    {
        if (!empty()) {
            THROWF(InputException) << "set_prefix failed: must be called before initializing any object members";
        }
        if (m_fixture && *m_fixture == *fixture) {
            return true;
        }
        if (m_class) {
            const swine_ptr<Fixture> class_fixture = m_class->getFixture();
            if (*class_fixture != *fixture) {
                std::shared_ptr<Class> target_class = classIn(*class_fixture, *fixture);
                // Tested before any member is assigned, so a refusal leaves the old class and
                // fixture in place.
                if (target_class->isExistingSingleton()) {
                    return false;
                }
                m_class = std::move(target_class);
            }
        }
        m_fixture = fixture;
        return true;
    }

    std::shared_ptr<Class> ObjectInitializer::classIn(const Fixture &class_fixture, Fixture &fixture) const
    {
        // The language type links the two prefixes: looked up from the class in one factory, then
        // used to get the class in the other. The shared pointer keeps it alive while its raw
        // pointer is passed on.
        const TypeObjectSharedPtr type = getClassFactory(class_fixture).getLangType(*m_class);
        if (!type) {
            THROWF(InternalException) << "Class not found: " << m_class->getName();
        }
        return getClassFactory(fixture).getOrCreateType(type.get());
    }

    void ObjectInitializer::incRef(bool tag)
    {
        std::uint32_t &count = tag ? m_tag_refs : m_object_refs;
        // Checked before adding, because one more would wrap the unsigned count to 0.
        if (count == std::numeric_limits<std::uint32_t>::max()) {
            THROWF(InternalException) << "ObjectInitializer: ref-count overflow";
        }
        ++count;
    }

    void ObjectInitializer::close() { m_manager.closeAt(m_position); }

    void ObjectInitializer::reset()
    {
        // The open overloads set only the closed flag, the object and the class or resolver, so
        // whatever else stayed here would pass to the next object served. The position is kept, as
        // the slot does not change.
        m_closed = true;
        m_object = nullptr;
        m_class.reset();
        m_values.clear();
        m_assigned.clear();
        m_tag_refs = 0;
        m_object_refs = 0;
        // Empty ones, the common case, are left alone.
        if (m_class_resolver) {
            m_class_resolver = nullptr;
        }
        if (m_fixture) {
            m_fixture = {};
        }
    }

}
