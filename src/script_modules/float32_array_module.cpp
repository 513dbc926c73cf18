// Record layout {u32 size, u32 capacity, f32 *elements, Allocator *} is the engine's Array<f32>; growth follows its
// rule (2 x capacity + 10, or the count asked when larger) and added elements are not cleared. Memory comes through
// Allocator::allocate here rather than Array's own growth so that a refused request is a Lua error, not the end of
// the process.
#include "script_modules/float32_array_module.h"

#include "foundation/array.h"
#include "foundation/temp_allocator.h"
#include "script/script_registration.h"
#include "script/script_value.h"

#include <cmath>
#include <cstring>
#include <lua.hpp>

namespace ironfern {

namespace float32_array_module {

// Also the registry key under which the module table is found, both by index and at registration.
const char *const MODULE = "Float32Array";

// Array<f32> with growth that reports a refused allocation instead of ending the process. Adds no members, so a
// record is read as an Array<f32> by everyone else.
class Record : public Array<f32> {
public:
    explicit Record(Allocator &allocator) : Array<f32>(allocator) {}

    // Capacity for at least n elements by the growth rule; false (nothing changed) when the allocator refuses.
    bool reserve_grown(u32 n)
    {
        // Covers n = 0 as well, so making an empty array asks for no element memory.
        if (n <= m_capacity)
            return true;
        // From capacity 0, a request for 1 element gives 10; from 10, a request for 11 gives 30,
        // while a request for 100 gives 100.
        const u32 capacity = grown_capacity(m_capacity, n);
        // The new block is obtained before the old one is touched, so a refusal leaves elements,
        // size and capacity as they were.
        f32 *fresh = static_cast<f32 *>(m_allocator->allocate(u64(capacity) * sizeof(f32), 4).pointer);
        if (!fresh)
            return false;
        // Only the live elements move over; the rest of the new block stays uninitialised. An
        // empty array skips the copy because memcpy needs valid pointers even for zero bytes.
        if (m_size)
            std::memcpy(fresh, m_data, u64(m_size) * sizeof(f32));
        m_allocator->deallocate(m_data);
        m_data = fresh;
        m_capacity = capacity;
        return true;
    }
    // Neither checks the capacity nor clears anything: call reserve_grown first, and write the
    // added elements before they are read.
    void set_size(u32 n) { m_size = n; }
};
static_assert(sizeof(Record) == sizeof(Array<f32>));

// Upvalue 1 is the allocator given at registration, so this works only inside closures registered
// with it.
Allocator &module_allocator(lua_State *state)
{
    return *static_cast<Allocator *>(lua_touserdata(state, lua_upvalueindex(1)));
}

// The record of a Float32Array at index, or null for any other value (and for an array already finalised).
Record *to_array(lua_State *state, i32 index)
{
    // The userdata block holds just a pointer to the record, not the record itself. After gc has
    // zeroed the block the pointer reads as null, which callers treat like a value of the wrong
    // type.
    const void *block = module_userdata(state, index, MODULE, sizeof(void *));
    if (!block)
        return nullptr;
    Record *record;
    std::memcpy(&record, block, sizeof record);
    return record;
}

Record *check_array(lua_State *state, i32 index, const char *function)
{
    Record *record = to_array(state, index);
    // luaL_error does not return, so the result is never null and callers can dereference it at
    // once.
    if (!record)
        luaL_error(state, "bad argument #%d to 'Float32Array.%s' (Float32Array expected, got %s)", index, function,
                   lua_type_name(state, index));
    return record;
}

u32 check_index(lua_State *state, const Record &array, i32 index, const char *function)
{
    // Indices count from 0, unlike Lua tables: an array of 4 elements accepts 0 to 3. The
    // comparison is done on the signed value, so a negative index is refused before the cast could
    // wrap it.
    const lua_Integer i = lua_tointeger(state, index);
    if (i < 0 || i >= lua_Integer(array.size()))
        luaL_error(state, "Float32Array.%s: index %d outside the array of %d elements", function, int(i),
                   int(array.size()));
    return u32(i);
}

// Raises the refusal that reserve_grown reports, naming the allocator. The array is unchanged at
// that point, so a script that catches the error can go on using it.
void grow_or_raise(lua_State *state, Record &array, u32 n, const char *function)
{
    if (!array.reserve_grown(n))
        luaL_error(state, "Float32Array.%s: %s cannot give %d elements", function, array.allocator().name(), int(n));
}

// A new empty array pushed as its userdata.
Record &push_new_array(lua_State *state, Allocator &allocator, u32 size, const char *function)
{
    // The record comes from the same allocator that its elements use and that gc later deletes it
    // with.
    void *memory = allocator.allocate(sizeof(Record), alignof(Record)).pointer;
    if (!memory)
        luaL_error(state, "Float32Array.%s: %s cannot give a new array", function, allocator.name());
    Record *record = new (memory) Record(allocator);
    // Pushed before the elements are requested: if growing raises, the userdata already owns the
    // record and its finaliser can release it.
    push_cached_userdata(state, record, MODULE);
    grow_or_raise(state, *record, size, function);
    // The elements hold no defined values yet; each caller that asks for a size above zero fills
    // them all before returning to Lua.
    record->set_size(size);
    return *record;
}

int call(lua_State *state)
{
    push_new_array(state, module_allocator(state), 0, "__call");
    return 1;
}

int gc(lua_State *state)
{
    Record *record = to_array(state, 1);
    // A second call finds the zeroed pointer and stops here, so the record is deleted once.
    if (!record)
        return 0;
    // The userdata and the userdata cache forget the record first: a finalised array that a script still reaches
    // raises, never reads freed memory, and a finaliser called by hand leaves no cache entry for the next array made
    // at the same address.
    std::memset(lua_touserdata(state, 1), 0, sizeof record);
    forget_object_userdata(state, record);
    module_allocator(state).make_delete(record);
    return 0;
}

// Serves both the # operator and the size method.
int length(lua_State *state)
{
    lua_pushinteger(state, check_array(state, 1, "size")->size());
    return 1;
}

int get(lua_State *state)
{
    Record &array = *check_array(state, 1, "get");
    lua_pushnumber(state, array[check_index(state, array, 2, "get")]);
    return 1;
}

int index(lua_State *state)
{
    size_t key_length = 0;
    // A string longer than one character is taken as a method name, so array.push finds the
    // function; any other key is an element index. The raw lookup in the module table gives nil
    // for an unknown name instead of raising.
    if (lua_type(state, 2) == LUA_TSTRING && (lua_tolstring(state, 2, &key_length), key_length > 1)) {
        lua_getfield(state, LUA_REGISTRYINDEX, MODULE);
        lua_pushvalue(state, 2);
        lua_rawget(state, -2);
        return 1;
    }
    return get(state);
}

// Also the __newindex handler, so array[2] = 5 lands here. The index must already exist, since
// assignment never grows the array, and a value that is no number is stored as 0.
int set(lua_State *state)
{
    Record &array = *check_array(state, 1, "set");
    array[check_index(state, array, 2, "set")] = f32(lua_tonumber(state, 3));
    return 0;
}

int push(lua_State *state)
{
    Record &array = *check_array(state, 1, "push");
    const i32 count = lua_gettop(state);
    // Arguments are appended one at a time, and the size rises after each store. If growing fails
    // midway, the values already appended stay in the array.
    for (i32 i = 2; i <= count; ++i) {
        // At this size, size() + 1 would wrap to 0, which reserve_grown would accept without
        // growing, and the store would land past the block.
        if (array.size() == 0xffffffffu)
            luaL_error(state, "Float32Array.push: the array is full");
        grow_or_raise(state, array, array.size() + 1, "push");
        array.data()[array.size()] = f32(lua_tonumber(state, i));
        array.set_size(array.size() + 1);
    }
    return 0;
}

int resize(lua_State *state)
{
    Record &array = *check_array(state, 1, "resize");
    const lua_Number n = lua_tonumber(state, 2);
    // Written as a negated range so that NaN, which fails every comparison, is refused too. The
    // range also keeps the casts to u32 defined; a fraction is cut off, so 2.7 gives 2 elements.
    if (!(n >= 0 && n <= 4294967295.0))
        return luaL_error(state, "Float32Array.resize: %f is no element count", f64(n));
    // Shrinking passes straight through and keeps the capacity, so growing again within it needs
    // no allocation.
    grow_or_raise(state, array, u32(n), "resize");
    array.set_size(u32(n));
    return 0;
}

enum class Operation { Add, Sub, Mul, Div };

f32 apply(Operation operation, f32 a, f32 b)
{
    switch (operation) {
    case Operation::Add: return a + b;
    case Operation::Sub: return a - b;
    case Operation::Mul: return a * b;
    // A divisor of zero or NaN gives 0 instead of infinity or NaN: 6 / 0 is 0. A NaN on the left
    // still comes through as NaN.
    default: return b == 0.0f || std::isnan(b) ? 0.0f : a / b;
    }
}

// Takes array with number, number with array, or two arrays, and leaves the operands unchanged.
// The order is kept for subtraction and division: {1, 2} - 10 gives {-9, -8}, while 10 - {1, 2}
// gives {9, 8}.
int arithmetic(lua_State *state, Operation operation, const char *function)
{
    Allocator &allocator = module_allocator(state);
    // These pointers stay valid while the result is allocated, even if that runs the garbage
    // collector, because both operands remain on the Lua stack.
    Record *left = to_array(state, 1);
    Record *right = to_array(state, 2);
    // lua_isnumber also accepts a string that converts to a number, so "2" works as a scalar.
    if (left && !right && lua_isnumber(state, 2)) {
        const f32 scalar = f32(lua_tonumber(state, 2));
        Record &out = push_new_array(state, allocator, left->size(), function);
        for (u32 i = 0; i < out.size(); ++i)
            out[i] = apply(operation, (*left)[i], scalar);
        return 1;
    }
    if (right && !left && lua_isnumber(state, 1)) {
        const f32 scalar = f32(lua_tonumber(state, 1));
        Record &out = push_new_array(state, allocator, right->size(), function);
        for (u32 i = 0; i < out.size(); ++i)
            out[i] = apply(operation, scalar, (*right)[i]);
        return 1;
    }
    if (!left || !right)
        return luaL_error(state, "Float32Array.%s: operands must be Float32Arrays or numbers (got %s and %s)", function,
                          lua_type_name(state, 1), lua_type_name(state, 2));
    // The shorter array sets the length of the result: {1, 2, 3} + {10, 20} gives {11, 22}.
    const u32 size = left->size() < right->size() ? left->size() : right->size();
    Record &out = push_new_array(state, allocator, size, function);
    for (u32 i = 0; i < size; ++i)
        out[i] = apply(operation, (*left)[i], (*right)[i]);
    return 1;
}

int add(lua_State *state)
{
    return arithmetic(state, Operation::Add, "add");
}
int sub(lua_State *state)
{
    return arithmetic(state, Operation::Sub, "sub");
}
int mul(lua_State *state)
{
    return arithmetic(state, Operation::Mul, "mul");
}
int div(lua_State *state)
{
    return arithmetic(state, Operation::Div, "div");
}

// Lua passes the operand twice to a unary metamethod; only the first is read.
int unm(lua_State *state)
{
    Record &array = *check_array(state, 1, "__unm");
    Record &out = push_new_array(state, module_allocator(state), array.size(), "__unm");
    for (u32 i = 0; i < out.size(); ++i)
        out[i] = -array[i];
    return 1;
}

// Makes a new array; a negative element gives NaN, without an error.
int square_root(lua_State *state)
{
    Record &array = *check_array(state, 1, "sqrt");
    Record &out = push_new_array(state, module_allocator(state), array.size(), "sqrt");
    for (u32 i = 0; i < out.size(); ++i)
        out[i] = std::sqrt(array[i]);
    return 1;
}

// Takes a table of arrays and writes element 0 of each, then element 1 of each, and so on: {1, 2}
// and {3, 4} give 1, 3, 2, 4. The first array sets the length; longer ones have their surplus
// ignored, shorter ones raise. An empty table gives an empty array.
int interleave(lua_State *state)
{
    luaL_checktype(state, 1, LUA_TTABLE);
    const u32 count = u32(lua_objlen(state, 1));
    // Every entry is checked before anything is made, so an error leaves nothing behind.
    u32 first_size = 0;
    for (u32 k = 1; k <= count; ++k) {
        lua_rawgeti(state, 1, int(k));
        Record *array = to_array(state, -1);
        if (!array)
            return luaL_error(state, "Float32Array.interleave: entry %d is a %s, not a Float32Array", int(k),
                              lua_type_name(state, -1));
        if (k == 1)
            first_size = array->size();
        else if (array->size() < first_size)
            return luaL_error(state, "Float32Array.interleave: array %d has %d elements, fewer than the first's %d",
                              int(k), int(array->size()), int(first_size));
        lua_pop(state, 1);
    }
    // Multiplied in 64 bits because the u32 product below would wrap: 65536 arrays of 65536
    // elements come to 2^32, which would turn into 0.
    if (count && u64(first_size) * count > 0xffffffffull)
        return luaL_error(state, "Float32Array.interleave: %d arrays of %d elements are too many", int(count),
                          int(first_size));
    Record &out = push_new_array(state, module_allocator(state), first_size * count, "interleave");
    // Made only after the last call here that raises, because a Lua error may leave the function
    // without running C++ destructors.
    TempAllocator scratch;
    Array<const Record *> arrays(scratch);
    arrays.resize(count);
    for (u32 k = 0; k < count; ++k) {
        lua_rawgeti(state, 1, int(k + 1));
        arrays[k] = to_array(state, -1);
        lua_pop(state, 1);
    }
    f32 *to = out.data();
    for (u32 j = 0; j < first_size; ++j)
        for (u32 k = 0; k < count; ++k)
            *to++ = (*arrays[k])[j];
    return 1;
}

int swap(lua_State *state)
{
    Record &a = *check_array(state, 1, "swap");
    Record &b = *check_array(state, 2, "swap");
    // Works on the records behind the userdata, so each userdata keeps its own record and its
    // cache entry remains right.
    a.swap(b);
    return 0;
}

} // namespace float32_array_module

void register_float32_array_module(lua_State *state, Allocator &allocator)
{
    namespace m = float32_array_module;
    struct Entry {
        const char *name;
        ScriptFunction function;
    };
    const Entry entries[] = {
        {"__gc", m::gc},       {"__len", m::length}, {"__index", m::index},    {"__newindex", m::set},
        {"get", m::get},       {"set", m::set},      {"push", m::push},        {"size", m::length},
        {"resize", m::resize}, {"add", m::add},      {"__add", m::add},        {"sub", m::sub},
        {"__sub", m::sub},     {"mul", m::mul},      {"__mul", m::mul},        {"div", m::div},
        {"__div", m::div},     {"__unm", m::unm},    {"sqrt", m::square_root}, {"interleave", m::interleave},
        {"swap", m::swap},
    };
    // Gives each function the allocator's address as upvalue 1, where module_allocator looks for
    // it.
    for (const Entry &entry : entries)
        register_script_function(state, m::MODULE, entry.name, entry.function, &allocator);
    // The module table's own __call needs the allocator as well, which register_script_metamethod cannot give it.
    register_script_metamethod(state, m::MODULE, "__call", m::call);
    // Replaces the __call set just above with a closure that carries the allocator. That
    // registration has to come first, since it ensures the metatable exists; lua_getmetatable
    // pushes nothing without one, and the stack positions below would be off.
    lua_getfield(state, LUA_REGISTRYINDEX, m::MODULE);
    lua_getmetatable(state, -1);
    lua_pushlightuserdata(state, &allocator);
    lua_pushcclosure(state, m::call, 1);
    lua_setfield(state, -2, "__call");
    lua_pop(state, 2);
}

} // namespace ironfern
