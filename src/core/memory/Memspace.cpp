/*
 * Joins one prefix and one allocator behind a single interface: allocation calls go to the
 * allocator, state and refresh calls to the prefix, and commit, close and the atomic calls to both
 * in a fixed order. Handles register in the flush and modified lists as they are used. Each
 * beginAtomic pushes a frame and opens a modified-list section, which exactly one endAtomic or
 * cancelAtomic must take down again, innermost first.
 */
#include "Memspace.hpp"

#include <core/exception/ThrowIt.hpp>
#include <core/memory/page_geometry.hpp>
#include <core/utils/FailPoint.hpp>
#include <core/utils/ProcessTimer.hpp>

namespace hvk
{

    // The initialisers read m_prefix and m_allocator because the parameters are already moved
    // from. They depend on the declaration order of the members: m_prefix before m_storage and
    // m_page_size, and m_page_size before m_page_shift.
    Memspace::Memspace(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator,
                       std::optional<std::uint64_t> uuid)
        : m_prefix(std::move(prefix)), m_storage(&m_prefix->getStorage()), m_allocator(std::move(allocator)),
          m_allocator_ptr(m_allocator.get()), m_uuid(uuid), m_page_size(m_prefix->getPageSize()),
          m_page_shift(hvk::getPageShift(m_page_size, false))
    {
    }

    Memspace::Memspace(tag_from_reference, std::shared_ptr<Prefix> prefix, Allocator &allocator,
                       std::optional<std::uint64_t> uuid)
        : m_prefix(std::move(prefix)), m_storage(&m_prefix->getStorage()), m_allocator_ptr(&allocator),
          m_uuid(uuid), m_page_size(m_prefix->getPageSize()), m_page_shift(hvk::getPageShift(m_page_size, false))
    {
    }

    Memspace::Memspace(const Memspace &other) { copyFields(other); }

    Memspace &Memspace::operator=(const Memspace &other)
    {
        // Without this test a self-assignment would empty the modified list and so lose its live
        // handles.
        if (this != &other) {
            copyFields(other);
        }
        return *this;
    }

    void Memspace::copyFields(const Memspace &other)
    {
        m_prefix = other.m_prefix;
        m_storage = other.m_storage;
        m_allocator = other.m_allocator;
        m_allocator_ptr = other.m_allocator_ptr;
        m_uuid = other.m_uuid;
        m_atomic_depth = other.m_atomic_depth;
        m_page_size = other.m_page_size;
        m_page_shift = other.m_page_shift;
        m_flush_list = other.m_flush_list;
        m_atomic_frames = other.m_atomic_frames;
        m_modified_list.clear();
        // Brings the section count level with the copied frames, whichever side has more: a target
        // with two open sections that takes over one frame ends one section. A later endAtomic or
        // cancelAtomic on the copy then finds a section for its frame.
        while (m_modified_list.sectionCount() > m_atomic_frames.size()) {
            m_modified_list.endSection();
        }
        while (m_modified_list.sectionCount() < m_atomic_frames.size()) {
            m_modified_list.beginSection();
        }
    }

    Memspace::~Memspace() = default;

    // Leaves the uuid, the lists and the atomic frames as they are.
    void Memspace::init(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator)
    {
        m_prefix = std::move(prefix);
        m_storage = &m_prefix->getStorage();
        m_allocator = std::move(allocator);
        m_allocator_ptr = m_allocator.get();
        m_page_size = m_prefix->getPageSize();
        m_page_shift = hvk::getPageShift(m_page_size, false);
    }

    Address Memspace::alloc(std::uint64_t size, std::uint32_t slot_num, std::uint8_t realm_id, std::uint8_t locality)
    {
        failPoint("memspace.alloc");
        // The third argument asks for page alignment: with 4096-byte pages, a size of 4096 passes
        // false and 4097 passes true.
        return m_allocator_ptr->alloc(size, slot_num, size > m_page_size, realm_id, locality);
    }

    UniqueAddress Memspace::allocUnique(std::uint64_t size, std::uint32_t slot_num, std::uint8_t realm_id,
                                        std::uint8_t locality)
    {
        failPoint("memspace.alloc");
        return m_allocator_ptr->allocUnique(size, slot_num, size > m_page_size, realm_id, locality);
    }

    void Memspace::free(Address address) { m_allocator_ptr->free(address); }

