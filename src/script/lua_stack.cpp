/*
 * Moves values between Lua stack slots and the engine's own storage in both directions, using
 * LuaStack as a window that maps argument numbers to stack indices. Math and id values travel as
 * light userdata pointing at a block that starts with a four-byte tag, followed by the payload.
 * Reads try a raw look at the slot first and fall back to the Lua API when that gives no answer;
 * pushes take a block from the state's ring, fill it and then push its address. The pose,
 * typed-value and table functions are built on those few helpers, so the byte offsets used by the
 * pushers and the readers must change together.
 */
#include "script/lua_stack.h"

#include "foundation/id_string.h"
#include "script/lua_allocator.h"
#include "script/luajit_layout.h"
#include "script/temp_value_ring.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {

namespace lua_stack {

// The tagged pointer at a stack index, or null for anything else (other Lua types, null, unit and entity values).
const u8 *tagged_pointer(lua_State *state, i32 index)
{
    // The type test comes first because lua_touserdata also answers for full userdata, whose block
    // does not start with a tag word.
    if (lua_type(state, index) != LUA_TLIGHTUSERDATA)
        return nullptr;
    const void *value = lua_touserdata(state, index);
    return is_tagged_script_pointer(value) ? static_cast<const u8 *>(value) : nullptr;
}

// Reads the tag from the first four bytes of a block. The pointer must already have passed the
// tagged pointer test, since nothing is checked here.
u32 tag_of(const u8 *pointer)
{
    u32 tag;
    std::memcpy(&tag, pointer, 4);
    return tag;
}

// The ring of a state built on a LuaAllocator (every environment's), found in one load; null for other states.
inline TempValueRing *allocator_ring(lua_State *state)
{
    void *memory = nullptr;
    // The allocator function identifies the state: only when it is lua_allocate is the opaque
    // memory pointer known to be a LuaAllocator, so the cast must stay behind this comparison.
    if (lua_getallocf(state, &memory) == &lua_allocate)
        return static_cast<LuaAllocator *>(memory)->temp_ring();
    return nullptr;
}

// A temporary in the state's ring read straight from its stack slot: the slot holds a light userdata whose raw
// bits carry the ring's segment and an address inside the ring. Null for anything else (the caller then asks Lua).
inline const u8 *ring_temporary(lua_State *state, i32 index)
{
    const TempValueRing *ring = allocator_ring(state);
    u64 segment_bits, high_bits;
    luajit_layout::RawValue raw;
    // Each test guards the next: there must be a ring, its light userdata form must be known, the
    // slot must be readable, and the bits above the address part must equal the ring's segment. A
    // number or a string in the slot fails here without a Lua call.
    if (!ring || !ring->light_userdata_form(segment_bits, high_bits) ||
        !luajit_layout::stack_value(state, index, raw) ||
        (raw & ~luajit_layout::LIGHT_USERDATA_LOW_BITS) != segment_bits)
        return nullptr;
    // The slot keeps just the low address bits, so the full address is rebuilt by joining them
    // with the high bits the ring recorded. The range test then rejects light userdata of the same
    // segment that points outside the ring.
    const u8 *p = reinterpret_cast<const u8 *>(high_bits | (raw & luajit_layout::LIGHT_USERDATA_LOW_BITS));
    return ring->in_ring(p) && is_tagged_script_pointer(p) ? p : nullptr;
}

// push_temp_value with the environment's case inline.
inline void *new_temp(lua_State *state, TempValueRing *ring, u32 size)
{
    // A caller that already looked up the ring passes it in and saves a second lookup; with a null
    // ring the general function gets the state and may still answer null.
    return ring ? ring->push_temp_value(size) : push_temp_value(state, size);
}

// Pushes the light userdata of a temporary; a ring address goes straight onto the stack in the raw form the ring
// learned for its state.
inline void push_temp_pointer(lua_State *state, const TempValueRing *ring, u8 *p)
{
    u64 segment_bits, high_bits;
    // The short path needs an address whose high bits equal the recorded ones, because the raw
    // form can express no others. If any test or the raw push itself fails, the ordinary Lua push
    // below does the work, so exactly one value is pushed either way.
    if (ring && ring->in_ring(p) && ring->light_userdata_form(segment_bits, high_bits) &&
        (u64(uintptr_t(p)) & ~luajit_layout::LIGHT_USERDATA_LOW_BITS) == high_bits &&
        luajit_layout::push_stack_value(state,
                                        segment_bits | (u64(uintptr_t(p)) & luajit_layout::LIGHT_USERDATA_LOW_BITS)))
        return;
    lua_pushlightuserdata(state, p);
}

// Writes a temporary (tag, then payload bytes) and pushes it; nil when the state has no ring.
inline void push_temp(lua_State *state, u32 tag, const void *payload, u32 size)
{
    TempValueRing *ring = allocator_ring(state);
    u8 *p = static_cast<u8 *>(new_temp(state, ring, size));
    if (!p) {
        lua_pushnil(state);
        return;
    }
    // The size includes the tag, so a block of 16 bytes takes 4 bytes of tag and 12 of payload.
    // The source must hold at least size - 4 bytes.
    std::memcpy(p, &tag, 4);
    std::memcpy(p + 4, payload, size - 4);
    push_temp_pointer(state, ring, p);
}

// Four zero bytes go between tag and id, which puts the id at byte 8 of the block, where
// read_id_string32 and read_id_string64 look for it.
void push_id64_temp(lua_State *state, u64 id)
{
    u8 payload[12] = {};
    std::memcpy(payload + 4, &id, 8);
    push_temp(state, ID_STRING64_TAG, payload, ID_STRING64_TEMP_SIZE);
}

// Copies the payload of a temporary, or zeros when the value is not one.
void read_floats(const LuaStack &stack, i32 i, void *out_value, u32 count)
{
    // The tag is not compared here, so a tagged pointer of another kind is copied as it stands.
    const f32 *payload = stack.temp_payload(i);
    if (payload)
        std::memcpy(out_value, payload, count * 4);
    else
        std::memset(out_value, 0, count * 4);
}

} // namespace lua_stack

