// Writer and reader of serialized script data.
//
// Layout of an encoded value at payload position p: zero bytes up to the next multiple of 4, the u32 code, the
// body. A table's body is its pairs (value first, then key) and the end code 1 written straight after the last
// pair, so after a string of odd length it sits unaligned. Every other item begins with zero padding, so a u32 read
// at an unaligned position inside a table can only be 1 when it is the end code. Bodies of codes 9, 12 and 13 pad
// again to 8 before their 8-byte field. All alignment is by payload position, never by memory address, so a
// payload may sit anywhere in memory.
//
// Two writers make the same bytes. The direct one reads tables, strings and userdata in LuaJIT's own layout (when
// the probe of luajit_layout confirmed it) and writes into chunks of scratch memory that are copied out once the
// value is complete; it gives up, leaving nothing behind, on anything it cannot read exactly as the C API would (a
// light userdata outside the addresses it knows, a table that contains itself, nesting too deep), and the value is
// then written again by the other writer, which goes through the C API and reports the errors.
#include "script/script_serializer.h"

#include "foundation/allocator.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/scratch_allocator.h"
#include "os/page_prefault.h"
#include "resource/array_output_stream.h"
#include "script/lua_stack.h"
#include "script/luajit_layout.h"
#include "script/script_value.h"
#include "script/temp_value_ring.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {

namespace script_serializer {

const char *const CATEGORY = "VALUE_SERIALIZER";

// Registry names of the box types' metatables.
const char *const VECTOR3_BOX = "Vector3Box";
const char *const MATRIX4X4_BOX = "Matrix4x4Box";
const char *const ID_STRING32_BOX = "IdString32Box";
const char *const ID_STRING64_BOX = "IdString64Box";

const u32 NO_CODE = 0xffffffffu;
const u8 ZEROS[8] = {};

u32 tag_at(const void *pointer)
{
    u32 tag;
    std::memcpy(&tag, pointer, 4);
    return tag;
}

// The code the value at index is written with, or NO_CODE.
u32 classify(lua_State *state, i32 index)
{
    switch (lua_type(state, index)) {
    case LUA_TTABLE: return u32(ScriptDataCode::Table);
    case LUA_TBOOLEAN: return u32(ScriptDataCode::Boolean);
    case LUA_TNUMBER: return u32(ScriptDataCode::Number);
    case LUA_TSTRING: return u32(ScriptDataCode::String);
    case LUA_TLIGHTUSERDATA: {
        const void *p = lua_touserdata(state, index);
        if (!is_tagged_script_pointer(p))
            return NO_CODE;
        switch (tag_at(p)) {
        case VECTOR3_TAG: return u32(ScriptDataCode::Vector3);
        case MATRIX4X4_TAG: return u32(ScriptDataCode::Matrix4x4);
        case ID_STRING32_TAG: return u32(ScriptDataCode::IdString32);
        case ID_STRING64_TAG: return u32(ScriptDataCode::IdString64);
        default: return NO_CODE;
        }
    }
    case LUA_TUSERDATA: {
        if (module_userdata(state, index, VECTOR3_BOX, 12))
            return u32(ScriptDataCode::Vector3Box);
        if (module_userdata(state, index, MATRIX4X4_BOX, 64))
            return u32(ScriptDataCode::Matrix4x4Box);
        if (module_userdata(state, index, ID_STRING32_BOX, 4))
            return u32(ScriptDataCode::IdString32Box);
        if (module_userdata(state, index, ID_STRING64_BOX, 8))
            return u32(ScriptDataCode::IdString64Box);
        return NO_CODE;
    }
    default: return NO_CODE;
    }
}

class Writer {
public:
    Writer(lua_State *state, OutputStream &stream) : m_state(state), m_stream(stream), m_start(stream.position()) {}

    // Writes the value at the absolute index. False once an error is set.
    bool write_value(i32 index)
    {
        pad_to(4);
        const u32 code = classify(m_state, index);
        if (code == NO_CODE)
            return true;
        if (code == u32(ScriptDataCode::Table))
            return write_table(index);
        put_u32(code);
        switch (ScriptDataCode(code)) {
        case ScriptDataCode::Boolean: put_u32(lua_toboolean(m_state, index) ? 1 : 0); break;
        case ScriptDataCode::Number: {
            pad_to(8);
            const f64 x = lua_tonumber(m_state, index);
            put(&x, 8);
            break;
        }
        case ScriptDataCode::String: {
            size_t length = 0;
            const char *text = lua_tolstring(m_state, index, &length);
            if (length > 0xffffffffu)
                return fail("a string longer than 4 GiB cannot be serialized");
            put_u32(u32(length));
            put(text, u32(length));
            break;
        }
        case ScriptDataCode::Vector3: put(static_cast<const u8 *>(lua_touserdata(m_state, index)) + 4, 12); break;
        case ScriptDataCode::Matrix4x4: put(static_cast<const u8 *>(lua_touserdata(m_state, index)) + 4, 64); break;
        case ScriptDataCode::IdString32: put(static_cast<const u8 *>(lua_touserdata(m_state, index)) + 4, 4); break;
        case ScriptDataCode::IdString64:
            pad_to(8);
            put(static_cast<const u8 *>(lua_touserdata(m_state, index)) + 8, 8);
            break;
        case ScriptDataCode::Vector3Box: put(lua_touserdata(m_state, index), 12); break;
        case ScriptDataCode::Matrix4x4Box: put(lua_touserdata(m_state, index), 64); break;
        case ScriptDataCode::IdString32Box: put(lua_touserdata(m_state, index), 4); break;
        case ScriptDataCode::IdString64Box:
            pad_to(8);
            put(lua_touserdata(m_state, index), 8);
            break;
        default: break;
        }
        return true;
    }

    const char *error() const { return m_error; }

private:
    bool write_table(i32 index)
    {
        const void *table = lua_topointer(m_state, index);
        for (u32 i = 0; i < m_depth; ++i)
            if (m_ancestors[i] == table)
                return fail("a table that contains itself cannot be serialized");
        if (m_depth == SCRIPT_DATA_MAX_DEPTH)
            return fail("tables nested too deeply to serialize");
        // A key, a value and a box metatable comparison's two slots.
        if (!lua_checkstack(m_state, 4))
            return fail("Lua stack exhausted while serializing");
        m_ancestors[m_depth++] = table;
        put_u32(u32(ScriptDataCode::Table));
        lua_pushnil(m_state);
        while (lua_next(m_state, index)) {
            const i32 value = lua_gettop(m_state);
            // An entry is written whole or not at all: half a pair would shift every later key and value.
            if (classify(m_state, value) != NO_CODE && classify(m_state, value - 1) != NO_CODE) {
                if (!write_value(value) || !write_value(value - 1)) {
                    lua_pop(m_state, 2);
                    return false;
                }
            }
            lua_pop(m_state, 1);
        }
        --m_depth;
        put_u32(u32(ScriptDataCode::TableEnd));
        return true;
    }

    bool fail(const char *reason)
    {
        m_error = reason;
        return false;
    }

    void put(const void *bytes, u32 n)
    {
        if (n <= m_stream.space()) {
            std::memcpy(m_stream.cursor(), bytes, n);
            m_stream.advance(n);
        } else {
            m_stream.write(bytes, n);
        }
    }
    void put_u32(u32 value) { put(&value, 4); }
    void pad_to(u32 alignment)
    {
        const u32 misalignment = u32(m_stream.position() - m_start) & (alignment - 1);
        if (misalignment)
            put(ZEROS, alignment - misalignment);
    }

    lua_State *m_state;
    OutputStream &m_stream;
    u64 m_start;
    const char *m_error = nullptr;
    u32 m_depth = 0;
    const void *m_ancestors[SCRIPT_DATA_MAX_DEPTH];
};

// ---- The direct writer ------------------------------------------------------------------------------------------

// Where the direct writer puts its bytes: a first block the caller may hand in, then chunks of scratch memory (the
// calling thread's pool, or a fallback allocator), each at least as large as the one before, gathered at the end.
class ChunkOutput {
public:
    ChunkOutput(Allocator *fallback, u64 first_size) : m_fallback(fallback), m_next_size(first_size) {}
    // The first chunk: size bytes at block, which stay the caller's.
    void start_in(u8 *block, u64 size)
    {
        m_chunks[m_count++] = {block, 0, false};
        m_start = cursor = block;
        m_limit = block + size;
    }
    u32 chunk_count() const { return m_count; }
    ~ChunkOutput()
    {
        for (u32 i = 0; i < m_count; ++i)
            if (m_chunks[i].from_fallback)
                m_fallback->deallocate(m_chunks[i].data);
    }
    ChunkOutput(const ChunkOutput &) = delete;
    ChunkOutput &operator=(const ChunkOutput &) = delete;

