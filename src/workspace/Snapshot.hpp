// Snapshot: the read interface of the workspace and of its read-only views: fixtures found by
// prefix name or UUID (0 names the current prefix), closing, the language-object cache and the
// data states. Every fixture keeps a reference to the Snapshot that opened it, through which
// code working on a fixture reaches the other prefixes of the same snapshot.
// Held by shared pointer; used under the API mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/swine_ptr.hpp>
#include <workspace/PrefixName.hpp>

namespace hvk
{

    class DataFilterState;
    class DataMaskingState;
    class Fixture;
    class LangCache;
    class ProcessTimer;

    class Snapshot : public std::enable_shared_from_this<Snapshot>
    {
    public:
        virtual ~Snapshot();

        virtual bool hasFixture(const PrefixName &name) const = 0;
        // Null when there is none.
        virtual swine_ptr<Fixture> tryGetFixture(const PrefixName &name, std::optional<AccessType> access = {}) = 0;
        virtual swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access = {}) = 0;
        virtual swine_ptr<Fixture> getCurrentFixture() = 0;
        // An open fixture of the name, or null; opens nothing.
        virtual swine_ptr<Fixture> tryFindFixture(const PrefixName &name) const = 0;
        virtual bool close(const PrefixName &name) = 0;
        virtual void close(bool flag, ProcessTimer *timer = nullptr) = 0;
        // A name would convert to the flag: refused.
        bool close(const char *name) = delete;
        virtual std::shared_ptr<LangCache> getLangCache() const = 0;
        virtual bool isMutable() const = 0;
        // Null here.
        virtual std::shared_ptr<DataMaskingState> getDataMaskingState(const PrefixName &name) const;
        virtual std::shared_ptr<DataFilterState> getDataFilterState(const PrefixName &name) const;
        // This object here.
        virtual Snapshot &getHeadWorkspace();
        // None here.
        virtual std::optional<AccessType> tryGetAccessType() const;
        virtual std::uint64_t size() const = 0;

        // InputException "Prefix with name " + name + " not found" when none is open.
        swine_ptr<Fixture> findFixture(const PrefixName &name) const;
        // InputException "Prefix: " + name (or the UUID in decimal) + " not found".
        swine_ptr<Fixture> getFixture(const PrefixName &name, std::optional<AccessType> access = {});
        swine_ptr<Fixture> getFixture(std::uint64_t uuid, std::optional<AccessType> access = {});
    };

}
