// Byte classes: 0xxxxxxx one-byte character, 110xxxxx / 1110xxxx / 11110xxx lead bytes of two- to four-byte
// sequences, 10xxxxxx continuation, 0xF8..0xFF nothing. Only the structure is checked: overlong forms, surrogates and
// four-byte values above U+10FFFF count as characters (upper/lower then drop the ones above U+10FFFF, which UTF-8
// cannot encode).
#include "script_modules/utf8_module.h"

#include "foundation/array.h"
#include "foundation/temp_allocator.h"
#include "foundation/utf8.h"
#include "script_modules/utf8_case_table.h"
#include "script/script_registration.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {

namespace utf8_module {

bool is_continuation(u8 byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length of the sequence a lead byte starts; 0 for a continuation byte or 0xF8..0xFF.
u32 sequence_length(u8 byte)
{
    if (byte < 0x80)
        return 1;
    if ((byte & 0xE0) == 0xC0)
        return 2;
    if ((byte & 0xF0) == 0xE0)
        return 3;
    if ((byte & 0xF8) == 0xF0)
        return 4;
    return 0;
}

// A missing or non-string argument reads as the empty text.
const u8 *text_argument(lua_State *state)
{
    const char *text = lua_tostring(state, 1);
    return reinterpret_cast<const u8 *>(text ? text : "");
}

int location(lua_State *state)
{
    const u8 *text = text_argument(state);
    const lua_Integer length = lua_Integer(std::strlen(reinterpret_cast<const char *>(text)));
    const lua_Integer i = lua_tointeger(state, 2);
    // Byte length + 1 is the terminating zero, itself a one-byte character; anything outside 1..length + 1 would
    // read outside the text, so it has no location.
    if (i < 1 || i > length + 1) {
        lua_pushnil(state);
        return 1;
    }
    lua_Integer k = i - 1;
    while (k != 0 && is_continuation(text[k]))
        --k;
    u32 n = sequence_length(text[k]);
    lua_pushinteger(state, k + 1);
    lua_pushinteger(state, k + 1 + (n ? n : 1));
    return 2;
}

int valid(lua_State *state)
{
    const u8 *p = text_argument(state);
    while (*p) {
        u32 n = sequence_length(*p);
        if (n == 0) {
            lua_pushboolean(state, 0);
            return 1;
        }
        // The terminating zero is no continuation byte, so a sequence cut short by the end fails here.
        for (u32 j = 1; j < n; ++j) {
            if (!is_continuation(p[j])) {
                lua_pushboolean(state, 0);
                return 1;
            }
        }
        p += n;
    }
    lua_pushboolean(state, 1);
    return 1;
}

// The mapping of code_point in a table sorted by from, or code_point itself when it has none.
u32 utf8_case_map(const Utf8CasePair *pairs, u32 count, u32 code_point)
{
    u32 lo = 0, hi = count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (pairs[mid].from < code_point)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < count && pairs[lo].from == code_point ? pairs[lo].to : code_point;
}

// Decodes, maps and re-encodes in one pass. A byte that does not start a complete sequence (a stray continuation
// byte, 0xF8..0xFF, a lead byte whose continuation bytes are missing) is copied as it is and the walk moves on by
// that one byte, so malformed text is neither lost nor read past its end.
int convert_case(lua_State *state, const Utf8CasePair *pairs, u32 count)
{
    const u8 *p = text_argument(state);
    TempAllocator scratch;
    Array<char> out(scratch);
    while (*p) {
        out.grow(out.size() + 4);
        u32 n = sequence_length(*p);
        bool complete = n != 0;
        for (u32 j = 1; complete && j < n; ++j)
            complete = is_continuation(p[j]);
        if (!complete) {
            out.push_back(char(*p));
            ++p;
            continue;
        }
        u32 code_point;
        switch (n) {
        case 1: code_point = p[0]; break;
        case 2: code_point = (u32(p[0] & 0x1F) << 6) | (p[1] & 0x3F); break;
        case 3: code_point = (u32(p[0] & 0x0F) << 12) | (u32(p[1] & 0x3F) << 6) | (p[2] & 0x3F); break;
        default:
            code_point = (u32(p[0] & 0x07) << 18) | (u32(p[1] & 0x3F) << 12) | (u32(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
            break;
        }
        p += n;
        char *end = utf8_encode(utf8_case_map(pairs, count, code_point), out.data() + out.size());
        out.resize(u32(end - out.data()));
    }
    out.push_back('\0');
    // Pushed as a C string: an overlong encoding of U+0000 ends the result there.
    lua_pushstring(state, out.data());
    return 1;
}

int upper(lua_State *state)
{
    return convert_case(state, UTF8_UPPER_CASE_PAIRS, UTF8_UPPER_CASE_PAIR_COUNT);
}

int lower(lua_State *state)
{
    return convert_case(state, UTF8_LOWER_CASE_PAIRS, UTF8_LOWER_CASE_PAIR_COUNT);
}

} // namespace utf8_module

void register_utf8_module(lua_State *state)
{
    register_script_plain_function(state, "Utf8", "location", utf8_module::location);
    register_script_plain_function(state, "Utf8", "valid", utf8_module::valid);
    register_script_plain_function(state, "Utf8", "upper", utf8_module::upper);
    register_script_plain_function(state, "Utf8", "lower", utf8_module::lower);
}

} // namespace ironfern