    u64 position() const { return position_of(cursor); }
    // The output position of a pointer into the current chunk.
    u64 position_of(const u8 *at) const { return m_done + u64(at - m_start); }
    // Room for n more bytes at the cursor; false when no memory is to be had.
    bool reserve(u64 n) { return u64(m_limit - cursor) >= n || next_chunk(n); }
    // Bytes of any length, across chunks.
    bool put(const void *bytes, u64 n)
    {
        const u8 *from = static_cast<const u8 *>(bytes);
        while (n) {
            if (cursor == m_limit && !next_chunk(1))
                return false;
            const u64 part = u64(m_limit - cursor) < n ? u64(m_limit - cursor) : n;
            std::memcpy(cursor, from, part);
            cursor += part;
            from += part;
            n -= part;
        }
        return true;
    }
    template <class Visit> void for_each_part(const Visit &visit)
    {
        close_chunk();
        for (u32 i = 0; i < m_count; ++i)
            if (m_chunks[i].used)
                visit(m_chunks[i].data, m_chunks[i].used);
    }

    u8 *cursor = nullptr;

private:
    struct Chunk {
        u8 *data;
        u64 used;
        bool from_fallback;
    };
    static constexpr u32 MAX_CHUNKS = 40;
    static constexpr u64 MAX_CHUNK_SIZE = u64(64) << 20;

    void close_chunk()
    {
        if (m_count)
            m_chunks[m_count - 1].used = u64(cursor - m_start);
    }
    bool next_chunk(u64 n)
    {
        if (m_count == MAX_CHUNKS)
            return false;
        close_chunk();
        u64 size = m_next_size > n ? m_next_size : n;
        bool from_fallback = false;
        void *data = m_scratch.allocate(size, 16).pointer;
        if (!data && m_fallback) {
            data = m_fallback->allocate(size, 16).pointer;
            from_fallback = data != nullptr;
        }
        if (!data)
            return false;
        m_done = position();
        m_chunks[m_count++] = {static_cast<u8 *>(data), 0, from_fallback};
        m_start = cursor = static_cast<u8 *>(data);
        m_limit = m_start + size;
        m_next_size = 2 * size < MAX_CHUNK_SIZE ? 2 * size : MAX_CHUNK_SIZE;
        return true;
    }

    ScratchAllocator m_scratch;
    Allocator *m_fallback;
    u64 m_next_size;
    u64 m_done = 0;
    u8 *m_start = nullptr;
    u8 *m_limit = nullptr;
    Chunk m_chunks[MAX_CHUNKS];
    u32 m_count = 0;
};

// The size of the last payload written on this thread: the next one is likely alike, and a first chunk that holds
// it whole is reused warm from the thread's scratch pool.
thread_local u64 t_last_payload_size = 0;

class DirectWriter {
public:
    DirectWriter(lua_State *state, ChunkOutput &out) : m_out(out)
    {
        const char *const boxes[4] = {VECTOR3_BOX, MATRIX4X4_BOX, ID_STRING32_BOX, ID_STRING64_BOX};
        for (u32 i = 0; i < 4; ++i) {
            lua_getfield(state, LUA_REGISTRYINDEX, boxes[i]);
            m_box_metatables[i] = lua_istable(state, -1) ? lua_topointer(state, -1) : nullptr;
            lua_pop(state, 1);
        }
        // Temporaries live in the state's ring and its overflow blocks; handles carry no upper address bits.
        m_decoder.learn(state, reinterpret_cast<const void *>(uintptr_t(4)));
        if (const TempValueRing *ring = temp_value_ring(state)) {
            m_decoder.learn(state, ring->ring_data());
            m_decoder.learn(state, ring->ring_data() + TEMP_RING_SIZE - 1);
            for (u32 i = 0; i < ring->overflow_block_count(); ++i) {
                m_decoder.learn(state, ring->overflow_block(i));
                m_decoder.learn(state, ring->overflow_block(i) + TEMP_OVERFLOW_BLOCK_SIZE - 1);
            }
        }
    }

    // False when the value must be written through the C API instead.
    bool write_root(const void *table) { return write_table(static_cast<const u8 *>(table)); }

private:
    using RawValue = luajit_layout::RawValue;
    static constexpr u32 GIVE_UP = 0xfffffffeu;

    // The code of a value, NO_CODE, or GIVE_UP; pointer gets the bytes a temporary or box is written from.
    u32 code_of(RawValue v, const u8 *&pointer) const
    {
        using luajit_layout::RawKind;
        switch (luajit_layout::raw_kind(v)) {
        case RawKind::Number: return u32(ScriptDataCode::Number);
        case RawKind::Boolean: return u32(ScriptDataCode::Boolean);
        case RawKind::String: return u32(ScriptDataCode::String);
        case RawKind::Table: return u32(ScriptDataCode::Table);
        case RawKind::LightUserdata: {
            const void *p = nullptr;
            if (!m_decoder.decode(v, p))
                return GIVE_UP;
            if (!is_tagged_script_pointer(p))
                return NO_CODE;
            pointer = static_cast<const u8 *>(p);
            switch (tag_at(p)) {
            case VECTOR3_TAG: return u32(ScriptDataCode::Vector3);
            case MATRIX4X4_TAG: return u32(ScriptDataCode::Matrix4x4);
            case ID_STRING32_TAG: return u32(ScriptDataCode::IdString32);
            case ID_STRING64_TAG: return u32(ScriptDataCode::IdString64);
            default: return NO_CODE;
            }
        }
        case RawKind::Userdata: {
            const u8 *object = luajit_layout::raw_object(v);
            const void *metatable = luajit_layout::userdata_metatable(object);
            const u32 length = luajit_layout::userdata_length(object);
            pointer = luajit_layout::userdata_bytes(object);
            if (!metatable)
                return NO_CODE;
            if (length == 12 && metatable == m_box_metatables[0])
                return u32(ScriptDataCode::Vector3Box);
            if (length == 64 && metatable == m_box_metatables[1])
                return u32(ScriptDataCode::Matrix4x4Box);
            if (length == 4 && metatable == m_box_metatables[2])
                return u32(ScriptDataCode::IdString32Box);
            if (length == 8 && metatable == m_box_metatables[3])
                return u32(ScriptDataCode::IdString64Box);
            return NO_CODE;
        }
        default: return NO_CODE;
        }
    }

    // The output position of a cursor in the current chunk, for alignment.
    u32 misalignment(const u8 *c, u32 alignment) const { return u32(m_out.position_of(c)) & (alignment - 1); }
    // Zero bytes up to the next multiple of alignment (at most 7, written as 8 so the store has a fixed size).
    u8 *pad(u8 *c, u32 alignment) const
    {
        const u32 n = (alignment - misalignment(c, alignment)) & (alignment - 1);
        std::memset(c, 0, 8);
        return c + n;
    }
    static u8 *store_u32(u8 *c, u32 v)
    {
        std::memcpy(c, &v, 4);
        return c + 4;
    }