    bool Memspace::isAddressValid(Address address, std::uint8_t realm_id, std::uint64_t *size_of_result) const
    {
        return m_allocator_ptr->isAllocated(address, realm_id, size_of_result);
    }

    std::pair<Address, std::uint64_t> Memspace::findAllocation(Address address, std::uint8_t realm_id) const
    {
        return m_allocator_ptr->findAllocation(address, realm_id);
    }

    std::uint64_t Memspace::getUUID() const
    {
        if (!m_uuid) {
            THROWF(InternalException) << "Memspace.UUID is not set";
        }
        return *m_uuid;
    }

    AccessType Memspace::getAccessType() const { return m_prefix->getAccessType(); }

    std::uint32_t Memspace::getStateNum() const { return m_prefix->getStateNum(false); }

    bool Memspace::commit(ProcessTimer *timer)
    {
        m_allocator_ptr->commit();
        // Read before the prefix commits, as a new state shows only as a difference between this
        // number and the one commit returns.
        const std::uint32_t state_num = m_prefix->getStateNum(false);
        const bool committed = m_prefix->commit(timer) != state_num;
        // kept until the commit succeeded, so that a failed one can be made again
        m_flush_list.clear();
        m_modified_list.clear();
        return committed;
    }

    void Memspace::detach() const { m_allocator_ptr->detach(); }

    void Memspace::close(ProcessTimer *timer)
    {
        std::optional<ProcessTimer> child;
        if (timer) {
            child.emplace("Memspace::close", timer);
        }
        m_flush_list.clear();
        m_modified_list.clear();
        m_allocator_ptr->close();
        // Has no effect for a memspace built over a borrowed allocator, where m_allocator is
        // empty; nulling m_allocator_ptr is what marks both kinds as closed.
        m_allocator.reset();
        m_allocator_ptr = nullptr;
        m_prefix->close(child ? &*child : nullptr);
        m_prefix.reset();
    }

    bool Memspace::isClosed() const { return !m_allocator_ptr || !m_prefix; }

    bool Memspace::beginRefresh() { return m_prefix->beginRefresh(); }

    bool Memspace::completeRefresh() { return m_prefix->completeRefresh(); }

    void Memspace::beginAtomic()
    {
        // a handle still mapped for writing would write into the enclosing state's version,
        // out of the section's reach: the next write remaps it inside the section
        m_modified_list.detachFrom(0);
        ++m_atomic_depth;
        // Remembers the flush list's length, so that cancelAtomic can cut off what the section
        // added.
        m_atomic_frames.push_back({m_flush_list.size()});
        m_modified_list.beginSection();
        // Pending allocator changes are committed before the prefix opens its section, so they
        // belong to the enclosing state and survive a cancel. The allocator's own beginAtomic is
        // not called here.
        m_allocator_ptr->commit();
        m_prefix->beginAtomic();
    }

    void Memspace::endAtomic()
    {
        if (m_atomic_frames.empty()) {
            THROWF(InternalException) << "endAtomic without beginAtomic";
        }
        // the enclosing state's version of a page may take the section's copy over, so the
        // section's writers must map again before they write on
        m_modified_list.detachFrom(m_modified_list.sectionCount());
        // From here the depth, the frames and the sections each drop by one together; the detach
        // above had to come first because it names the innermost section by the current count.
        --m_atomic_depth;
        m_atomic_frames.pop_back();
        m_modified_list.endSection();
        m_allocator_ptr->detach();
        m_prefix->endAtomic();
    }

    std::vector<vtypeless *> Memspace::cancelAtomic()
    {
        if (m_atomic_frames.empty()) {
            THROWF(InternalException) << "cancelAtomic without beginAtomic";
        }
        // Taken before anything is rolled back. The caller receives these handles because what
        // they wrote in the section is about to be dropped.
        std::vector<vtypeless *> touched = m_modified_list.cancelSection();
        const AtomicFrame frame = m_atomic_frames.back();
        m_atomic_frames.pop_back();
        --m_atomic_depth;
        // With 5 entries at beginAtomic and 8 now, the last 3 are removed and the enclosing
        // section's entries stay.
        m_flush_list.resize(frame.m_flush_size);
        // The allocator lets go of its mappings before the prefix drops the section's pages, so
        // its next access maps the restored ones.
        m_allocator_ptr->detach();
        m_prefix->cancelAtomic();
        return touched;
    }

}
