// Writer and reader of serialized script data.
//
// Layout of an encoded value at payload position p: zero bytes up to the next multiple of 4, the u32 code, the
// body. A table's body is its pairs (value first, then key) and the end code 1 written straight after the last
// pair, so after a string of odd length it sits unaligned. Every other item begins with zero padding, so a u32 read
// at an unaligned position inside a table can only be 1 when it is the end code. Bodies of codes 9, 12 and 13 pad
// again to 8 before their 8-byte field. All alignment is by payload position, never by memory address, so a
// payload may sit anywhere in memory.
#include "script/script_serializer.h"

#include "foundation/allocator.h"
#include "foundation/log.h"
#include "resource/array_output_stream.h"
#include "script/lua_stack.h"
#include "script/script_value.h"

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

class Reader {
public:
    Reader(const void *payload, u32 size, lua_State *state)
        : m_bytes(static_cast<const u8 *>(payload)), m_size(size), m_state(state)
    {}

    // Pushes one value; on failure whatever was pushed stays for the caller to drop.
    bool read_value()
    {
        u32 code;
        if (!align(4) || !take_u32(code))
            return false;
        switch (ScriptDataCode(code)) {
        case ScriptDataCode::Table: return read_table();
        case ScriptDataCode::Float32: {
            f32 x;
            if (!take(&x, 4))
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
            if (!align(8) || !take(&x, 8))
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
        default:
            log_error(CATEGORY, format_message("Unexpected datatype %d in serialized data", i32(code)));
            return false;
        }
    }

private:
    bool read_table()
    {
        if (m_depth == SCRIPT_DATA_MAX_DEPTH) {
            log_error(CATEGORY, format_message("Serialized data nests tables deeper than %u", SCRIPT_DATA_MAX_DEPTH));
            return false;
        }
        // The table, a value and a key.
        if (!lua_checkstack(m_state, 3)) {
            log_error(CATEGORY, "Lua stack exhausted while reading serialized data");
            return false;
        }
        ++m_depth;
        lua_newtable(m_state);
        for (;;) {
            // The end code is looked for where the position stands, aligned or not.
            u32 code;
            if (m_size - m_position < 4)
                return truncated();
            std::memcpy(&code, m_bytes + m_position, 4);
            if (code == u32(ScriptDataCode::TableEnd)) {
                m_position += 4;
                break;
            }
            if (!read_value() || !read_value())
                return false;
            // Lua raises an error for these keys; the data is broken, not the script.
            const i32 key_type = lua_type(m_state, -1);
            const bool nan = key_type == LUA_TNUMBER && lua_tonumber(m_state, -1) != lua_tonumber(m_state, -1);
            if (key_type == LUA_TNIL || nan) {
                log_error(CATEGORY, format_message("Serialized data holds a %s table key", nan ? "NaN" : "nil"));
                return false;
            }
            lua_insert(m_state, -2);
            lua_rawset(m_state, -3);
        }
        --m_depth;
        return true;
    }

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
    bool take_u32(u32 &out_value) { return take(&out_value, 4); }
    bool truncated()
    {
        log_error(CATEGORY, format_message("Serialized data ends inside a value (%u bytes)", m_size));
        return false;
    }

    const u8 *m_bytes;
    u32 m_size;
    u32 m_position = 0;
    u32 m_depth = 0;
    lua_State *m_state;
};

} // namespace script_serializer

bool write_script_value(lua_State *state, OutputStream &stream, const char **out_error)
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

void *serialize_script_value(lua_State *state, Allocator &allocator, u32 &out_total_size, const char **out_error)
{
    out_total_size = 0;
    ArrayOutputStream *stream = allocator.make_new<ArrayOutputStream>(allocator);
    const bool written = write_script_value(state, *stream, out_error);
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
    if (!lua_checkstack(state, 2) || !reader.read_value()) {
        lua_settop(state, top);
        return false;
    }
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
