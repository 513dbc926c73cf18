// PropertyBlock get and set (a float overwritten in place) with 4, 16 and 64 keys against std::unordered_map and
// absl::flat_hash_map from key to the same 8-byte value, and KeyedEntityLists gather of one tag (64 tags of 256
// pairs, filed interleaved) against an std::unordered_map of std::vectors. Keys are property keys of generated
// names, looked up in a shuffled order. After the runs a table prints each alternative's time relative to the
// engine's (> 1 means the engine is faster).
#include "entity/property_block.h"
#include "entity/keyed_entity_lists.h"
#include "entity/property_key.h"

#include "support/bench_support.h"
#include <absl/container/flat_hash_map.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace bench_property_block {

using ironfern::f32;
using ironfern::u32;
using ironfern::u64;
using ironfern::u8;

// Lives at namespace scope so it outlasts the lists and the output array that gather_lists builds
// on it.
bench_support::MallocAllocator g_allocator;

// Gives the keys of prop_0.value to prop_(n-1).value, in that order. The same n therefore yields
// the same keys for each table under test.
std::vector<u32> keys_for(u32 n)
{
    std::vector<u32> keys;
    // The longest path, with a ten-digit index, takes 22 bytes including the terminator, so
    // nothing is cut off.
    char path[32];
    for (u32 i = 0; i < n; ++i) {
        std::snprintf(path, sizeof path, "prop_%u.value", unsigned(i));
        keys.push_back(ironfern::property_key_from_path(path));
    }
    return keys;
}

// Repeats the key list 64 times and shuffles the whole, so each key comes up equally often but in
// no short repeating pattern. 4 keys give 256 lookups, 64 keys give 4096.
std::vector<u32> lookups_for(const std::vector<u32> &keys)
{
    std::vector<u32> order;
    for (u32 r = 0; r < 64; ++r)
        order.insert(order.end(), keys.begin(), keys.end());
    // The fixed seed gives each table the same lookup order for a given n, which keeps their times
    // comparable.
    std::mt19937 random(3);
    std::shuffle(order.begin(), order.end(), random);
    return order;
}

struct Value {
    u32 type;
    u32 bits;
};

// Storage is sized once from n: 64 bytes for 4 keys, 784 for 64. set passes only the raw pointer,
// so the vector can't grow, and n has to cover all distinct keys that will be set.
struct Block {
    static constexpr const char *NAME = "PropertyBlock";
    std::vector<u8> bytes;
    explicit Block(u32 n) : bytes(16 + 12 * n) { ironfern::init_property_block(bytes.data(), u32(bytes.size())); }
    void set(u32 key, f32 v)
    {
        ironfern::set_property_value(bytes.data(), key, ironfern::PropertyValue::from_float(v));
    }
    u32 get(u32 key) const { return ironfern::get_property_value(bytes.data(), key).bits; }
};

struct StdMap {
    static constexpr const char *NAME = "std::unordered_map";
    std::unordered_map<u32, Value> map;
    // The key count is ignored and nothing is reserved; the map grows while the benchmark fills
    // it, before timing starts.
    explicit StdMap(u32) {}
    void set(u32 key, f32 v)
    {
        Value &slot = map[key];
        slot.type = 2;
        // Copies the float's bit pattern, so get can return it as an integer just as Block does.
        std::memcpy(&slot.bits, &v, 4);
    }
    u32 get(u32 key) const
    {
        auto it = map.find(key);
        return it == map.end() ? 0 : it->second.bits;
    }
};

struct AbslMap {
    static constexpr const char *NAME = "absl::flat_hash_map";
    absl::flat_hash_map<u32, Value> map;
    explicit AbslMap(u32) {}
    void set(u32 key, f32 v)
    {
        // The reference is used up before the next insertion, which could rehash this map and move
        // its values.
        Value &slot = map[key];
        slot.type = 2;
        std::memcpy(&slot.bits, &v, 4);
    }
    u32 get(u32 key) const
    {
        auto it = map.find(key);
        return it == map.end() ? 0 : it->second.bits;
    }
};

// Times one lookup per iteration. The table is filled beforehand with the keys that order is drawn
// from, so the maps' not-found branch isn't what gets measured.
template <class T> void get(benchmark::State &state)
{
    const u32 n = u32(state.range(0));
    const std::vector<u32> keys = keys_for(n);
    const std::vector<u32> order = lookups_for(keys);
    T table(n);
    for (u32 k : keys)
        table.set(k, 1.5f);
    size_t i = 0;
    u32 sum = 0;
    for (auto _ : state) {
        sum += table.get(order[i]);
        // Wraps with a compare, sparing the timed loop a division.
        if (++i == order.size())
            i = 0;
    }
    // Summing the results and consuming the sum here keeps the compiler from dropping the lookups.
    benchmark::DoNotOptimize(sum);
}