LuaStack LuaStack::from_top(lua_State *state)
{
    // With three values on the stack the base is 3, so argument 1 is index 4, the slot the next
    // push fills.
    return {state, lua_gettop(state), 0};
}

void *LuaStack::to_userdata(i32 i) const
{
    // Lua answers null for a value that is not userdata, and the block address for full userdata.
    return lua_touserdata(state, index(i));
}

const f32 *LuaStack::temp_payload(i32 i) const
{
    const i32 at = index(i);
    const u8 *p = lua_stack::ring_temporary(state, at);
    // The raw look covers ring temporaries alone; tagged pointers that live elsewhere, and states
    // without a usable ring, are found through the Lua API.
    if (!p)
        p = lua_stack::tagged_pointer(state, at);
    return p ? reinterpret_cast<const f32 *>(p + 4) : nullptr;
}

const f32 *LuaStack::temp_of_tag(i32 i, u32 tag) const
{
    const f32 *payload = temp_payload(i);
    if (!payload)
        return nullptr;
    // The payload starts right after the tag, so the tag is read by stepping back four bytes.
    u32 held;
    std::memcpy(&held, reinterpret_cast<const u8 *>(payload) - 4, 4);
    return held == tag ? payload : nullptr;
}

u32 LuaStack::read_pose(i32 i, Matrix4x4 &out) const
{
    // Starting from the identity lets a missing translation or rotation keep its neutral value.
    out = Matrix4x4::identity();
    if (const f32 *m = temp_of_tag(i, MATRIX4X4_TAG)) {
        std::memcpy(out.m, m, sizeof out.m);
        return 1;
    }
    u32 used = 0;
    if (const f32 *v = temp_of_tag(i, VECTOR3_TAG)) {
        out.m[12] = v[0];
        out.m[13] = v[1];
        out.m[14] = v[2];
        ++used;
    }
    // The rotation is looked for after whatever was consumed. With i = 2, a Vector3 at 2 moves the
    // search to 3 and the answer is 2; without one, the rotation is expected at 2 itself.
    if (const f32 *q = temp_of_tag(i + i32(used), VECTOR4_TAG)) {
        const Matrix3x3 r = Matrix3x3::from_quaternion({q[0], q[1], q[2], q[3]});
        // Copies the 3x3 rotation into the upper left of the 4x4 matrix, so r.m[5] (row 1, column
        // 2) lands in out.m[6]. Elements 12 to 14 are not touched, which keeps the translation
        // read above.
        for (u32 row = 0; row < 3; ++row)
            for (u32 c = 0; c < 3; ++c)
                out.m[4 * row + c] = r.m[3 * row + c];
        ++used;
    }
    return used;
}