    // Code, then body; room for the largest fixed item (padding, code, padding, 64 bytes) is reserved first. The
    // cursor is kept in a local so that stores of bytes do not make the compiler reload it.
    bool write_value(RawValue v, u32 code, const u8 *pointer)
    {
        if (code == u32(ScriptDataCode::Table))
            return write_table(luajit_layout::raw_object(v));
        if (!m_out.reserve(8 + 4 + 8 + 64))
            return false;
        u8 *c = pad(m_out.cursor, 4);
        c = store_u32(c, code);
        switch (ScriptDataCode(code)) {
        case ScriptDataCode::Number:
            c = pad(c, 8);
            std::memcpy(c, &v, 8);
            c += 8;
            break;
        case ScriptDataCode::Boolean: c = store_u32(c, luajit_layout::raw_boolean(v) ? 1 : 0); break;
        case ScriptDataCode::String: {
            const u32 length = luajit_layout::string_length(v);
            c = store_u32(c, length);
            const char *text = luajit_layout::string_data(v);
            if (length <= 64) { // room reserved above
                std::memcpy(c, text, length);
                m_out.cursor = c + length;
                return true;
            }
            m_out.cursor = c;
            return m_out.put(text, length);
        }
        case ScriptDataCode::Vector3:
            std::memcpy(c, pointer + 4, 12);
            c += 12;
            break;
        case ScriptDataCode::Matrix4x4:
            std::memcpy(c, pointer + 4, 64);
            c += 64;
            break;
        case ScriptDataCode::IdString32:
            std::memcpy(c, pointer + 4, 4);
            c += 4;
            break;
        case ScriptDataCode::IdString64:
            c = pad(c, 8);
            std::memcpy(c, pointer + 8, 8);
            c += 8;
            break;
        case ScriptDataCode::Vector3Box:
            std::memcpy(c, pointer, 12);
            c += 12;
            break;
        case ScriptDataCode::Matrix4x4Box:
            std::memcpy(c, pointer, 64);
            c += 64;
            break;
        case ScriptDataCode::IdString32Box:
            std::memcpy(c, pointer, 4);
            c += 4;
            break;
        case ScriptDataCode::IdString64Box:
            c = pad(c, 8);
            std::memcpy(c, pointer, 8);
            c += 8;
            break;
        default: break;
        }
        m_out.cursor = c;
        return true;
    }

    // One pair, value first, skipped whole when either half has no code.
    bool write_pair(RawValue value, RawValue key)
    {
        const u8 *value_pointer = nullptr;
        const u8 *key_pointer = nullptr;
        const u32 value_code = code_of(value, value_pointer);
        const u32 key_code = code_of(key, key_pointer);
        if (value_code == GIVE_UP || key_code == GIVE_UP)
            return false;
        if (value_code == NO_CODE || key_code == NO_CODE)
            return true;
        return write_value(value, value_code, value_pointer) && write_value(key, key_code, key_pointer);
    }

    // Entries in lua_next's order: the array part from slot 0 (keyed by slot number), then the hash nodes.
    bool write_table(const u8 *table)
    {
        for (u32 i = 0; i < m_depth; ++i)
            if (m_ancestors[i] == table)
                return false;
        if (m_depth == SCRIPT_DATA_MAX_DEPTH || !m_out.reserve(8 + 4))
            return false;
        m_ancestors[m_depth++] = table;
        m_out.cursor = store_u32(pad(m_out.cursor, 4), u32(ScriptDataCode::Table));
        const luajit_layout::RawValue *array = luajit_layout::table_array(table);
        const u32 array_size = luajit_layout::table_array_size(table);
        for (u32 i = 0; i < array_size; ++i) {
            if (luajit_layout::raw_is_nil(array[i]))
                continue;
            const f64 slot = f64(i);
            RawValue key;
            std::memcpy(&key, &slot, 8);
            if (!write_pair(array[i], key))
                return false;
        }
        const luajit_layout::RawNode *nodes = luajit_layout::table_nodes(table);
        const u32 hash_mask = luajit_layout::table_hash_mask(table);
        for (u32 i = 0; i <= hash_mask; ++i) {
            if (luajit_layout::raw_is_nil(nodes[i].value))
                continue;
            if (!write_pair(nodes[i].value, nodes[i].key))
                return false;
        }
        if (!m_out.reserve(4))
            return false;
        m_out.cursor = store_u32(m_out.cursor, u32(ScriptDataCode::TableEnd));
        --m_depth;
        return true;
    }

    ChunkOutput &m_out;
    luajit_layout::LightUserdataDecoder m_decoder;
    const void *m_box_metatables[4] = {};
    u32 m_depth = 0;
    const u8 *m_ancestors[SCRIPT_DATA_MAX_DEPTH];
};

// The direct writer on the table on top of the stack: true with the bytes in out, or false when the value is not a
// table, the layout is unknown, or the walk gave up.
bool write_directly(lua_State *state, ChunkOutput &out)
{
    if (lua_type(state, -1) != LUA_TTABLE || !luajit_layout::layout_verified(state))
        return false;
    DirectWriter writer(state, out);
    return writer.write_root(lua_topointer(state, -1));
}

constexpr u64 PREFAULT_THRESHOLD = u64(256) << 10;

u64 first_chunk_size()
{
    const u64 hint = t_last_payload_size + t_last_payload_size / 8;
    return hint > 0x1000 ? hint : 0x1000;
}

// ---- The reader -------------------------------------------------------------------------------------------------

class Reader {
public:
    Reader(const void *payload, u32 size, lua_State *state)
        : m_bytes(static_cast<const u8 *>(payload)), m_size(size), m_state(state)
    {}
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // When the payload holds a table: keeps stack slots under it for the keys read more than once (without room on
    // the stack every key is interned as it comes).
    void prepare()
    {
        u32 code;
        if (m_size < 4 || (std::memcpy(&code, m_bytes, 4), code != u32(ScriptDataCode::Table)))
            return;
        m_raw = luajit_layout::layout_verified(m_state);
        m_fill = m_raw && luajit_layout::table_fill_verified(m_state);
        m_made_first = m_fill && luajit_layout::collector_marks_verified(m_state);
        if (!lua_checkstack(m_state, KEY_CACHE_SIZE + PREDICTED_SLOTS + 2))
            return;
        m_cache_base = lua_gettop(m_state) + 1;
        lua_settop(m_state, m_cache_base + i32(KEY_CACHE_SIZE + PREDICTED_SLOTS) - 1);
        for (CachedKey &entry : m_cache)
            entry.length = NO_KEY;
        for (auto &row : m_predicted)
            for (PredictedKey &predicted : row)
                predicted.length = NO_KEY;
    }
    // Moves the value read down over the key slots and drops them.
    void finish()
    {
        if (!m_cache_base)
            return;
        lua_replace(m_state, m_cache_base);
        lua_settop(m_state, m_cache_base);
    }

    // Pushes one value; on failure whatever was pushed stays for the caller to drop.
    bool read_value()
    {
        u32 code;
        if (!align(4) || !take_u32(code))
            return false;
        return read_coded(code);
    }

private:
    // The body of a value whose code was just read, pushed.
    bool read_coded(u32 code)
    {
        switch (ScriptDataCode(code)) {
        case ScriptDataCode::Table: return read_table();
        case ScriptDataCode::Float32: {
            f32 x;
            if (!take_f32(x))
                return false;
            lua_pushnumber(m_state, x);
            return true;
        }
        case ScriptDataCode::String: {
            u32 length;
            if (!take_u32(length))
                return false;
            if (length > m_size - m_position)
                return truncated();
            lua_pushlstring(m_state, reinterpret_cast<const char *>(m_bytes + m_position), length);
            m_position += length;
            return true;
        }
        case ScriptDataCode::Boolean: {
            u32 value;
            if (!take_u32(value))
                return false;
            lua_pushboolean(m_state, value != 0);
            return true;
        }
        case ScriptDataCode::Vector3: {
            f32 v[3];
            if (!take(v, 12))
                return false;
            LuaStack{m_state, 0, 0}.push_vector3(v[0], v[1], v[2]);
            return true;
        }
        case ScriptDataCode::Matrix4x4: {
            Matrix4x4 m;
            if (!take(m.m, 64))
                return false;
            LuaStack{m_state, 0, 0}.push_matrix4x4(m);
            return true;
        }
        case ScriptDataCode::Number: {
            f64 x;
            if (!take_f64(x))
                return false;
            lua_pushnumber(m_state, x);
            return true;
        }
        case ScriptDataCode::IdString32: {
            u32 id;
            if (!take_u32(id))
                return false;
            LuaStack{m_state, 0, 0}.push_id32(id);
            return true;
        }
        case ScriptDataCode::IdString64: {
            u64 id;
            if (!align(8) || !take(&id, 8))
                return false;
            LuaStack{m_state, 0, 0}.push_id64(id);
            return true;
        }
        case ScriptDataCode::Vector3Box: return read_box(12, VECTOR3_BOX);
        case ScriptDataCode::Matrix4x4Box: return read_box(64, MATRIX4X4_BOX);
        case ScriptDataCode::IdString32Box: return read_box(4, ID_STRING32_BOX);
        case ScriptDataCode::IdString64Box: return align(8) && read_box(8, ID_STRING64_BOX);
        default: return unexpected(code);
        }
    }

