// Keyed storage beside its references, measured in the same run:
//   - the key hash against FNV-1a (32-bit) and std::hash<std::string_view>;
//   - the table's add, find (present and absent) and delete at load factor 1
//     against std::unordered_map<std::string, void*> given the same hash
//     function and the same number of buckets;
//   - heap bytes per entry of both, for short and for longer keys.
// Lookups visit the keys in a shuffled order, so that the caches see the
// access pattern of a real workload rather than a sequential sweep.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/hash_table.h"

namespace {

uint32_t fnv1a(const char* data, int len)
{
    uint32_t h = 2166136261U;
    for (int i = 0; i < len; i++) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 16777619U;
    }
    return h;
}

struct KeyHash {
    size_t operator()(const std::string& s) const
    {
        return hash(s.data(), static_cast<int>(s.size()));
    }
};

using Map = std::unordered_map<std::string, void*, KeyHash>;

// Distinct keys of the form "key:<up to 10 digits>", at most 14 bytes: short
// enough for std::string to keep them inline. Key i carries the number
// (2i + salt) * 2654435761 mod 10^10, a bijection (the factor is prime to
// 10), so salt 0 and salt 1 give disjoint sets in a scattered order.
std::vector<std::string> make_keys(size_t n, unsigned salt, const char* prefix = "key:")
{
    std::vector<std::string> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; i++) {
        const uint64_t v = ((2 * i + salt) * 2654435761ULL) % 10000000000ULL;
        keys.push_back(prefix + std::to_string(v));
    }
    return keys;
}

std::vector<std::string> shuffled(std::vector<std::string> keys)
{
    // A fixed seed: every run probes in the same order.
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    return keys;
}

int value;

// ---- key hash ----------------------------------------------------------------

template <uint32_t (*H)(const char*, int)> void BM_Hash(benchmark::State& state)
{
    const auto len = static_cast<size_t>(state.range(0));
    std::string data(len, '\0');
    for (size_t i = 0; i < len; i++)
        data[i] = static_cast<char>(i * 37 + 11);
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(H(data.data(), static_cast<int>(len)));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}

uint32_t std_hash(const char* data, int len)
{
    return static_cast<uint32_t>(
        std::hash<std::string_view>{}(std::string_view(data, static_cast<size_t>(len))));
}

BENCHMARK_TEMPLATE(BM_Hash, hash)
    ->Name("hash/sfh")
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(1024);
BENCHMARK_TEMPLATE(BM_Hash, fnv1a)
    ->Name("hash/fnv1a")
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(1024);
BENCHMARK_TEMPLATE(BM_Hash, std_hash)
    ->Name("hash/std")
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(1024);

// ---- table and map -------------------------------------------------------------

struct Fixture {
    std::vector<std::string> keys;     // insertion order
    std::vector<std::string> lookups;  // the same keys, shuffled
    std::vector<std::string> absent;   // keys never added, shuffled
};

const Fixture& fixture(size_t n)
{
    static std::unordered_map<size_t, Fixture> cache;
    auto it = cache.find(n);
    if (it == cache.end()) {
        Fixture f{make_keys(n, 0), {}, shuffled(make_keys(n, 1))};
        f.lookups = shuffled(f.keys);
        it = cache.emplace(n, std::move(f)).first;
    }
    return it->second;
}

HashTable* filled_table(const Fixture& f)
{
    HashTable* ht = hash_table_create(static_cast<uint32_t>(f.keys.size()));
    for (const std::string& k : f.keys)
        hash_table_add(ht, k.c_str(), &value);
    return ht;
}

Map filled_map(const Fixture& f)
{
    Map m;
    m.rehash(f.keys.size());
    for (const std::string& k : f.keys)
        m.emplace(k, &value);
    return m;
}

void BM_TableAdd(benchmark::State& state)
{
    const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        state.PauseTiming();
        HashTable* ht = hash_table_create(static_cast<uint32_t>(f.keys.size()));
        state.ResumeTiming();
        for (const std::string& k : f.keys)
            benchmark::DoNotOptimize(hash_table_add(ht, k.c_str(), &value));
        state.PauseTiming();
        hash_table_free(ht);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.keys.size()));
}