u32 LuaStack::read_local_transform(i32 i, LocalTransform &out) const
{
    if (const f32 *m = temp_of_tag(i, MATRIX4X4_TAG)) {
        Matrix4x4 matrix;
        std::memcpy(matrix.m, m, sizeof matrix.m);
        out = LocalTransform::from_matrix(matrix);
        return 1;
    }
    out = LocalTransform::identity();
    u32 used = 0;
    if (const f32 *v = temp_of_tag(i, VECTOR3_TAG)) {
        out.position = {v[0], v[1], v[2]};
        ++used;
    }
    if (const f32 *q = temp_of_tag(i + i32(used), VECTOR4_TAG)) {
        out.rotation = Matrix3x3::from_quaternion({q[0], q[1], q[2], q[3]});
        ++used;
    }
    // Position and scale share one tag and are told apart by order alone. Two Vector3 in a row are
    // position and scale, with the rotation left at identity; a single Vector3 is the position.
    if (const f32 *v = temp_of_tag(i + i32(used), VECTOR3_TAG)) {
        out.scale = {v[0], v[1], v[2]};
        ++used;
    }
    return used;
}

// The type code decides how many bytes are written, so out_value must point at storage of that
// type: 4 bytes for a handle, number, flag or 32-bit id, a full pointer for objects, 12 or 16
// bytes for vectors, and a FlowString record for text and 64-bit ids.
void LuaStack::read_script_value(i32 i, ScriptValueType type, void *out_value) const
{
    const i32 at = index(i);
    switch (type) {
    case ScriptValueType::Unit:
    case ScriptValueType::Entity: {
        u32 handle = script_value_handle(lua_touserdata(state, at));
        std::memcpy(out_value, &handle, 4);
        break;
    }
    case ScriptValueType::Object:
    case ScriptValueType::Object3:
    case ScriptValueType::Object11:
    case ScriptValueType::Object12:
    case ScriptValueType::Object13:
    case ScriptValueType::Object14: {
        void *pointer = lua_touserdata(state, at);
        std::memcpy(out_value, &pointer, sizeof pointer);
        break;
    }
    case ScriptValueType::Vector3: lua_stack::read_floats(*this, i, out_value, 3); break;
    case ScriptValueType::Vector4: lua_stack::read_floats(*this, i, out_value, 4); break;
    case ScriptValueType::Number: {
        // Narrowing to f32 rounds large whole numbers: 16777217 is stored as 16777216. A value Lua
        // cannot convert gives 0.
        f32 number = f32(lua_tonumber(state, at));
        std::memcpy(out_value, &number, 4);
        break;
    }
    case ScriptValueType::Boolean: {
        // Lua truth applies: just nil and false give 0, while the number 0 and an empty string
        // give 1.
        u32 flag = lua_toboolean(state, at) ? 1 : 0;
        std::memcpy(out_value, &flag, 4);
        break;
    }
    case ScriptValueType::String: static_cast<FlowString *>(out_value)->set(state, at); break;
    case ScriptValueType::IdString64: {
        // Kind 1 marks the record as holding a ready id instead of text; push_script_value hashes
        // the text when it finds kind 0.
        u32 kind = 1;
        u64 id = read_id_string64(i);
        u8 *record = static_cast<u8 *>(out_value);
        std::memcpy(record, &kind, 4);
        std::memcpy(record + FLOW_STRING_ID_OFFSET, &id, 8);
        break;
    }
    case ScriptValueType::Integer: {
        i32 integer = i32(lua_tointeger(state, at));
        std::memcpy(out_value, &integer, 4);
        break;
    }
    case ScriptValueType::IdString32: {
        u32 id = read_id_string32(i);
        std::memcpy(out_value, &id, 4);
        break;
    }
    default: break;
    }
}

u32 LuaStack::read_id_string32(i32 i) const
{
    const i32 at = index(i);
    // Testing the exact type keeps numbers away from lua_tolstring, which would turn the number in
    // the caller's slot into a string.
    if (lua_type(state, at) == LUA_TSTRING) {
        size_t length = 0;
        const char *text = lua_tolstring(state, at, &length);
        return IdString32::from_data(u32(length), text).id;
    }
    const u8 *p = lua_stack::tagged_pointer(state, at);
    if (!p)
        return 0;
    u32 id;
    if (lua_stack::tag_of(p) == ID_STRING64_TAG) {
        u64 id64;
        std::memcpy(&id64, p + 8, 8);
        // An id of 0x1122334455667788 gives 0x11223344.
        id = u32(id64 >> 32);
    } else {
        std::memcpy(&id, p + 4, 4);
    }
    return id;
}