    // ---- Tables ----
    //
    // Lua rebuilds a table each time one of its parts fills up, so a table is made at the size of its entries: the
    // entries are read onto the stack first (value, key, value, key...), counted (keys Lua stores as integers for
    // the array part, the rest for the hash part), and moved into the table once its end is found. A table with
    // more entries than the stack takes is made at the size counted so far and filled directly from then on.
    bool read_table() { return m_fill ? read_table_filled() : read_table_through_api(); }

    bool read_table_through_api()
    {
        if (m_depth == SCRIPT_DATA_MAX_DEPTH) {
            log_error(CATEGORY, format_message("Serialized data nests tables deeper than %u", SCRIPT_DATA_MAX_DEPTH));
            return false;
        }
        // The table, a value and a key.
        if (!ensure_stack(3)) {
            log_error(CATEGORY, "Lua stack exhausted while reading serialized data");
            return false;
        }
        ++m_depth;
        const i32 first = lua_gettop(m_state) + 1;
        u32 pairs = 0;
        u32 integer_keys = 0;
        u32 room = 0;
        bool direct = false;
        for (;;) {
            bool end = false;
            if (!read_table_end(end))
                return false;
            if (end)
                break;
            if (!direct && room < 2) {
                room = PENDING_SLOTS;
                if (!ensure_stack(PENDING_SLOTS + 3)) {
                    make_table(first, pairs, integer_keys);
                    direct = true;
                }
            }
            bool integer = false;
            if (!read_entry_value())
                return false;
            // Keeping a new key for reuse takes a slot beyond the key; a table filled directly has only its own.
            m_key_slot_spare = !direct || m_raw || ensure_stack(4);
            if (!read_key(integer))
                return false;
            if (direct) {
                lua_insert(m_state, -2);
                lua_rawset(m_state, -3);
                continue;
            }
            room -= 2;
            ++pairs;
            integer_keys += integer;
        }
        if (!direct)
            make_table(first, pairs, integer_keys);
        --m_depth;
        return true;
    }
    static constexpr u32 PENDING_SLOTS = 256;
    // The pairs a batch's stack check makes room for.
    static constexpr u32 PENDING_PAIRS = PENDING_SLOTS / 2;

    // read_table_through_api for tables filled directly: the same reads, checks, errors and tables, with the common
    // items (numbers, booleans, strings, nested tables, string and number keys) read inline from a position kept in
    // a register; anything else, and anything near the payload's end, goes through the general reads. Values read
    // inline go straight into the stack slots through a top pointer kept in a register as well: the batch's stack
    // check left room for them, and the state's top is brought up to date before any call that looks at the stack.
    // A table nested in another is read in the same loop: the outer table's state waits in its frame (m_frames, one
    // per depth, so as deep as the depth limit lets tables nest) until the nested table is made, which costs less
    // than a call per table.
    bool read_table_filled()
    {
        using luajit_layout::RawValue;
        const u32 outer_depth = m_depth;
        const u8 *const bytes = m_bytes;
        const u32 size = m_size;
        // Positions from which an item is read inline: those with FAST_READ_BYTES left.
        const u32 fast_end = size >= FAST_READ_BYTES ? size - FAST_READ_BYTES + 1 : 0;
        lua_State *const state = m_state;
        const RawValue raw_false = luajit_layout::g_layout.raw_false;
        const RawValue raw_true = luajit_layout::g_layout.raw_true;
        u32 pos = m_position;
        RawValue *top;
        // The table being read: its frame, and the counts that change with every pair (kept in its frame while a
        // table nested in it is read).
        TableFrame *t = &m_frames[m_depth];
        u32 pairs;
        u32 integer_keys;
        // The pair count at which the stack is checked again (each batch of pairs is checked at once).
        u32 next_check;
        // Calls that push, read or grow the stack see the slots written so far; it may move, so top is read again.
        const auto sync = [&] { luajit_layout::set_stack_top(state, top); };
        const auto reload = [&] { top = luajit_layout::stack_top(state); };
        const auto drop_made_first = [&] {
            sync();
            drop_table_made_first(t->first--);
            t->filling = false;
            reload();
        };
        // Each round begins a table whose code was read, the state's top brought up to date.
        for (;;) {
            if (m_depth == SCRIPT_DATA_MAX_DEPTH) {
                log_error(CATEGORY,
                          format_message("Serialized data nests tables deeper than %u", SCRIPT_DATA_MAX_DEPTH));
                return false;
            }
            // Room for the first batch of pairs is checked with the room for the table, a value and a key.
            bool room = true;
            if (!ensure_stack(PENDING_SLOTS + 3)) {
                room = false;
                if (!ensure_stack(3)) {
                    log_error(CATEGORY, "Lua stack exhausted while reading serialized data");
                    return false;
                }
            }
            const u32 depth = ++m_depth;
            // What a frame foretells depends on its depth alone: it is set when a read first reaches the depth.
            if (depth > m_frames_set) [[unlikely]] {
                t->shape = depth <= PREDICTED_DEPTHS ? &m_shapes[depth - 1] : nullptr;
                t->predicted_row = m_cache_base && t->shape ? m_predicted[depth - 1] : nullptr;
                t->predicted_count = m_cache_base && t->shape ? PREDICTED_PAIRS : 0;
                m_frames_set = depth;
            }
            TableShape *const shape = t->shape;
            t->start = pos;
            t->made_first = room && shape ? make_table_first(*shape, size - pos, t->filler) : TableShape{};
            t->first = luajit_layout::stack_size(state) + 1;
            t->filling = t->made_first.array + t->made_first.hash != 0;
            pairs = 0;
            integer_keys = 0;
            next_check = room ? PENDING_PAIRS : 0;
            reload();
            bool nested = false;
            while (!nested) {
                u32 code;
                const bool fast = pos < fast_end;
                if (!fast && size - pos < 4) {
                    sync();
                    m_position = pos;
                    return truncated();
                }
                std::memcpy(&code, bytes + pos, 4);
                bool made = false;
                if (code == u32(ScriptDataCode::TableEnd)) {
                    pos += 4;
                    sync();
                    if (t->shape)
                        *t->shape = {integer_keys, pairs - integer_keys};
                    make_table_read(*t, pairs, integer_keys);
                    made = true;
                } else if (pairs == next_check) {
                    sync();
                    next_check = pairs + PENDING_PAIRS;
                    if (!ensure_stack(PENDING_SLOTS + 3)) {
                        if (t->filling) {
                            drop_table_made_first(t->first--);
                            t->filling = false;
                        }
                        make_table(t->first, pairs, integer_keys,
                                   hash_part_to_come(pairs - integer_keys, pos - t->start, pos));
                        m_position = pos;
                        if (!read_rest_directly())
                            return false;
                        pos = m_position;
                        made = true;
                    } else {
                        reload();
                    }
                }
                if (made) {
                    // The table is on top of the stack, the value of a pair of the table it is nested in (whose
                    // key is read next), or the value asked for.
                    if (--m_depth == outer_depth) {
                        m_position = pos;
                        return true;
                    }
                    --t;
                    pairs = t->pairs;
                    integer_keys = t->integer_keys;
                    next_check = t->next_check;
                    reload();
                } else if (fast) [[likely]] {
                    // The value.
                    const u32 at = (pos + 3) & ~3u;
                    std::memcpy(&code, bytes + at, 4);
                    switch (ScriptDataCode(code)) {
                    case ScriptDataCode::Number: {
                        const u32 body = (at + 4 + 7) & ~7u;
                        f64 x;
                        std::memcpy(&x, bytes + body, 8);
                        pos = body + 8;
                        if (x == x) [[likely]] {
                            std::memcpy(top++, &x, 8);
                        } else {
                            // NaNs go through the API, which gives them the one form LuaJIT keeps.
                            sync();
                            lua_pushnumber(state, x);
                            reload();
                        }
                        break;
                    }
                    case ScriptDataCode::Boolean: {
                        u32 value;
                        std::memcpy(&value, bytes + at + 4, 4);
                        *top++ = value ? raw_true : raw_false;
                        pos = at + 8;
                        break;
                    }
                    case ScriptDataCode::Table:
                        sync();
                        pos = at + 4;
                        t->pairs = pairs;
                        t->integer_keys = integer_keys;
                        t->next_check = next_check;
                        ++t;
                        nested = true;
                        break;
                    case ScriptDataCode::String: {
                        u32 length;
                        std::memcpy(&length, bytes + at + 4, 4);
                        if (length <= size - (at + 8)) {
                            sync();
                            lua_pushlstring(state, reinterpret_cast<const char *>(bytes + at + 8), length);
                            pos = at + 8 + length;
                            reload();
                            break;
                        }
                        // A length past the payload's end: the general read reports it.
                        [[fallthrough]];
                    }
                    default:
                        sync();
                        m_position = at + 4;
                        if (!read_coded(code))
                            return false;
                        pos = m_position;
                        reload();
                        break;
                    }
                    if (nested)
                        break;
                } else {
                    sync();
                    m_position = pos;
                    if (!read_entry_value())
                        return false;
                    pos = m_position;
                    reload();
                }
                // The key.
                bool integer = false;
                bool general = true;
                if (pos < fast_end) [[likely]] {
                    const u32 at = (pos + 3) & ~3u;
                    std::memcpy(&code, bytes + at, 4);
                    if (code == u32(ScriptDataCode::String)) {
                        u32 length;
                        std::memcpy(&length, bytes + at + 4, 4);
                        if (length <= size - (at + 8)) {
                            // The key is put from a register: a load of the value and key slots as one wide word
                            // just after their separate stores would wait for the stores to drain.
                            RawValue key;
                            PredictedKey *predicted = pairs < t->predicted_count ? t->predicted_row + pairs : nullptr;
                            u32 string_id;
                            if (pairs < t->predicted_count && is_predicted_key(*predicted, bytes + at + 8, length)) {
                                key = predicted->raw;
                                string_id = predicted->string_id;
                                *top++ = key;
                            } else {
                                KeyLookup lookup{};
                                if (find_key_string(at + 8, length, lookup)) {
                                    key = lookup.raw;
                                    *top++ = key;
                                } else {
                                    sync();
                                    push_missed_key_string(at + 8, length, lookup);
                                    reload();
                                    key = top[-1];
                                }
                                if (predicted)
                                    foretell_key(*predicted, at + 8, length, key);
                                string_id = luajit_layout::string_id(key);
                            }
                            pos = at + 8 + length;
                            general = false;
                            if (t->filling && !t->filler.put_string(top[-2], key, string_id)) [[unlikely]]
                                drop_made_first();
                        }
                    } else if (code == u32(ScriptDataCode::Number)) {
                        const u32 body = (at + 4 + 7) & ~7u;
                        f64 number;
                        std::memcpy(&number, bytes + body, 8);
                        pos = body + 8;
                        u32 index = 0;
                        if (number >= 1 && number <= 2147483647.0) [[likely]] {
                            index = u32(number);
                            integer = f64(index) == number;
                        } else if (number != number) {
                            sync();
                            m_position = pos;
                            return nan_key();
                        }
                        std::memcpy(top++, &number, 8);
                        general = false;
                        if (t->filling && !(integer && t->filler.put_index(top[-2], index))) [[unlikely]]
                            drop_made_first();
                    }
                }
                if (general) {
                    sync();
                    m_position = pos;
                    bool integer_key = false;
                    if (!read_key(integer_key))
                        return false;
                    integer = integer_key;
                    pos = m_position;
                    reload();
                    if (t->filling && !t->filler.put(top[-2], top[-1])) [[unlikely]]
                        drop_made_first();
                }
                ++pairs;
                integer_keys += integer;
            }
        }
    }