void BM_MapAdd(benchmark::State& state)
{
    const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        state.PauseTiming();
        auto* m = new Map;
        m->rehash(f.keys.size());
        state.ResumeTiming();
        for (const std::string& k : f.keys)
            benchmark::DoNotOptimize(m->emplace(k, &value).second);
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.keys.size()));
}

template <bool Present> void BM_TableFind(benchmark::State& state)
{
    const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    HashTable* ht = filled_table(f);
    const std::vector<std::string>& probe = Present ? f.lookups : f.absent;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hash_table_find(ht, probe[i].c_str()));
        if (++i == probe.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    hash_table_free(ht);
}

template <bool Present> void BM_MapFind(benchmark::State& state)
{
    const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    const Map m = filled_map(f);
    const std::vector<std::string>& probe = Present ? f.lookups : f.absent;
    size_t i = 0;
    for (auto _ : state) {
        const auto it = m.find(probe[i]);
        benchmark::DoNotOptimize(it == m.end() ? nullptr : it->second);
        if (++i == probe.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TableDel(benchmark::State& state)
{
    const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        state.PauseTiming();
        HashTable* ht = filled_table(f);
        state.ResumeTiming();
        for (const std::string& k : f.lookups)
            hash_table_del(ht, k.c_str());
        state.PauseTiming();
        hash_table_free(ht);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.keys.size()));
}

void BM_MapDel(benchmark::State& state)
{
    const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        state.PauseTiming();
        auto* m = new Map(filled_map(f));
        state.ResumeTiming();
        for (const std::string& k : f.lookups)
            benchmark::DoNotOptimize(m->erase(k));
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.keys.size()));
}

#define TABLE_SIZES ->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kNanosecond)
BENCHMARK(BM_TableAdd)->Name("table/add") TABLE_SIZES;
BENCHMARK(BM_MapAdd)->Name("map/add") TABLE_SIZES;
BENCHMARK_TEMPLATE(BM_TableFind, true)->Name("table/find_present") TABLE_SIZES;
BENCHMARK_TEMPLATE(BM_MapFind, true)->Name("map/find_present") TABLE_SIZES;
BENCHMARK_TEMPLATE(BM_TableFind, false)->Name("table/find_absent") TABLE_SIZES;
BENCHMARK_TEMPLATE(BM_MapFind, false)->Name("map/find_absent") TABLE_SIZES;
BENCHMARK(BM_TableDel)->Name("table/del") TABLE_SIZES;
BENCHMARK(BM_MapDel)->Name("map/del") TABLE_SIZES;

// ---- heap bytes per entry --------------------------------------------------------

size_t heap_in_use()
{
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;  // chunks in the arena plus mmapped ones
}

void report_memory(const char* shape, const std::vector<std::string>& keys)
{
    const double n = static_cast<double>(keys.size());
    const size_t before_table = heap_in_use();
    HashTable* ht = hash_table_create(static_cast<uint32_t>(keys.size()));
    for (const std::string& k : keys)
        hash_table_add(ht, k.c_str(), &value);
    const double table = static_cast<double>(heap_in_use() - before_table) / n;
    hash_table_free(ht);

    const size_t before_map = heap_in_use();
    auto* m = new Map;
    m->rehash(keys.size());
    for (const std::string& k : keys)
        m->emplace(k, &value);
    const double map = static_cast<double>(heap_in_use() - before_map) / n;
    delete m;
    printf("memory %s keys=%zu table_bytes_per_entry=%.1f map_bytes_per_entry=%.1f ratio=%.3f\n",
           shape, keys.size(), table, map, table / map);
}

}  // namespace

// With --memory, prints the heap bytes per entry and exits; otherwise runs
// the benchmarks.
int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "--memory") {
        // Longer keys (up to 25 bytes) no longer fit inside a std::string.
        report_memory("short(<=14B)", make_keys(1000000, 0));
        report_memory("long(<=25B)", make_keys(1000000, 0, "account-number:"));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