u64 LuaStack::read_id_string64(i32 i) const
{
    const i32 at = index(i);
    if (lua_type(state, at) == LUA_TSTRING) {
        size_t length = 0;
        const char *text = lua_tolstring(state, at, &length);
        return IdString64::from_data(u32(length), text).id;
    }
    const u8 *p = lua_stack::tagged_pointer(state, at);
    if (!p)
        return 0;
    u64 id;
    std::memcpy(&id, p + 8, 8);
    return id;
}

bool LuaStack::is_id_key(i32 i) const
{
    const i32 at = index(i);
    if (lua_type(state, at) == LUA_TSTRING)
        return true;
    const u8 *p = lua_stack::tagged_pointer(state, at);
    if (!p)
        return false;
    u32 tag = lua_stack::tag_of(p);
    return tag == ID_STRING64_TAG || tag == ID_STRING32_TAG;
}

void LuaStack::read_named_values(u32 count, const u32 *key_ids, const ScriptValueType *types,
                                 void *const *out_values) const
{
    if (!lua_istable(state, -1))
        return;
    // An absolute index is needed because the pushes in the loop move the top, and a relative
    // index would stop meaning the table.
    const i32 table = lua_gettop(state);
    // The base does not matter, since this window is used with a negative index alone.
    LuaStack top = {state, 0, 0};
    lua_pushnil(state);
    while (lua_next(state, table)) {
        // The key is converted on a copy: converting the key itself would break the traversal.
        lua_pushvalue(state, -2);
        size_t length = 0;
        // Number keys take part through their text, so the key 5 matches the id of "5". Keys of
        // other types are skipped.
        const char *text = lua_type(state, -1) == LUA_TSTRING || lua_type(state, -1) == LUA_TNUMBER
                               ? lua_tolstring(state, -1, &length)
                               : nullptr;
        if (text) {
            u32 id = IdString32::from_data(u32(length), text).id;
            for (u32 k = 0; k < count; ++k) {
                if (key_ids[k] != id)
                    continue;
                // Handles come out as the value >> 2 of its low 32 bits, so they are 30 bits wide already.
                top.read_script_value(-2, types[k], out_values[k]);
                break;
            }
        }
        // Drops the key copy and the value but leaves the key, which lua_next needs to continue.
        // The last lua_next removes that key, so the table ends on top again.
        lua_pop(state, 2);
    }
}

const char *LuaStack::type_name(i32 i) const
{
    return lua_type_name(state, index(i));
}