    // ---- Tables made first ----
    //
    // Tables of one kind follow each other, so a table is most likely the size of the previous table at the same
    // depth. Such a table is made before its pairs are read, and each pair is put into it as soon as it is read;
    // the pairs stay on the stack above it all the same, so that a table that turns out to have other sizes or
    // other keys is dropped and made at its end as any other. Putting a pair in directly owes the collector no
    // barrier only while the table is not black, and between two pairs the reads allocate, so a collector step may
    // traverse the table: the filler then refuses it and it is dropped too (a black table left holding white values
    // is harmless once nothing reaches it, and those values stay anchored in the slots above it).
    struct TableShape {
        u32 array;
        u32 hash;
    };
    struct PredictedKey;
    // A table read_table_filled reads: its pairs from stack slot first on (the table made first under them while
    // filling), from payload position start on. While a table nested in it is read, its frame keeps its counts as
    // well: pairs, as make_table counts them, and the count at which the stack is checked again.
    struct TableFrame {
        luajit_layout::TableFiller filler;
        TableShape made_first;
        u32 start;
        i32 first;
        u32 pairs;
        u32 integer_keys;
        u32 next_check;
        bool filling;
        // Where the table's shape and keys are foretold, when they are.
        TableShape *shape;
        PredictedKey *predicted_row;
        u32 predicted_count;
    };
    // The smallest pair: a value and a key of 8 bytes each (code and body).
    static constexpr u32 SMALLEST_PAIR_BYTES = 16;

    // The table of a TableFrame whose end was read, on top of the stack in place of its pairs; the state's top is up
    // to date.
    [[gnu::always_inline]] void make_table_read(TableFrame &t, u32 pairs, u32 integer_keys)
    {
        if (t.filling && integer_keys == t.made_first.array && pairs - integer_keys == t.made_first.hash) [[likely]] {
            // The table made first holds every pair the way a table made now would: only the sizes can tell them
            // apart.
            t.filler.finish();
            luajit_layout::set_stack_top(m_state, luajit_layout::stack_base(m_state) + (t.first - 1));
            return;
        }
        if (t.filling)
            drop_table_made_first(t.first--);
        // The common case inline: a table made and filled from the slots, which it then replaces.
        lua_createtable(m_state, int(integer_keys), int(pairs - integer_keys));
        if (pairs && !(luajit_layout::fill_new_table(m_state, t.first, pairs, integer_keys, pairs - integer_keys) &&
                       luajit_layout::collapse_stack_onto(m_state, t.first)))
            refill_through_api(t.first, pairs, integer_keys, 0);
    }

    // Pushes a new table of the shape and binds the filler to it; the shape made, or an empty shape when none was.
    // No table is made larger than the bytes left could fill.
    [[gnu::always_inline]] TableShape make_table_first(TableShape shape, u32 bytes_left,
                                                       luajit_layout::TableFiller &filler)
    {
        const u64 pairs = u64(shape.array) + shape.hash;
        if (!m_made_first || pairs == 0 || pairs > bytes_left / SMALLEST_PAIR_BYTES)
            return {};
        lua_createtable(m_state, int(shape.array), int(shape.hash));
        if (filler.bind(luajit_layout::stack_top(m_state)[-1], shape.array, shape.hash,
                        luajit_layout::g_layout.black_bit))
            return shape;
        lua_pop(m_state, 1);
        return {};
    }

    // Drops the table made first from under the pairs read so far, which it leaves in place for the table to be
    // made at the end.
    [[gnu::noinline]] void drop_table_made_first(i32 first) { lua_remove(m_state, first - 1); }