// Times one overwrite per iteration: the first pass inserts all keys, so the timed sets add none.
template <class T> void set(benchmark::State &state)
{
    const u32 n = u32(state.range(0));
    const std::vector<u32> keys = keys_for(n);
    const std::vector<u32> order = lookups_for(keys);
    T table(n);
    for (u32 k : keys)
        table.set(k, 1.5f);
    // Each value is made from the position alone: a running float sum would chain every set to the one before
    // through the float unit, and how long that chain is depends on the register each table keeps the value in.
    size_t i = 0;
    for (auto _ : state) {
        table.set(order[i], f32(u32(i)));
        if (++i == order.size())
            i = 0;
    }
    benchmark::DoNotOptimize(table);
}

// --- keyed lists --------------------------------------------------------------------------------------------------

constexpr u32 TAGS = 64;
constexpr u32 PAIRS = 256;

// Filing walks the tags inside the pairs, so two successive pairs of one tag are 64 adds apart.
void gather_lists(benchmark::State &state)
{
    ironfern::KeyedEntityLists lists(g_allocator);
    for (u32 p = 0; p < PAIRS; ++p)
        for (u32 t = 0; t < TAGS; ++t)
            lists.add(p + 1, t, &t, 1);
    ironfern::Array<ironfern::EntityValuePair> out(g_allocator);
    u32 tag = 0;
    for (auto _ : state) {
        out.clear();
        lists.gather(tag, out);
        benchmark::DoNotOptimize(out.data());
        // 17 shares no factor with 64, so the walk 0, 17, 34, 51, 4 and on reaches all 64 tags
        // before repeating.
        tag = (tag + 17) % TAGS;
    }
}

void gather_std(benchmark::State &state)
{
    std::unordered_map<u32, std::vector<ironfern::EntityValuePair>> lists;
    for (u32 p = 0; p < PAIRS; ++p)
        for (u32 t = 0; t < TAGS; ++t)
            lists[t].push_back({p + 1, t});
    std::vector<ironfern::EntityValuePair> out;
    u32 tag = 0;
    for (auto _ : state) {
        // Clearing keeps the capacity, so once the vector has held 256 pairs later iterations
        // don't allocate.
        out.clear();
        auto it = lists.find(tag);
        if (it != lists.end())
            out.insert(out.end(), it->second.begin(), it->second.end());
        benchmark::DoNotOptimize(out.data());
        tag = (tag + 17) % TAGS;
    }
}

// Looks up recorded times by benchmark name after the run, so the names built here must match
// those in register_all, including the key count the library appends, as in get/PropertyBlock/16.
class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        std::printf("\nTime relative to the engine (> 1: the engine is faster)\n");
        std::printf("%-8s %5s %16s %20s %21s\n", "op", "keys", "PropertyBlock ns", StdMap::NAME, AbslMap::NAME);
        char name[96];
        for (const char *op : {"get", "set"})
            for (long n : {4L, 16L, 64L}) {
                double t[3];
                // The engine comes first because t[0] is the divisor: 2 ns against a map's 6 ns
                // prints 3.00x.
                const char *libraries[3] = {Block::NAME, StdMap::NAME, AbslMap::NAME};
                for (u32 l = 0; l < 3; ++l) {
                    std::snprintf(name, sizeof name, "%s/%s/%ld", op, libraries[l], n);
                    t[l] = time_of(name);
                }
                // Skips the row when there is no positive engine time to divide by.
                if (t[0] > 0)
                    std::printf("%-8s %5ld %16.2f %19.2fx %20.2fx\n", op, n, t[0], t[1] / t[0], t[2] / t[0]);
            }
        double base = time_of("gather/KeyedEntityLists");
        double s = time_of("gather/std::unordered_map of vectors");
        if (base > 0)
            std::printf("gather of %u pairs: KeyedEntityLists %.1f ns, unordered_map of vectors %.2fx\n", PAIRS, base,
                        s / base);
    }
};

// The key counts and name strings are repeated in print_ratios; change both together.
void register_all()
{
    for (long n : {4L, 16L, 64L}) {
        benchmark::RegisterBenchmark("get/PropertyBlock", get<Block>)->Arg(n);
        benchmark::RegisterBenchmark("get/std::unordered_map", get<StdMap>)->Arg(n);
        benchmark::RegisterBenchmark("get/absl::flat_hash_map", get<AbslMap>)->Arg(n);
        benchmark::RegisterBenchmark("set/PropertyBlock", set<Block>)->Arg(n);
        benchmark::RegisterBenchmark("set/std::unordered_map", set<StdMap>)->Arg(n);
        benchmark::RegisterBenchmark("set/absl::flat_hash_map", set<AbslMap>)->Arg(n);
    }
    benchmark::RegisterBenchmark("gather/KeyedEntityLists", gather_lists);
    benchmark::RegisterBenchmark("gather/std::unordered_map of vectors", gather_std);
}

} // namespace bench_property_block

int main(int argc, char **argv)
{
    // Takes the library's own flags out of argv, so whatever remains is reported as unrecognized
    // and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench_property_block::register_all();
    bench_property_block::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Has to follow the run, which is what fills the reporter with times.
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
