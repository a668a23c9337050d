// A stored class's member lookups beside their in-memory peers: findField of 10^6 names that
// hit among 100 members beside std::unordered_map<std::string, ...>::find, and getMember of
// 10^6 FieldIDs beside indexing a std::vector of the same members. The prefix lives in a
// temporary directory, without a lock file or collector.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <object_model/class/Class.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Workspace.hpp>

#include "Compare.hpp"
#include "TempDir.hpp"

namespace
{

    using hvk::object_model::Class;
    using hvk::object_model::FieldID;

    // Builds one class in a throwaway prefix, then times two ways of reaching its members against
    // standard containers filled from that same class. Each benchmark owns a Prefix, draws its
    // probe order from picks and hands compare two lambdas that walk the same index list, the
    // class first and the peer second. Both lambdas sum something out of what they find, so that
    // the lookups cannot be optimised away. Filling the peers happens before compare is called and
    // so stays outside both lambdas.
    constexpr hvk::LockFlags NO_LOCK{.skip_lock = true};
    constexpr std::uint32_t MEMBERS = 100;
    constexpr std::size_t LOOKUPS = 1000000;

    // Members are destroyed in reverse order of declaration, so m_dir goes last, after the
    // workspace whose root it is. Keep it first.
    struct Prefix
    {
        hvk::bench::TempDir m_dir;
        std::unique_ptr<hvk::Workspace> m_workspace;
        hvk::swine_ptr<hvk::Fixture> m_fixture;
        std::shared_ptr<Class> m_class;
        std::vector<std::string> m_names;

        Prefix()
        {
            m_workspace = std::make_unique<hvk::Workspace>(
                m_dir.root(), std::optional<std::uint64_t>(), std::optional<std::uint64_t>(),
                std::optional<std::uint64_t>(), std::optional<std::uint32_t>(),
                [](hvk::swine_ptr<hvk::Fixture> &, bool, bool, bool) {}, std::shared_ptr<hvk::Config>(), NO_LOCK);
            m_workspace->stopThreads();
            m_fixture = m_workspace->open("a", hvk::AccessType::READ_WRITE);
            // Held to the end of the constructor, so it covers both the creation of the class and
            // the addField loop.
            hvk::FixtureLock lock(m_fixture);
            m_class = std::make_shared<Class>(m_fixture, "Bench", std::nullopt, nullptr, nullptr,
                                              std::vector<std::string>(), hvk::object_model::ClassFlags(), nullptr);
            for (std::uint32_t i = 0; i < MEMBERS; ++i) {
                m_names.push_back("member_" + std::to_string(i));
                // Members 0, 3, ..., 99 pass 2 (34 of the 100) and the other 66 pass 0, so the
                // random picks meet both settings.
                m_class->addField(m_names.back(), i % 3 == 0 ? 2 : 0);
            }
        }
        ~Prefix()
        {
            // The class and the fixture handle are let go before the workspace closes, so that
            // neither outlives the workspace it came from.
            m_class.reset();
            m_fixture = {};
            m_workspace->close(false);
        }
    };

    // LOOKUPS indices in [0, count), the same sequence on each run because the seed is fixed.
    // count must not be 0, as it is the divisor.
    std::vector<std::uint32_t> picks(std::uint32_t count)
    {
        std::mt19937 rng(31);
        std::vector<std::uint32_t> result(LOOKUPS);
        for (std::uint32_t &pick : result) {
            pick = static_cast<std::uint32_t>(rng() % count);
        }
        return result;
    }

    void BM_ClassFindField(benchmark::State &state)
    {
        const Prefix prefix;
        std::unordered_map<std::string, Class::MemberLoc> peer;
        for (const std::string &name : prefix.m_names) {
            // The peer stores what findField itself returned, so both sides yield the same sums.
            // The names are distinct, so emplace drops none of them.
            peer.emplace(name, prefix.m_class->findField(name));
        }
        const std::vector<std::uint32_t> work = picks(MEMBERS);
        hvk::bench::compare(
            state, "unordered_map", LOOKUPS,
            [&] {
                std::uint64_t sum = 0;
                for (const std::uint32_t i : work) {
                    sum += prefix.m_class->findField(prefix.m_names[i]).first.primary().getLongIndex();
                }
                benchmark::DoNotOptimize(sum);
            },
            [&] {
                std::uint64_t sum = 0;
                for (const std::uint32_t i : work) {
                    // Dereferenced without a test against end(), which holds because the picks
                    // index the very names put in the peer.
                    sum += peer.find(prefix.m_names[i])->second.first.primary().getLongIndex();
                }
                benchmark::DoNotOptimize(sum);
            });
    }
    BENCHMARK(BM_ClassFindField)->UseManualTime()->Iterations(10);

    void BM_ClassGetMember(benchmark::State &state)
    {
        const Prefix prefix;
        std::vector<Class::Member> peer;
        std::vector<FieldID> field_ids;
        for (const std::string &name : prefix.m_names) {
            // findField yields a range of IDs, so one name may add several entries. field_ids and
            // peer grow in step: index i means the same member in both.
            for (const auto &[field_id, fidelity] : prefix.m_class->findField(name).first) {
                field_ids.push_back(field_id);
                peer.push_back(prefix.m_class->getMember(field_id));
            }
        }
        // Sized by the IDs gathered, not by MEMBERS, since the two counts may differ.
        const std::vector<std::uint32_t> work = picks(static_cast<std::uint32_t>(field_ids.size()));
        hvk::bench::compare(
            state, "std_vector", LOOKUPS,
            [&] {
                std::uint64_t sum = 0;
                for (const std::uint32_t i : work) {
                    const Class::Member member = prefix.m_class->getMember(field_ids[i]);
                    sum += member.m_fidelity + member.m_name.size();
                }
                benchmark::DoNotOptimize(sum);
            },
            [&] {
                std::uint64_t sum = 0;
                for (const std::uint32_t i : work) {
                    // Copied into a local like the result of getMember above; a reference here
                    // would spare the peer that cost.
                    const Class::Member member = peer[i];
                    sum += member.m_fidelity + member.m_name.size();
                }
                benchmark::DoNotOptimize(sum);
            });
    }
    BENCHMARK(BM_ClassGetMember)->UseManualTime()->Iterations(10);

}
