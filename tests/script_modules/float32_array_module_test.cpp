#include "script_modules/float32_array_module.h"

#include "foundation/array.h"
#include "script_modules/script_module_fixture.h"
#include "support/test_allocator.h"

#include <vector>

namespace ironfern {
namespace float32_array_module_test {

struct Float32ArrayTest : test::ScriptModuleTest {
    Float32ArrayTest()
    {
        register_float32_array_module(state, allocator);
        register_modules([](lua_State *) {});
        lua_register(state, "capacity", capacity);
    }
    // What other subsystems see: the userdata holds the Array<f32> record.
    static int capacity(lua_State *state)
    {
        Array<f32> *record;
        std::memcpy(&record, lua_touserdata(state, 1), sizeof record);
        lua_pushinteger(state, record->capacity());
        return 1;
    }
    ~Float32ArrayTest() override
    {
        // Every record and element block goes back to the module's allocator with the state.
        default_allocator()->make_delete(environment);
        environment = nullptr;
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }

    test::TestAllocator allocator{"script"};
};

TEST_F(Float32ArrayTest, ElementsGrowthAndMethods)
{
    const test::ScriptCase cases[] = {
        // A new array is empty; pushes append, elements are 0-based.
        {"local a = Float32Array() local n = #a a:push(1, 2, 3) return n, #a, a[0], a[2], a:size()", "0; 3; 1; 3; 3"},
        // Capacity: 10 after the first push, 30 once the eleventh element arrives.
        {"local a = Float32Array() a:push(1) local c1 = capacity(a) for i = 2, 11 do a:push(i) end"
         " return c1, capacity(a), a[10]",
         "10; 30; 11"},
        // resize grows to the larger of n and 2 x capacity + 10; shrinking keeps the capacity.
        {"local a = Float32Array() a:resize(4) local c1 = capacity(a) a:resize(100) local c2 = capacity(a)"
         " a:resize(1) return #a, c1, c2, capacity(a)",
         "1; 10; 100; 100"},
        // Values become 32-bit floats; a non-number pushes 0; set, get and index assignment agree.
        {"local a = Float32Array() a:push(0.1, 'x', {}) a[1] = 2.5 a:set(2, -1) return a[0], a:get(1), a[2]",
         "0.100000001; 2.5; -1"},
        // A string key longer than one character finds the module's functions; one character is an index.
        {"local a = Float32Array() a:push(7) return a.size == Float32Array.size, a['0']", "true; 7"},
        // swap exchanges the contents of the two records.
        {"local a, b = Float32Array(), Float32Array() a:push(1) b:push(1, 2, 3) a:swap(b) return #a, #b, a[2]",
         "3; 1; 3"},
        // interleave takes element j of every array in turn; one array gives a copy; an empty list an empty array.
        {"local x, y, z = Float32Array(), Float32Array(), Float32Array() x:push(1, 2) y:push(3, 4) z:push(5, 6, 9)"
         " local r = Float32Array.interleave({x, y, z}) return #r, r[0], r[1], r[2], r[3], r[4], r[5]",
         "6; 1; 3; 5; 2; 4; 6"},
        {"local x = Float32Array() x:push(1, 2) local r = Float32Array.interleave({x}) x[0] = 9 return #r, r[0], r[1]",
         "2; 1; 2"},
        {"return #Float32Array.interleave({})", "0"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(Float32ArrayTest, ArithmeticMakesNewArrays)
{
    ASSERT_EQ(run("function array(...) local a = Float32Array() a:push(...) return a end "
                  "function text(a) local t = {} for i = 0, #a - 1 do t[#t + 1] = string.format('%.9g', a[i]) end"
                  " return table.concat(t, ' ') end"),
              "");
    const test::ScriptCase cases[] = {
        // A number on either side of + gives the same; - exchanged gives the negation.
        {"local a = array(1, 2, 3) return text(a + 1), text(1 + a), text(Float32Array.add(a, 1))",
         "2 3 4; 2 3 4; 2 3 4"},
        {"local a = array(1, 2, 3) return text(a - 1), text(1 - a)", "0 1 2; 0 -1 -2"},
        // Two arrays: the result has the shorter one's size.
        {"return text(array(1, 2, 3) * array(2, 2, 2, 2, 2)), text(Float32Array.sub(array(5, 5), array(1, 2, 3)))",
         "2 4 6; 4 3"},
        // Division by zero or NaN gives 0 (all zeros for a scalar divisor).
        {"local a = array(1, 2, 3) return text(a / 0), text(a / (0 / 0)), text(a / array(2, 0, 4)), text(6 / a)",
         "0 0 0; 0 0 0; 0.5 0 0.75; 6 3 2"},
        {"return text(6 / array(0, 3))", "0 2"},
        // Unary minus flips the sign bit (zero becomes negative zero); sqrt of a negative is NaN.
        {"return text(-array(0, 1, -2)), text(Float32Array.sqrt(array(4, 2.25, -1)))", "-0 -1 2; 2 1.5 nan"},
        // The operands stay as they were.
        {"local a = array(1, 2) local b = a * 3 return text(a), text(b)", "1 2; 3 6"},
    };
    for (const test::ScriptCase &c : cases) {
        std::string result = run(c.snippet);
        // glibc prints NaN with its sign; the sign of sqrt's NaN is not what is tested.
        for (std::string::size_type at; (at = result.find("-nan")) != std::string::npos;)
            result.erase(at, 1);
        EXPECT_EQ(result, c.expected) << c.snippet;
    }
}

TEST_F(Float32ArrayTest, BadIndicesCountsAndOperandsRaise)
{
    const test::ScriptCase cases[] = {
        // Reading or writing at or beyond the size, or below 0.
        {"local a = Float32Array() a:push(1) return pcall(function() return a[1] end)",
         "false; snippet:1: Float32Array.get: index 1 outside the array of 1 elements"},
        {"local a = Float32Array() return pcall(a.set, a, -1, 5)",
         "false; Float32Array.set: index -1 outside the array of 0 elements"},
        {"local a = Float32Array() return pcall(function() a[0] = 1 end)",
         "false; snippet:1: Float32Array.set: index 0 outside the array of 0 elements"},
        // Negative and impossible counts.
        {"local a = Float32Array() return pcall(a.resize, a, -1)",
         "false; Float32Array.resize: -1 is no element count"},
        {"local a = Float32Array() return pcall(a.resize, a, 2^40)",
         "false; Float32Array.resize: 1099511627776 is no element count"},
        // interleave: arrays shorter than the first, entries that are no arrays, no list.
        {"local x, y = Float32Array(), Float32Array() x:push(1, 2) y:push(1)"
         " return pcall(Float32Array.interleave, {x, y})",
         "false; Float32Array.interleave: array 2 has 1 elements, fewer than the first's 2"},
        {"return pcall(Float32Array.interleave, {Float32Array(), 5})",
         "false; Float32Array.interleave: entry 2 is a number, not a Float32Array"},
        // Operands that are neither arrays nor numbers, and methods called on something else.
        {"return pcall(function() return Float32Array() + {} end)",
         "false; snippet:1: Float32Array.add: operands must be Float32Arrays or numbers (got Float32Array and table)"},
        {"return pcall(Float32Array.push, {}, 1)",
         "false; bad argument #1 to 'Float32Array.push' (Float32Array expected, got table)"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(Float32ArrayTest, RefusedMemoryIsALuaErrorAndCollectedArraysAreFreed)
{
    // The second allocation of the snippet is the element block (the first is the record).
    allocator.fail_nth(2);
    EXPECT_EQ(run("local a = Float32Array() return pcall(a.resize, a, 1000)"),
              "false; Float32Array.resize: script cannot give 1000 elements");
    allocator.fail_nth(0);
    EXPECT_EQ(run("for i = 1, 100 do local a = Float32Array() a:push(i) end collectgarbage() collectgarbage()"
                  " return 0"),
              "0");
}

// Hands a freed block out again for the next request of the same size, as the engine's slot allocator does, so a
// new array lands at the address of one just freed.
class AddressReusingAllocator : public Allocator {
public:
    explicit AddressReusingAllocator(test::TestAllocator &backing) : Allocator("script"), m_backing(backing) {}
    ~AddressReusingAllocator() override
    {
        for (const Kept &kept : m_kept)
            m_backing.deallocate(kept.pointer);
    }
    MemoryBlock allocate(u64 size, u32 alignment) override
    {
        for (size_t i = m_kept.size(); i-- > 0;) {
            if (m_kept[i].size == size) {
                void *pointer = m_kept[i].pointer;
                m_kept.erase(m_kept.begin() + long(i));
                return {pointer, m_backing.allocated_size(pointer)};
            }
        }
        return m_backing.allocate(size, alignment);
    }
    u64 deallocate(void *pointer) override
    {
        if (!pointer)
            return 0;
        // The size asked for is what the block is found by; the test allocator's usable size equals it.
        const u64 size = m_backing.allocated_size(pointer);
        m_kept.push_back({pointer, size});
        return size;
    }
    u64 allocated_size(void *pointer) override { return m_backing.allocated_size(pointer); }
    // Blocks handed out and not given back.
    u64 live_blocks() const { return m_backing.live_blocks() - m_kept.size(); }

private:
    struct Kept {
        void *pointer;
        u64 size;
    };
    test::TestAllocator &m_backing;
    std::vector<Kept> m_kept;
};

struct Float32ArrayFinaliserTest : test::ScriptModuleTest {
    Float32ArrayFinaliserTest()
    {
        register_float32_array_module(state, reusing);
        register_modules([](lua_State *) {});
    }
    ~Float32ArrayFinaliserTest() override
    {
        default_allocator()->make_delete(environment);
        environment = nullptr;
        EXPECT_EQ(reusing.live_blocks(), 0u) << "an array's record or elements leaked";
    }
    test::TestAllocator backing{"script backing"};
    AddressReusingAllocator reusing{backing};
};

TEST_F(Float32ArrayFinaliserTest, AFinaliserCalledByHandIsHarmless)
{
    // The array finalised by hand raises when used; the next array made at its address is alive and whole, and the
    // collector's own finaliser run later frees nothing twice.
    EXPECT_EQ(run("local a = Float32Array() a:push(1)\n"
                  "Float32Array.__gc(a) Float32Array.__gc(a)\n"
                  "local ok, message = pcall(a.size, a)\n"
                  "local b = Float32Array() b:push(5, 6)\n"
                  "return ok, message, b:size(), b[1]"),
              "false; bad argument #1 to 'Float32Array.size' (Float32Array expected, got Float32Array); 2; 6");
    EXPECT_EQ(run("collectgarbage() collectgarbage() return 0"), "0");
    // Wrong values given to the finaliser are ignored.
    EXPECT_EQ(run("Float32Array.__gc({}) Float32Array.__gc(1) Float32Array.__gc() return 0"), "0");
}

} // namespace float32_array_module_test
} // namespace ironfern
