// Object id text round trip (toBase32, then tryFromBase32) beside bare base32_encode and
// base32_decode of the same bytes: what the id adds is its packing and its bounded parse.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <core/utils/base32.hpp>
#include <object_model/value/ObjectId.hpp>

namespace
{

    using hvk::object_model::ObjectId;
    using hvk::object_model::StorageClass;

    constexpr std::size_t ID_COUNT = 64;

    // Ids of one prefix over addresses of growing widths, as a prefix hands them out.
    std::vector<ObjectId> makeIds()
    {
        std::vector<ObjectId> ids;
        for (std::size_t i = 0; i < ID_COUNT; ++i) {
            const std::uint64_t address = (std::uint64_t(4096) << (i % 24)) + 48 * i;
            ids.push_back({0x9E3779B97F4A7C15, hvk::UniqueAddress(hvk::Address(address), std::uint16_t(i)),
                           i % 8 == 0 ? StorageClass::HVK_CLASS : StorageClass::OBJECT_REF});
        }
        return ids;
    }

    void BM_ObjectIdTextRoundTrip(benchmark::State &state)
    {
        const std::vector<ObjectId> ids = makeIds();
        char text[ObjectId::TEXT_CAPACITY];
        std::size_t i = 0;
        for (auto _ : state) {
            ids[i].toBase32(text);
            benchmark::DoNotOptimize(ObjectId::tryFromBase32(text));
            i = (i + 1) % ID_COUNT;
        }
    }

    void BM_Base32BytesRoundTrip(benchmark::State &state)
    {
        // the bytes each id's text holds
        std::vector<std::vector<std::uint8_t>> bytes;
        for (const ObjectId &id : makeIds()) {
            const std::string text = id.toUUIDString();
            std::vector<std::uint8_t> decoded(ObjectId::TEXT_CAPACITY);
            hvk::base32_decode(text.c_str(), decoded.data(), decoded.size());
            decoded.resize(text.size() * 5 / 8);
            bytes.push_back(decoded);
        }
        char text[ObjectId::TEXT_CAPACITY];
        std::uint8_t out[ObjectId::TEXT_CAPACITY];
        std::size_t i = 0;
        for (auto _ : state) {
            hvk::base32_encode(bytes[i].data(), bytes[i].size(), text);
            benchmark::DoNotOptimize(hvk::base32_decode(text, out, sizeof(out)));
            benchmark::ClobberMemory();
            i = (i + 1) % ID_COUNT;
        }
    }

}

BENCHMARK(BM_ObjectIdTextRoundTrip);
BENCHMARK(BM_Base32BytesRoundTrip);
