// The protected fields and access control of a class.
#include "Class.hpp"

#include <map>

#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>

namespace hvk::object_model
{

    namespace
    {
        // The stored record may name a FieldSafe (version 1 on).
        bool canHaveFieldSafe(const o_class &stored) { return stored.getVersion() >= 1; }

        // The account's rights at the offset when they are assigned and not empty.
        std::optional<FieldMaskFlags> nonEmptyRights(const FieldSafe &field_safe, std::uint64_t account_id,
                                                     std::optional<std::uint32_t> offset)
        {
            // Callers pass a mapper lookup straight in, so a field with no offset yet ends here as
            // a field without rights.
            if (!offset) {
                return std::nullopt;
            }
            const std::shared_ptr<FieldMask> mask = field_safe.getFieldMaskManager().tryGetFieldMask(account_id);
            if (!mask) {
                return std::nullopt;
            }
            const std::optional<FieldMaskFlags> rights = mask->getAssignedMask(*offset);
            // An assigned but empty mask counts as no rights, which lets the callers go on to the
            // base class.
            return rights && !rights->empty() ? rights : std::nullopt;
        }
    }

    // True when this class or a class up its base chain has the flag. The first call works it out
    // recursively and caches it in each class asked; resetProtectFieldsCache must run after a flag
    // change, or the old answer stays.
    bool Class::isProtectFields() const
    {
        if (!m_protect_fields_valid) {
            m_protect_fields = hasOwnProtectFields() || (m_base_class && m_base_class->isProtectFields());
            m_protect_fields_valid = true;
        }
        return m_protect_fields;
    }

    // Drops the cached answer here and in each class that isBaseClass ties to this one, because
    // isProtectFields folds the base's answer into theirs. They work it out again on their next
    // call.
    void Class::resetProtectFieldsCache()
    {
        m_protect_fields_valid = false;
        getClassFactory(*getFixture()).forAll([this](Class &type) {
            if (type.isBaseClass(*this)) {
                type.m_protect_fields_valid = false;
            }
        });
    }

    void Class::setProtectFields()
    {
        // Runs before the flag is set: it throws for a record of version 0, and the class must not
        // be marked protected without a FieldSafe.
        ensureFieldSafe();
        setClassFlags(getClassFlags() | ClassOptions::PROTECT_FIELDS);
        resetProtectFieldsCache();
    }

    void Class::resetProtectFields()
    {
        // With a protected base, clearing the own flag would change nothing, since isProtectFields
        // would still answer true through the base; the call is refused instead.
        if (m_base_class && m_base_class->isProtectFields()) {
            THROWF(InputException) << "Cannot disable protected fields on class " << m_name
                                   << " because it inherits from a protect_fields base class";
        }
        // Only the flag goes. The record keeps its FieldSafe, so the offsets and masks are found
        // again if protection is turned back on.
        setClassFlags(getClassFlags() - ClassOptions::PROTECT_FIELDS);
        resetProtectFieldsCache();
    }

    // The version test comes first, so the FieldSafe address is read only from records that can
    // have one; address 0 means none.
    bool Class::hasFieldSafe() const { return canHaveFieldSafe(record()) && record().getFieldSafe() != 0; }

    // Brings the open handle back in line with the record, and does nothing unless the handle is
    // marked stale. A handle whose address differs from the record's is dropped, then whatever the
    // record names now is opened.
    void Class::syncFieldSafe() const
    {
        if (!m_field_safe_stale) {
            return;
        }
        // a cancelled section may have taken back the FieldSafe it made, another process may
        // have made one
        if (m_field_safe && record().getFieldSafe() != m_field_safe->getAddress().m_value) {
            m_field_safe.reset();
        }
        m_field_safe_stale = false;
        openFieldSafe();
    }

    // Does nothing when a handle is open or the record names no FieldSafe, so repeated calls are
    // harmless. It does not compare addresses; that is why the accessors call syncFieldSafe before
    // it.
    void Class::openFieldSafe() const
    {
        if (m_field_safe || !hasFieldSafe()) {
            return;
        }
        const swine_ptr<Fixture> fixture = getFixture();
        m_field_safe =
            std::make_unique<FieldSafe>(mptr(*fixture, Address(record().getFieldSafe())), fixture->getObjectCache());
    }

    // Null when this class has no FieldSafe of its own, even if a base class has one; the lookups
    // below then turn to the base themselves.
    const FieldSafe *Class::tryGetOwnFieldSafe() const
    {
        syncFieldSafe();
        openFieldSafe();
        return m_field_safe.get();
    }

