// Mutable object records: member lookup in a record of 20 members (a range test in its PosVT,
// a binary search in its IndexVT) beside a field read of a C++ struct through the same kind of
// pointer and std::lower_bound over a vector of 12-byte entries; and measure + write of the
// record into a buffer beside memcpy of its bytes and Python's struct.pack of 20 (u8, u64)
// pairs. The record's members are split into the two tables as object initializers split them.
// Counters: "ns_per_op" (ours), "<peer>_ns_per_op" and "vs_<peer>" (ours / peer).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/object/ObjectInitializer.hpp>
#include <object_model/object/o_object.hpp>

#include "Compare.hpp"

namespace
{

    using hvk::bench::compare;
    using hvk::object_model::o_object;
    using hvk::object_model::ObjectInitializer;
    using hvk::object_model::PosVT;
    using hvk::object_model::StorageClass;
    using hvk::object_model::XValue;
    using hvk::object_model::XValuesVector;

    constexpr std::size_t MEMBERS = 20;
    constexpr std::size_t LOOKUPS = 1024;

    // 20 members at 0..9 and 20, 30, .. 110: the split puts 0..20 in the PosVT, the rest in
    // the IndexVT.
    struct Record
    {
        // The order of the steps matters: the split fills the tables that measure() reads,
        // measure() gives the size of m_bytes, and write() then fills that buffer without being
        // told its length.
        Record() : m_values(32)
        {
            for (std::uint32_t i = 0; i < MEMBERS; ++i) {
                // Indexes ascend without duplicates: i = 9 gives 9, i = 10 gives 20 and i = 19
                // gives 20 + 9 * 10 = 110. The std::lower_bound peer relies on this order.
                m_indexes.push_back(i < 10 ? i : 20 + (i - 10) * 10);
                m_values.push_back(XValue(m_indexes.back(), std::uint8_t(StorageClass::INT64), 1000 + i), 0);
            }
            const auto [first, last] = ObjectInitializer::getDataFrom(m_values, m_data, m_first_index);
            m_first = first;
            m_last = last;
            m_bytes.resize(measure());
            write(m_bytes.data());
            std::mt19937 random(42);
            for (std::size_t i = 0; i < LOOKUPS; ++i) {
                // A probe is a position 0..19 in m_indexes, not a member index, so the lookups ask
                // only for members that exist. The fixed seed repeats the same sequence on each
                // run.
                m_probes.push_back(static_cast<std::uint32_t>(random() % MEMBERS));
            }
        }

        std::uint64_t measure() const
        {
            return o_object::measure(1, o_object::RefCounts{}, 2, m_data, m_first_index, m_first, m_last);
        }
        // The caller must provide measure() bytes at `at`, since no capacity is passed. The
        // arguments here and in measure() have to stay in step, or the measured size would no
        // longer describe what is written.
        void write(std::uint8_t *at) const
        {
            o_object::__new(at, 1, o_object::RefCounts{}, 2, m_data, m_first_index, m_first, m_last);
        }
        // A view into m_bytes rather than a copy, so it holds only while that vector lives and
        // keeps its storage.
        const o_object &record() const { return *reinterpret_cast<const o_object *>(m_bytes.data()); }

        XValuesVector m_values;
        PosVT::Data m_data;
        std::uint32_t m_first_index = 0;
        // Bounds of the entries the split left for the IndexVT. They are raw pointers, and a
        // memberwise copy of a Record would still point at the same entries as its source.
        const XValue *m_first = nullptr;
        const XValue *m_last = nullptr;
        std::vector<std::uint32_t> m_indexes;
        std::vector<std::uint8_t> m_bytes;
        std::vector<std::uint32_t> m_probes;
    };

    // The lower bound for a lookup: a probe is used directly as the array position, with no member
    // index to translate. Probe 12 reads m_fields[12] = 1012, the value the record holds for that
    // member.
    struct Plain
    {
        std::uint64_t m_fields[MEMBERS];
    };