void LuaStack::push_script_value(ScriptValueType type, const void *value) const
{
    const u8 *bytes = static_cast<const u8 *>(value);
    switch (type) {
    case ScriptValueType::Nil: lua_pushnil(state); break;
    case ScriptValueType::Unit: {
        u32 handle;
        std::memcpy(&handle, bytes, 4);
        lua_pushlightuserdata(state, unit_script_value(handle));
        break;
    }
    case ScriptValueType::Entity: {
        u32 handle;
        std::memcpy(&handle, bytes, 4);
        lua_pushlightuserdata(state, entity_script_value(handle));
        break;
    }
    case ScriptValueType::Object:
    case ScriptValueType::Object3:
    case ScriptValueType::Object11:
    case ScriptValueType::Object12:
    case ScriptValueType::Object13:
    case ScriptValueType::Object14: {
        void *pointer;
        std::memcpy(&pointer, bytes, sizeof pointer);
        // A null pointer goes out as nil because a null light userdata counts as true in a
        // script's condition.
        if (pointer)
            lua_pushlightuserdata(state, pointer);
        else
            lua_pushnil(state);
        break;
    }
    case ScriptValueType::Vector3: lua_stack::push_temp(state, VECTOR3_TAG, bytes, VECTOR3_TEMP_SIZE); break;
    case ScriptValueType::Vector4: lua_stack::push_temp(state, VECTOR4_TAG, bytes, VECTOR4_TEMP_SIZE); break;
    case ScriptValueType::Number: {
        f32 number;
        std::memcpy(&number, bytes, 4);
        lua_pushnumber(state, number);
        break;
    }
    case ScriptValueType::Boolean: {
        u32 flag;
        std::memcpy(&flag, bytes, 4);
        lua_pushboolean(state, flag != 0);
        break;
    }
    case ScriptValueType::String: {
        // The record may come from outside the engine: never read past its text.
        const FlowString *string = static_cast<const FlowString *>(value);
        lua_pushlstring(state, string->text, strnlen(string->text, FLOW_STRING_CAPACITY));
        break;
    }
    case ScriptValueType::IdString64: {
        u64 id = 0;
        // A null value gives id 0 here, unlike the other types that carry data, which read through
        // the pointer unchecked.
        if (bytes) {
            u32 kind;
            std::memcpy(&kind, bytes, 4);
            if (kind == 0) {
                const FlowString *string = static_cast<const FlowString *>(value);
                id = IdString64::from_data(u32(strnlen(string->text, FLOW_STRING_CAPACITY)), string->text).id;
            } else {
                std::memcpy(&id, bytes + FLOW_STRING_ID_OFFSET, 8);
            }
        }
        lua_stack::push_id64_temp(state, id);
        break;
    }
    case ScriptValueType::Integer: {
        i32 integer;
        std::memcpy(&integer, bytes, 4);
        lua_pushinteger(state, integer);
        break;
    }
    case ScriptValueType::IdString32: {
        u32 id;
        std::memcpy(&id, bytes, 4);
        push_id32(id);
        break;
    }
    // An unknown code pushes nothing, and push_value_table depends on seeing that.
    default: break;
    }
}

void LuaStack::push_value_table(u32 count, const ScriptValueType *types, const void *const *values,
                                const char *const *names) const
{
    lua_createtable(state, 0, int(count));
    for (u32 k = 0; k < count; ++k) {
        const int top = lua_gettop(state);
        push_script_value(types[k], values[k]);
        // An unchanged top means nothing was pushed. Going on to lua_setfield would then take the
        // new table itself as the value and pop it.
        if (lua_gettop(state) == top)
            continue;
        lua_setfield(state, -2, names[k]);
    }
}

void LuaStack::push_vector2(f32 x, f32 y) const
{
    // push_temp copies the temporary's size less 4 bytes, so the array must cover that many; the
    // same holds for the wider vectors below.
    const f32 payload[2] = {x, y};
    lua_stack::push_temp(state, VECTOR2_TAG, payload, VECTOR2_TEMP_SIZE);
}

void LuaStack::push_vector3(f32 x, f32 y, f32 z) const
{
    const f32 payload[3] = {x, y, z};
    lua_stack::push_temp(state, VECTOR3_TAG, payload, VECTOR3_TEMP_SIZE);
}

void LuaStack::push_vector4(f32 x, f32 y, f32 z, f32 w) const
{
    const f32 payload[4] = {x, y, z, w};
    lua_stack::push_temp(state, VECTOR4_TAG, payload, VECTOR4_TEMP_SIZE);
}

void LuaStack::push_matrix4x4(const Matrix4x4 &m) const
{
    lua_stack::push_temp(state, MATRIX4X4_TAG, m.m, MATRIX4X4_TEMP_SIZE);
}

void LuaStack::push_id32(u32 id) const
{
    // The id lands directly after the tag at byte 4, without the gap a 64-bit id has, and
    // read_id_string32 reads it there.
    lua_stack::push_temp(state, ID_STRING32_TAG, &id, ID_STRING32_TEMP_SIZE);
}

void LuaStack::push_id64(u64 id) const
{
    lua_stack::push_id64_temp(state, id);
}

void *temp_matrix4x4(lua_State *state, const Matrix4x4 &m)
{
    // Same layout as push_matrix4x4, but the stack is left alone: the caller gets the block's
    // address, tag included, and the 16 floats start at byte 4.
    u8 *p = static_cast<u8 *>(lua_stack::new_temp(state, lua_stack::allocator_ring(state), MATRIX4X4_TEMP_SIZE));
    if (!p)
        return nullptr;
    std::memcpy(p, &MATRIX4X4_TAG, 4);
    std::memcpy(p + 4, m.m, 64);
    return p;
}

} // namespace ironfern