    // Returns the open FieldSafe, else opens the stored one, else creates one and writes its
    // address to the record. Throws InputException when the record's version is below 1.
    FieldSafe &Class::ensureFieldSafe()
    {
        syncFieldSafe();
        if (m_field_safe) {
            return *m_field_safe;
        }
        if (!canHaveFieldSafe(record())) {
            THROWF(InputException) << "Class version too low to support protected fields. Current is: "
                                   << record().getVersion() << ", for minimum support you need " << 1;
        }
        openFieldSafe();
        if (!m_field_safe) {
            const swine_ptr<Fixture> fixture = getFixture();
            auto field_safe = std::make_unique<FieldSafe>(*fixture, fixture->getObjectCache());
            // The handle is kept only once the record names the new FieldSafe; if this write
            // throws, m_field_safe stays empty.
            modifyRecord().setFieldSafe(field_safe->getAddress());
            m_field_safe = std::move(field_safe);
        }
        return *m_field_safe;
    }

    const FieldSafe &Class::getFieldSafe() const
    {
        syncFieldSafe();
        if (!m_field_safe) {
            THROWF_COLD(InputException, "FieldSafe is not initialized for class ", m_name);
        }
        return *m_field_safe;
    }

    // Shares the const lookup and its exception; the cast is sound because FieldSafe objects are
    // created non-const.
    FieldSafe &Class::getFieldSafe() { return const_cast<FieldSafe &>(std::as_const(*this).getFieldSafe()); }

    // The largest offset recorded by the mapper, not a count: if the highest is 70, the result is
    // 70. 0 means either no FieldSafe or nothing recorded above offset 0.
    std::uint32_t Class::getFieldOffsetRange() const
    {
        syncFieldSafe();
        if (!m_field_safe) {
            return 0;
        }
        refreshMembers();
        return m_field_safe->getFieldIDMapper().getFieldOffsetRange();
    }

    // Works in two passes: the names are first turned into offsets, then the same offsets are
    // written into the mask of each account. The three argument checks come before
    // ensureFieldSafe, so a refused call creates and assigns nothing.
    void Class::setFieldAccess(const std::vector<std::uint64_t> &account_ids, FieldMaskFlags options,
                               const std::vector<std::string> &field_names)
    {
        if (!isProtectFields()) {
            THROWF(InputException) << "Class " << m_name << " does not have protected fields enabled";
        }
        if (account_ids.empty()) {
            THROWF(InputException) << "At least one account ID is required";
        }
        if (field_names.empty()) {
            THROWF(InputException) << "At least one field name is required";
        }
        // A class protected only through its base may have no FieldSafe yet; this creates it.
        FieldSafe &field_safe = ensureFieldSafe();
        FieldIDMapper &mapper = field_safe.getFieldIDMapper();
        std::vector<std::uint32_t> offsets;
        offsets.reserve(field_names.size());
        for (const std::string &name : field_names) {
            const std::optional<Member> member = tryGetMember(std::string_view(name));
            // A known member gets the offset of its FieldID. Another name gets a name offset,
            // which FieldIDMapper::onFieldIDAssigned can later move to a FieldID without changing
            // its value. A name given twice yields the same offset twice.
            offsets.push_back(member ? mapper.assignFieldOffset(member->m_field_id) : mapper.assignFieldOffset(name));
        }
        FieldMaskManager &masks = field_safe.getFieldMaskManager();
        for (const std::uint64_t account_id : account_ids) {
            const std::shared_ptr<FieldMask> mask = masks.createFieldMask(account_id);
            for (const std::uint32_t offset : offsets) {
                mask->setMask(offset, options);
            }
        }
    }