    void BM_ObjectMemberLookup(benchmark::State &state)
    {
        const Record r;
        const o_object *record = &r.record();
        Plain plain_storage;
        for (std::size_t i = 0; i < MEMBERS; ++i) {
            plain_storage.m_fields[i] = 1000 + i;
        }
        const Plain *plain = &plain_storage;
        std::vector<XValue> entries;
        for (std::uint32_t i = 0; i < MEMBERS; ++i) {
            entries.push_back(XValue(r.m_indexes[i], std::uint8_t(StorageClass::INT64), 1000 + i));
        }
        std::uint64_t sum = 0;
        auto ours = [&] {
            for (const std::uint32_t probe : r.m_probes) {
                const std::uint32_t index = r.m_indexes[probe];
                std::pair<StorageClass, std::uint64_t> out;
                // The PosVT is asked first and the IndexVT only when it misses. Probe 3 is index 3
                // and ends in the PosVT with 1003; probe 12 is index 20 + 2 * 10 = 40, which
                // misses there and is found by the binary search with 1012.
                if (record->pos_vt().find(index, out) || record->index_vt().find(index, out)) {
                    sum += out.second;
                }
            }
            benchmark::DoNotOptimize(sum);
        };
        auto field = [&] {
            for (const std::uint32_t probe : r.m_probes) {
                // Makes the compiler treat the pointer as changed in each round, so the field is
                // loaded through it again instead of the loop being folded over known contents.
                benchmark::DoNotOptimize(plain);
                sum += plain->m_fields[probe];
            }
            benchmark::DoNotOptimize(sum);
        };
        auto lower_bound = [&] {
            for (const std::uint32_t probe : r.m_probes) {
                const std::uint32_t index = r.m_indexes[probe];
                const auto it = std::lower_bound(entries.begin(), entries.end(), index);
                // std::lower_bound yields the first entry not below the index, so equality still
                // has to be tested, as a lookup that may miss would need.
                if (it != entries.end() && it->getIndex() == index) {
                    sum += it->m_value;
                }
            }
            benchmark::DoNotOptimize(sum);
        };
        double ours_total = 0, field_total = 0, bound_total = 0;
        for (auto _ : state) {
            // The three loops run in turn within one iteration, so slow drift of the machine
            // touches them alike. Only the time of `ours` goes to SetIterationTime; the peers
            // appear through the counters alone.
            const double t = hvk::bench::timed(ours);
            field_total += hvk::bench::timed(field);
            bound_total += hvk::bench::timed(lower_bound);
            ours_total += t;
            state.SetIterationTime(t);
        }
        // One iteration makes 1024 lookups, so 2000 iterations give 2,048,000 operations. The
        // totals are in seconds, hence the factor 1e9; a ratio below 1 means the record was
        // faster.
        const double ops = double(state.iterations() * LOOKUPS);
        state.counters["ns_per_op"] = ours_total * 1e9 / ops;
        state.counters["struct_field_ns_per_op"] = field_total * 1e9 / ops;
        state.counters["lower_bound_ns_per_op"] = bound_total * 1e9 / ops;
        state.counters["vs_lower_bound"] = ours_total / bound_total;
    }
    BENCHMARK(BM_ObjectMemberLookup)->Iterations(2000)->UseManualTime();

    constexpr std::size_t WRITES = 256;

    void BM_ObjectRecordWrite(benchmark::State &state)
    {
        const Record r;
        // Room for 256 records end to end. `ours` and `copy` both fill it from the start,
        // advancing by the same record size, so the last record ends exactly at the end of the
        // buffer.
        std::vector<std::uint8_t> buffer(r.m_bytes.size() * WRITES);
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
        }
        // Needs a running interpreter, hence the check above. It is declared before the Python
        // objects so that they are destroyed first, while the lock is still held.
        hvk::python::GIL_Lock gil;
        // struct.pack of 20 (u8, u64) pairs, arguments built once.
        const hvk::python::shared_py_object module(PyImport_ImportModule("struct"));
        const hvk::python::shared_py_object pack(PyObject_GetAttrString(module.get(), "pack"));
        // Slot 0 is the format and pair i takes slots 1 + 2i and 2 + 2i, so the last pair fills 39
        // and 40 of the 41 slots. PyTuple_SET_ITEM takes over the references, so the new objects
        // need no release here.
        const hvk::python::shared_py_object args(PyTuple_New(1 + 2 * MEMBERS));
        std::string format = "<";
        for (std::size_t i = 0; i < MEMBERS; ++i) {
            format += "BQ";
            PyTuple_SET_ITEM(args.get(), 1 + 2 * i, PyLong_FromLong(4));
            PyTuple_SET_ITEM(args.get(), 2 + 2 * i, PyLong_FromUnsignedLongLong(1000 + i));
        }
        // Set last because the format is complete only after the loop. With "<" there is no
        // padding: a "BQ" pair takes 9 bytes, 180 for all 20.
        PyTuple_SET_ITEM(args.get(), 0, PyUnicode_FromString(format.c_str()));

        auto ours = [&] {
            std::uint8_t *at = buffer.data();
            for (std::size_t i = 0; i < WRITES; ++i) {
                // Measured anew for each record, so the figure covers both passes over the
                // members, sizing and writing.
                const std::uint64_t size = r.measure();
                r.write(at);
                at += size;
            }
            benchmark::DoNotOptimize(buffer.data());
        };
        auto copy = [&] {
            std::uint8_t *at = buffer.data();
            for (std::size_t i = 0; i < WRITES; ++i) {
                std::memcpy(at, r.m_bytes.data(), r.m_bytes.size());
                benchmark::DoNotOptimize(at);
                at += r.m_bytes.size();
            }
            benchmark::ClobberMemory();
        };
        auto struct_pack = [&] {
            for (std::size_t i = 0; i < WRITES; ++i) {
                // The result is a new bytes object dropped at the end of the round, so its
                // allocation and release count towards this peer, while the other two reuse one
                // buffer.
                hvk::python::shared_py_object packed(PyObject_Call(pack.get(), args.get(), nullptr));
                benchmark::DoNotOptimize(packed.get());
            }
        };
        double ours_total = 0, copy_total = 0, pack_total = 0;
        for (auto _ : state) {
            const double t = hvk::bench::timed(ours);
            copy_total += hvk::bench::timed(copy);
            pack_total += hvk::bench::timed(struct_pack);
            ours_total += t;
            state.SetIterationTime(t);
        }
        const double ops = double(state.iterations() * WRITES);
        state.counters["ns_per_op"] = ours_total * 1e9 / ops;
        state.counters["memcpy_ns_per_op"] = copy_total * 1e9 / ops;
        state.counters["struct_pack_ns_per_op"] = pack_total * 1e9 / ops;
        state.counters["vs_struct_pack"] = ours_total / pack_total;
        state.counters["record_bytes"] = double(r.m_bytes.size());
    }
    BENCHMARK(BM_ObjectRecordWrite)->Iterations(2000)->UseManualTime();

}
