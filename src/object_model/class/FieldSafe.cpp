/*
 * Creates or reopens a small root record together with the two structures whose addresses it
 * holds, and passes commit and detach on to all three.
 */
#include "FieldSafe.hpp"

namespace hvk::object_model
{

    FieldSafe::FieldSafe(Memspace &memspace, VObjectCache &cache)
        : m_record(memspace), m_mapper(memspace), m_masks(memspace, cache)
    {
        o_field_safe &record = *m_record.modify();
        record.setFieldIDMapper(m_mapper.getAddress());
        record.setFieldMaskManager(m_masks.getAddress());
    }

    // m_record must stay declared before the other two members: their initializers read addresses
    // from it, and members are initialized in declaration order.
    FieldSafe::FieldSafe(const mptr &ptr, VObjectCache &cache)
        : m_record(tag_verified(), ptr),
          m_mapper(mptr(ptr.getMemspace(), Address(m_record->getFieldIDMapper()))),
          m_masks(mptr(ptr.getMemspace(), Address(m_record->getFieldMaskManager())), cache)
    {
    }

    void FieldSafe::commit() const
    {
        m_mapper.commit();
        m_masks.commit();
        m_record.commit();
    }

    void FieldSafe::detach() const
    {
        m_mapper.detach();
        m_masks.detach();
        m_record.detach();
    }

}