    // Lists the rights held in this class's own FieldSafe, in name order. Base class rights are
    // not merged in, and assigned but empty masks are listed too, unlike in the tryGet lookups
    // below.
    std::vector<std::pair<std::string, FieldMaskFlags>> Class::getFieldAccess(std::uint64_t account_id) const
    {
        if (!isProtectFields()) {
            THROWF(InputException) << "Class " << m_name << " does not have protected fields enabled";
        }
        const FieldSafe &field_safe = getFieldSafe();
        const std::shared_ptr<FieldMask> mask = field_safe.getFieldMaskManager().tryGetFieldMask(account_id);
        std::vector<std::pair<std::string, FieldMaskFlags>> result;
        if (!mask) {
            return result;
        }
        const FieldIDMapper &mapper = field_safe.getFieldIDMapper();
        std::map<std::string, std::uint32_t> offsets = mapper.getAssignedNameOffsets();
        refreshMembers();
        for (const auto &[name, entry] : m_member_map) {
            const FieldID field_id = entry.m_member_id.primary();
            // The mapper requires a FieldID that is not null: index and offset are computed from
            // the value minus 1, which would wrap around for 0.
            if (field_id.isNull()) {
                continue;
            }
            if (const std::optional<std::uint32_t> offset = mapper.tryGetAssignedFieldOffset(field_id)) {
                // emplace keeps an entry already there, so a name offset wins over the FieldID's
                // offset for the same name.
                offsets.emplace(name, *offset);
            }
        }
        for (const auto &[name, offset] : offsets) {
            if (const std::optional<FieldMaskFlags> rights = mask->getAssignedMask(offset)) {
                result.emplace_back(name, *rights);
            }
        }
        return result;
    }

    // Asks this class's FieldSafe by FieldID first and falls back to the base when it finds no
    // rights or empty ones, so non-empty rights set here override inherited ones.
    std::optional<FieldMaskFlags> Class::tryGetFieldAccessByMember(std::uint64_t account_id, const Member &member) const
    {
        if (!isProtectFields()) {
            return std::nullopt;
        }
        if (const FieldSafe *field_safe = tryGetOwnFieldSafe(); field_safe && !member.m_field_id.isNull()) {
            const FieldIDMapper &mapper = field_safe->getFieldIDMapper();
            if (auto rights =
                    nonEmptyRights(*field_safe, account_id, mapper.tryGetAssignedFieldOffset(member.m_field_id))) {
                return rights;
            }
        }
        if (m_base_class && m_base_class->isProtectFields()) {
            // The base is asked by name, because a FieldID is a slot in this class's own members
            // matrix and means nothing in the base's.
            return m_base_class->tryGetFieldAccess(account_id, member.m_name);
        }
        return std::nullopt;
    }

    // For names without a member: looks at name offsets only, here and then up the base chain for
    // as long as the bases are protected.
    std::optional<FieldMaskFlags> Class::tryGetFieldAccessByName(std::uint64_t account_id, std::string_view name) const
    {
        if (!isProtectFields()) {
            return std::nullopt;
        }
        if (const FieldSafe *field_safe = tryGetOwnFieldSafe()) {
            const FieldIDMapper &mapper = field_safe->getFieldIDMapper();
            if (auto rights = nonEmptyRights(*field_safe, account_id, mapper.tryGetNameOffset(name))) {
                return rights;
            }
        }
        if (m_base_class && m_base_class->isProtectFields()) {
            return m_base_class->tryGetFieldAccessByName(account_id, name);
        }
        return std::nullopt;
    }

    // A known member is looked up by its FieldID, another name by its name offset, the same split
    // as in setFieldAccess.
    std::optional<FieldMaskFlags> Class::tryGetFieldAccess(std::uint64_t account_id, std::string_view name) const
    {
        if (const std::optional<Member> member = tryGetMember(name)) {
            return tryGetFieldAccessByMember(account_id, *member);
        }
        return tryGetFieldAccessByName(account_id, name);
    }

    std::optional<FieldMaskFlags> Class::tryGetFieldAccessByMemberLoc(std::uint64_t account_id,
                                                                      const MemberLoc &location) const
    {
        const FieldID field_id = location.first.primary();
        if (field_id.isNull()) {
            return std::nullopt;
        }
        // The Member is needed, not just its FieldID, because the fallback to the base class goes
        // by the member's name.
        const Member *member = m_member_cache->tryGet(field_id.getIndexAndOffset());
        if (!member) {
            return std::nullopt;
        }
        return tryGetFieldAccessByMember(account_id, *member);
    }

    // Stores the flag in this class's record, then marks the class and its bases in memory.
    void Class::setOwnAccessControl()
    {
        setClassFlags(getClassFlags() | ClassOptions::ACCESS_CONTROL);
        setAccessControl();
    }

    // Walks from this class up to the root. Only m_access_control is set, so the stored flags of
    // the base classes stay as they are.
    void Class::setAccessControl()
    {
        for (Class *type = this; type; type = type->getBaseClassPtr()) {
            type->m_access_control = true;
        }
    }

}