    // The rest of a table made before its end, on top of the stack, pair by pair through the API.
    // Pairs the table has room for go straight in while it is not black (as for tables made first); the others,
    // and all pairs when the collector's mark is not known, through lua_rawset, which grows the table and owes the
    // barrier.
    [[gnu::noinline]] bool read_rest_directly()
    {
        luajit_layout::TableFiller filler;
        bool filling = bind_made(filler);
        bool read = true;
        for (;;) {
            bool end = false;
            if (!read_table_end(end)) {
                read = false;
                break;
            }
            if (end)
                break;
            bool integer = false;
            if (!read_entry_value() || !read_key(integer)) {
                read = false;
                break;
            }
            luajit_layout::RawValue value = 0;
            luajit_layout::RawValue key = 0;
            if (filling && luajit_layout::stack_value(m_state, -2, value) &&
                luajit_layout::stack_value(m_state, -1, key) && filler.put(value, key)) {
                luajit_layout::set_stack_top(m_state, luajit_layout::stack_top(m_state) - 2);
                continue;
            }
            if (filling)
                filler.finish();
            lua_insert(m_state, -2);
            lua_rawset(m_state, -3);
            filling = bind_made(filler);
        }
        if (filling)
            filler.finish();
        return read;
    }

    bool bind_made(luajit_layout::TableFiller &filler)
    {
        luajit_layout::RawValue table = 0;
        return m_made_first && luajit_layout::stack_value(m_state, -1, table) &&
               filler.bind_made(table, luajit_layout::g_layout.black_bit);
    }

    // Steps over a table's end code when the position stands on it (looked for there, aligned or not); false, logged,
    // when no code fits in what is left.
    bool read_table_end(bool &out_end)
    {
        if (m_size - m_position < 4)
            return truncated();
        u32 code;
        std::memcpy(&code, m_bytes + m_position, 4);
        out_end = code == u32(ScriptDataCode::TableEnd);
        if (out_end)
            m_position += 4;
        return true;
    }

    // lua_checkstack, without the call while the stack plainly has the room.
    bool ensure_stack(u32 count)
    {
        return (m_raw && luajit_layout::stack_has_room(m_state, count)) || lua_checkstack(m_state, int(count));
    }

    // Room in the hash part for the keys of a table read on after the stack ran out, beyond the hash_keys it holds
    // so far: as many as the bytes left would hold at the rate read so far (the whole rest, for the outermost
    // table), at most three times as many again. Growing a large hash part by rehashes as the rest is set costs
    // more than the reading.
    u32 hash_part_to_come(u32 hash_keys, u32 bytes_read, u32 at) const
    {
        if (hash_keys == 0 || bytes_read == 0)
            return 0;
        const u64 expected = u64(hash_keys) * (m_size - at) / bytes_read;
        return u32(expected < 3 * u64(hash_keys) ? expected : 3 * u64(hash_keys));
    }

    // The table of the pairs from stack slot first on, which it replaces. A new table is filled from the slots
    // directly when the layout allows; otherwise, and for keys of other kinds, through the API in the same order.
    // extra_hash more hash keys are to be set once it is made.
    void make_table(i32 first, u32 pairs, u32 integer_keys, u32 extra_hash = 0)
    {
        lua_createtable(m_state, int(integer_keys), int(pairs - integer_keys + extra_hash));
        if (!m_fill) {
            fill_through_api(first, pairs);
        } else if (pairs && !luajit_layout::fill_new_table(m_state, first, pairs, integer_keys, pairs - integer_keys)) {
            refill_through_api(first, pairs, integer_keys, extra_hash);
            return;
        }
        if (pairs && !(m_raw && luajit_layout::collapse_stack_onto(m_state, first))) {
            lua_replace(m_state, first);
            lua_settop(m_state, first);
        }
    }

    // A table whose direct fill met keys of other kinds: the part filled is dropped and the table made again
    // through the API, then moved over the pairs.
    [[gnu::noinline]] void refill_through_api(i32 first, u32 pairs, u32 integer_keys, u32 extra_hash)
    {
        lua_pop(m_state, 1);
        lua_createtable(m_state, int(integer_keys), int(pairs - integer_keys + extra_hash));
        fill_through_api(first, pairs);
        lua_replace(m_state, first);
        lua_settop(m_state, first);
    }

    // The pairs from stack slot first on into the table on top, in order.
    void fill_through_api(i32 first, u32 pairs)
    {
        for (u32 i = 0; i < pairs; ++i) {
            const i32 value = first + i32(2 * i);
            luajit_layout::RawValue key = 0;
            f64 number = 0;
            if (m_raw && luajit_layout::stack_value(m_state, value + 1, key) &&
                luajit_layout::raw_kind(key) == luajit_layout::RawKind::Number &&
                (number = luajit_layout::raw_number(key), is_integer_key(number))) {
                push_copy(value);
                lua_rawseti(m_state, -2, i32(number));
                continue;
            }
            push_copy(value + 1);
            push_copy(value);
            lua_rawset(m_state, -3);
        }
    }

    void push_copy(i32 index)
    {
        luajit_layout::RawValue raw;
        if (!m_raw || !luajit_layout::stack_value(m_state, index, raw) || !luajit_layout::push_stack_value(m_state, raw))
            lua_pushvalue(m_state, index);
    }

    // The keys lua_rawset stores as integers (-0 as 0).
    static bool is_integer_key(f64 x) { return x >= -2147483648.0 && x <= 2147483647.0 && x == f64(i32(x)); }

    // A table entry's value, pushed; numbers and booleans the common way round.
    bool read_entry_value()
    {
        // With room for the longest number (padding, code, padding, double) left, a number is read without a check
        // per field.
        if (m_size - m_position >= FAST_READ_BYTES) {
            const u32 at = (m_position + 3) & ~3u;
            u32 fast_code;
            std::memcpy(&fast_code, m_bytes + at, 4);
            if (fast_code == u32(ScriptDataCode::Number)) {
                const u32 body = (at + 4 + 7) & ~7u;
                f64 x;
                std::memcpy(&x, m_bytes + body, 8);
                m_position = body + 8;
                push_number(x);
                return true;
            }
        }
        u32 code;
        if (!align(4) || !take_u32(code))
            return false;
        if (code == u32(ScriptDataCode::Number)) {
            f64 x;
            if (!take_f64(x))
                return false;
            push_number(x);
            return true;
        }
        return read_coded(code);
    }

    // A table entry's key, pushed; integer tells whether Lua stores it as an integer. Keys Lua raises an error for
    // (nil, NaN) mean broken data, not a broken script.
    bool read_key(bool &integer)
    {
        f64 number;
        if (m_size - m_position >= FAST_READ_BYTES) {
            const u32 at = (m_position + 3) & ~3u;
            u32 fast_code;
            std::memcpy(&fast_code, m_bytes + at, 4);
            if (fast_code == u32(ScriptDataCode::String)) {
                u32 length;
                std::memcpy(&length, m_bytes + at + 4, 4);
                if (length <= m_size - (at + 8)) {
                    push_key_string(at + 8, length);
                    m_position = at + 8 + length;
                    return true;
                }
            } else if (fast_code == u32(ScriptDataCode::Number)) {
                const u32 body = (at + 4 + 7) & ~7u;
                std::memcpy(&number, m_bytes + body, 8);
                m_position = body + 8;
                return push_number_key(number, integer);
            }
        }
        u32 code;
        if (!align(4) || !take_u32(code))
            return false;
        switch (ScriptDataCode(code)) {
        case ScriptDataCode::String: {
            u32 length;
            if (!take_u32(length))
                return false;
            if (length > m_size - m_position)
                return truncated();
            push_key_string(m_position, length);
            m_position += length;
            return true;
        }
        case ScriptDataCode::Number:
            if (!take_f64(number))
                return false;
            break;
        case ScriptDataCode::Float32: {
            f32 narrow;
            if (!take_f32(narrow))
                return false;
            number = narrow;
            break;
        }
        default:
            if (!read_coded(code))
                return false;
            if (lua_type(m_state, -1) == LUA_TNIL) {
                log_error(CATEGORY, "Serialized data holds a nil table key");
                return false;
            }
            return true;
        }
        return push_number_key(number, integer);
    }
    static constexpr u32 FAST_READ_BYTES = 3 + 4 + 4 + 8;

    bool push_number_key(f64 number, bool &integer)
    {
        if (number != number)
            return nan_key();
        integer = number >= 1 && number <= 2147483647.0 && number == f64(i32(number));
        push_number(number);
        return true;
    }

    [[gnu::noinline, gnu::cold]] static bool nan_key()
    {
        log_error(CATEGORY, "Serialized data holds a NaN table key");
        return false;
    }

    void push_number(f64 x)
    {
        luajit_layout::RawValue raw;
        std::memcpy(&raw, &x, 8);
        // NaNs go through the API, which gives them the one form LuaJIT keeps.
        if (!m_raw || x != x || !luajit_layout::push_stack_value(m_state, raw))
            lua_pushnumber(m_state, x);
    }

    // ---- Keys read again ----
    //
    // A save repeats its field names in every record; interning each again is most of what reading it costs. The
    // strings of keys seen in this read are kept in stack slots under the value (which keeps them alive) and found
    // by their bytes: a key met again is pushed as a copy of the slot. An entry that was found again survives one
    // miss of another key on its place, so keys met once (a table's own names) do not push out the field names.
    static constexpr u32 KEY_CACHE_BITS = 6;
    static constexpr u32 KEY_CACHE_SIZE = 1u << KEY_CACHE_BITS;
    static constexpr u32 NO_KEY = 0xffffffffu;

    struct CachedKey {
        u64 head;
        u64 tail;
        u32 length;
        u32 position;
        luajit_layout::RawValue raw;
        bool found_again;
    };

    // ---- Keys foretold ----
    //
    // Records of one kind follow each other, so the key of a table's n-th pair is most likely the key the previous
    // table at the same depth had there. Each such key is kept with its place in the payload; a key with the same
    // bytes is that string again. The table it went into can be dropped before the read ends (hostile data may give
    // a key twice, and the second value replaces the first), so each foretold key is held in a stack slot of its own
    // above the key cache for the whole read. Only keys read inline are kept: those have 8 readable bytes from their
    // start, so short keys are compared in one word (bytes past a key that differ only make a miss).
    static constexpr u32 PREDICTED_DEPTHS = 8;
    static constexpr u32 PREDICTED_PAIRS = 16;
    static constexpr u32 PREDICTED_SLOTS = PREDICTED_DEPTHS * PREDICTED_PAIRS;

    // A key's first and last 8 bytes as read from the payload (bytes past a short key included), with its string
    // and the string's hash, which picks its node in a table.
    struct PredictedKey {
        u64 head;
        u64 tail;
        u32 length;
        u32 position;
        u32 string_id;
        luajit_layout::RawValue raw;
    };

    i32 predicted_anchor(const PredictedKey *predicted) const
    {
        return m_cache_base + i32(KEY_CACHE_SIZE) + i32(predicted - &m_predicted[0][0]);
    }

    // True when the key of length bytes at text (with 8 bytes readable from its start) is the one foretold.
    [[gnu::always_inline]] bool is_predicted_key(const PredictedKey &predicted, const u8 *text, u32 length) const
    {
        if (predicted.length != length)
            return false;
        u64 a;
        std::memcpy(&a, text, 8);
        if (length <= 8)
            return a == predicted.head;
        if (a != predicted.head)
            return false;
        std::memcpy(&a, text + length - 8, 8);
        return a == predicted.tail && (length <= 16 || std::memcmp(text, m_bytes + predicted.position, length) == 0);
    }

    // Keeps the string of the key read inline at position as the one foretold for its place.
    void foretell_key(PredictedKey &predicted, u32 position, u32 length, luajit_layout::RawValue key)
    {
        const u8 *text = m_bytes + position;
        predicted.length = length;
        predicted.position = position;
        std::memcpy(&predicted.head, text, 8);
        std::memcpy(&predicted.tail, text + (length >= 8 ? length - 8 : 0), 8);
        predicted.string_id = luajit_layout::string_id(key);
        predicted.raw = key;
        luajit_layout::set_stack_value(m_state, predicted_anchor(&predicted), key);
    }

    // Where a key's string is looked for in the cache, and what was found there.
    struct KeyLookup {
        u64 head;
        u64 tail;
        u32 slot;
        luajit_layout::RawValue raw;
    };

    // True when the key at position was met before in this read: lookup.raw is its string. Otherwise lookup holds
    // what push_missed_key_string needs.
    [[gnu::always_inline]] bool find_key_string(u32 position, u32 length, KeyLookup &lookup)
    {
        if (!m_cache_base)
            return false;
        const char *text = reinterpret_cast<const char *>(m_bytes + position);
        // The first and last 8 bytes (all of them, zero-extended, when fewer): with the length they are the whole
        // key up to 16 bytes.
        u64 head = 0;
        u64 tail = 0;
        if (length >= 8) {
            std::memcpy(&head, text, 8);
            std::memcpy(&tail, text + length - 8, 8);
        } else if (m_size - position >= 8) {
            std::memcpy(&head, text, 8);
            head &= (u64(1) << (8 * length)) - 1;
        } else {
            for (u32 i = 0; i < length; ++i)
                head |= u64(u8(text[i])) << (8 * i);
        }
        const u32 slot = u32(((head ^ (tail * 31) ^ length) * 0x9e3779b97f4a7c15ull) >> (64 - KEY_CACHE_BITS));
        CachedKey &entry = m_cache[slot];
        lookup = {head, tail, slot, entry.raw};
        if (entry.length == length && entry.head == head && entry.tail == tail &&
            (length <= 16 || std::memcmp(m_bytes + entry.position, text, length) == 0)) {
            entry.found_again = true;
            return true;
        }
        return false;
    }

    // Pushes a key find_key_string did not find, and keeps it for reuse where it may.
    void push_missed_key_string(u32 position, u32 length, const KeyLookup &lookup)
    {
        if (!m_cache_base) {
            lua_pushlstring(m_state, reinterpret_cast<const char *>(m_bytes + position), length);
            return;
        }
        push_new_key_string(position, length, lookup.head, lookup.tail, lookup.slot);
    }

    // A key met again is pushed inline; a new one is interned out of line.
    [[gnu::always_inline]] void push_key_string(u32 position, u32 length)
    {
        KeyLookup lookup{};
        if (!find_key_string(position, length, lookup)) {
            push_missed_key_string(position, length, lookup);
            return;
        }
        if (!m_raw || !luajit_layout::push_stack_value(m_state, lookup.raw))
            lua_pushvalue(m_state, m_cache_base + i32(lookup.slot));
    }

    [[gnu::noinline]] void push_new_key_string(u32 position, u32 length, u64 head, u64 tail, u32 slot)
    {
        lua_pushlstring(m_state, reinterpret_cast<const char *>(m_bytes + position), length);
        CachedKey &entry = m_cache[slot];
        if (entry.length != NO_KEY && entry.found_again) {
            entry.found_again = false;
            return;
        }
        // The slot is written in place when the layout is known; otherwise through a copy, which needs a spare slot.
        luajit_layout::RawValue raw = 0;
        if (m_raw) {
            if (!luajit_layout::stack_value(m_state, -1, raw) ||
                !luajit_layout::set_stack_value(m_state, m_cache_base + i32(slot), raw))
                return;
            entry = {head, tail, length, position, raw, false};
            return;
        }
        if (!m_key_slot_spare)
            return;
        entry = {head, tail, length, position, raw, false};
        lua_pushvalue(m_state, -1);
        lua_replace(m_state, m_cache_base + i32(slot));
    }

    // ---- Plain reads ----

    bool read_box(u32 size, const char *metatable)
    {
        if (size > m_size - m_position)
            return truncated();
        void *box = lua_newuserdata(m_state, size);
        std::memcpy(box, m_bytes + m_position, size);
        m_position += size;
        lua_getfield(m_state, LUA_REGISTRYINDEX, metatable);
        lua_setmetatable(m_state, -2);
        return true;
    }

    bool align(u32 alignment)
    {
        const u32 misalignment = m_position & (alignment - 1);
        if (misalignment) {
            if (alignment - misalignment > m_size - m_position)
                return truncated();
            m_position += alignment - misalignment;
        }
        return true;
    }
    bool take(void *out_bytes, u32 n)
    {
        if (n > m_size - m_position)
            return truncated();
        std::memcpy(out_bytes, m_bytes + m_position, n);
        m_position += n;
        return true;
    }
    bool take_u32(u32 &out_value)
    {
        if (m_size - m_position < 4)
            return truncated();
        std::memcpy(&out_value, m_bytes + m_position, 4);
        m_position += 4;
        return true;
    }
    bool take_f32(f32 &out_value)
    {
        u32 bits;
        if (!take_u32(bits))
            return false;
        std::memcpy(&out_value, &bits, 4);
        return true;
    }
    // The body of a Number: padding to 8, then the double.
    bool take_f64(f64 &out_value)
    {
        if (!align(8))
            return false;
        if (m_size - m_position < 8)
            return truncated();
        std::memcpy(&out_value, m_bytes + m_position, 8);
        m_position += 8;
        return true;
    }
    // Failures are logged out of line, away from the reading loop.
    bool truncated()
    {
        log_truncated();
        return false;
    }
    [[gnu::noinline, gnu::cold]] void log_truncated() const
    {
        log_error(CATEGORY, format_message("Serialized data ends inside a value (%u bytes)", m_size));
    }
    [[gnu::noinline, gnu::cold]] static bool unexpected(u32 code)
    {
        log_error(CATEGORY, format_message("Unexpected datatype %d in serialized data", i32(code)));
        return false;
    }

    const u8 *m_bytes;
    u32 m_size;
    u32 m_position = 0;
    u32 m_depth = 0;
    lua_State *m_state;
    // Values may be pushed in LuaJIT's own form (the layout was confirmed).
    bool m_raw = false;
    // New tables may be filled in LuaJIT's own form (such fills were confirmed).
    bool m_fill = false;
    // Tables may be made before their pairs are read (the collector's black mark is known as well).
    bool m_made_first = false;
    i32 m_cache_base = 0;
    bool m_key_slot_spare = true;
    CachedKey m_cache[KEY_CACHE_SIZE];
    PredictedKey m_predicted[PREDICTED_DEPTHS][PREDICTED_PAIRS] = {};
    TableShape m_shapes[PREDICTED_DEPTHS] = {};
    // The tables read_table_filled reads around the one it reads, by depth.
    TableFrame m_frames[SCRIPT_DATA_MAX_DEPTH];
    // The frames whose depth fields are set (those of the depths read so far).
    u32 m_frames_set = 0;
};

} // namespace script_serializer

bool write_script_value_through_api(lua_State *state, OutputStream &stream, const char **out_error)
{
    if (lua_gettop(state) == 0)
        return true;
    script_serializer::Writer writer(state, stream);
    const bool written = writer.write_value(lua_gettop(state));
    if (!written && out_error)
        *out_error = writer.error();
    if (written && stream.failed()) {
        if (out_error)
            *out_error = "serialized data too large";
        return false;
    }
    return written;
}

bool write_script_value(lua_State *state, OutputStream &stream, const char **out_error)
{
    using namespace script_serializer;
    if (lua_gettop(state) == 0)
        return true;
    {
        ChunkOutput out(default_allocator(), first_chunk_size());
        if (write_directly(state, out)) {
            // Alignment counts from the stream's position at the call, as the chunks' does from 0.
            t_last_payload_size = out.position();
            out.for_each_part([&stream](const u8 *bytes, u64 n) { stream.write(bytes, u32(n)); });
            if (stream.failed()) {
                if (out_error)
                    *out_error = "serialized data too large";
                return false;
            }
            return true;
        }
    }
    return write_script_value_through_api(state, stream, out_error);
}

void *serialize_script_value(lua_State *state, Allocator &allocator, u32 &out_total_size, const char **out_error)
{
    using namespace script_serializer;
    out_total_size = 0;
    // The payload goes straight into a result block sized like the last one on this thread; only a payload that
    // outgrows it, or fills less than half of it, is copied into a block of its own size.
    const u64 capacity = first_chunk_size();
    u8 *block = lua_gettop(state) > 0 && lua_type(state, -1) == LUA_TTABLE
                    ? static_cast<u8 *>(allocator.allocate(capacity + SCRIPT_DATA_HEADER_SIZE, 16).pointer)
                    : nullptr;
    if (block) {
        // A large block is usually fresh from the operating system: backing it in one request costs less than a
        // fault for every page the walk reaches.
        if (capacity >= PREFAULT_THRESHOLD)
            prefault_for_writing(block, capacity + SCRIPT_DATA_HEADER_SIZE);
        ChunkOutput out(&allocator, 2 * capacity);
        out.start_in(block + SCRIPT_DATA_HEADER_SIZE, capacity);
        if (write_directly(state, out)) {
            const u64 size = out.position();
            t_last_payload_size = size;
            if (size > 0xffffffffu - SCRIPT_DATA_HEADER_SIZE) {
                allocator.deallocate(block);
                if (out_error)
                    *out_error = "serialized data too large";
                return nullptr;
            }
            u8 *buffer = block;
            if (out.chunk_count() > 1 || 2 * size < capacity) {
                buffer = static_cast<u8 *>(allocator.allocate(size + SCRIPT_DATA_HEADER_SIZE, 16).pointer);
                if (buffer) {
                    u8 *to = buffer + SCRIPT_DATA_HEADER_SIZE;
                    out.for_each_part([&to](const u8 *bytes, u64 n) {
                        std::memcpy(to, bytes, n);
                        to += n;
                    });
                }
                allocator.deallocate(block);
                if (!buffer) {
                    if (out_error)
                        *out_error = "out of memory for serialized data";
                    return nullptr;
                }
            }
            const ScriptDataHeader header = {u32(size), SCRIPT_DATA_TYPE_VALUE, SCRIPT_DATA_VERSION, 0};
            std::memcpy(buffer, &header, SCRIPT_DATA_HEADER_SIZE);
            out_total_size = u32(size) + SCRIPT_DATA_HEADER_SIZE;
            return buffer;
        }
        allocator.deallocate(block);
    }
    ArrayOutputStream *stream = allocator.make_new<ArrayOutputStream>(allocator);
    const bool written = write_script_value_through_api(state, *stream, out_error);
    const u32 size = stream->data_size();
    u8 *buffer = nullptr;
    if (written && size <= 0xffffffffu - SCRIPT_DATA_HEADER_SIZE) {
        buffer = static_cast<u8 *>(allocator.allocate(u64(size) + SCRIPT_DATA_HEADER_SIZE, 16).pointer);
        if (buffer) {
            const ScriptDataHeader header = {size, SCRIPT_DATA_TYPE_VALUE, SCRIPT_DATA_VERSION, 0};
            std::memcpy(buffer, &header, SCRIPT_DATA_HEADER_SIZE);
            stream->copy_data(buffer + SCRIPT_DATA_HEADER_SIZE);
            out_total_size = size + SCRIPT_DATA_HEADER_SIZE;
        } else if (out_error) {
            *out_error = "out of memory for serialized data";
        }
    } else if (written && out_error) {
        *out_error = "serialized data too large";
    }
    allocator.make_delete(stream);
    return buffer;
}

bool deserialize_script_payload(const void *payload, u32 payload_size, lua_State *state)
{
    const i32 top = lua_gettop(state);
    script_serializer::Reader reader(payload, payload_size, state);
    if (!lua_checkstack(state, 2)) {
        lua_settop(state, top);
        return false;
    }
    reader.prepare();
    if (!reader.read_value()) {
        lua_settop(state, top);
        return false;
    }
    reader.finish();
    return true;
}

bool deserialize_script_value(lua_State *state, const void *buffer, u64 buffer_size)
{
    ScriptDataHeader header;
    if (buffer_size < SCRIPT_DATA_HEADER_SIZE) {
        log_error(script_serializer::CATEGORY, "Serialized data shorter than its header");
        return false;
    }
    std::memcpy(&header, buffer, SCRIPT_DATA_HEADER_SIZE);
    if (header.payload_size > buffer_size - SCRIPT_DATA_HEADER_SIZE) {
        log_error(script_serializer::CATEGORY,
                  format_message("Serialized data claims %u payload bytes but holds %llu", header.payload_size,
                                 (unsigned long long)(buffer_size - SCRIPT_DATA_HEADER_SIZE)));
        return false;
    }
    return deserialize_script_payload(static_cast<const u8 *>(buffer) + SCRIPT_DATA_HEADER_SIZE, header.payload_size,
                                      state);
}

} // namespace ironfern
