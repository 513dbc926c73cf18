// The reader of serialized script data (save games, Script.deserialize, cloud files). The input is a whole buffer, header included; the payload is also read again from an odd address, since alignment
// follows payload positions, not memory. Whatever decodes must serialize again, and a failed read must leave the
// Lua stack as it was.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "script/script_serializer.h"
#include "script/temp_value_ring.h"

#include <cstring>
#include <lua.hpp>
#include <vector>

namespace script_data_reader_fuzz {

struct LuaWithRing {
    LuaWithRing()
    {
        for (const char *box : {"Vector3Box", "Matrix4x4Box", "IdString32Box", "IdString64Box"}) {
            lua_newtable(state);
            lua_setfield(state, LUA_REGISTRYINDEX, box);
        }
        ironfern::bind_temp_value_ring(state, ring);
    }
    ironfern::fuzz::CheckedAllocator allocator{"script_data_reader"};
    ironfern::TempValueRing *ring = allocator.make_new<ironfern::TempValueRing>(allocator);
    lua_State *state = luaL_newstate();
};

// One state for the process: a new LuaJIT state per input would dominate the run time.
LuaWithRing &lua()
{
    static LuaWithRing *state = new LuaWithRing;
    return *state;
}

} // namespace script_data_reader_fuzz

IRONFERN_FUZZ_TARGET(script_data_reader)
{
    using namespace ironfern;
    lua_State *state = script_data_reader_fuzz::lua().state;
    // A copy of exactly the input's size, so any read past its end is caught.
    std::vector<u8> buffer(data, data + size);
    const i32 top = lua_gettop(state);
    const bool ok = deserialize_script_value(state, buffer.data(), buffer.size());
    FUZZ_CHECK("script_data_reader", lua_gettop(state) == top + (ok ? 1 : 0));
    if (ok) {
        fuzz::CheckedAllocator allocator("script_data_reader");
        u32 written = 0;
        void *again = serialize_script_value(state, allocator, written);
        FUZZ_CHECK("script_data_reader", again != nullptr);
        allocator.deallocate(again);
        lua_settop(state, top);
    }
    if (size > SCRIPT_DATA_HEADER_SIZE) {
        std::vector<u8> shifted(size - SCRIPT_DATA_HEADER_SIZE + 1);
        std::memcpy(shifted.data() + 1, data + SCRIPT_DATA_HEADER_SIZE, size - SCRIPT_DATA_HEADER_SIZE);
        const bool shifted_ok = deserialize_script_payload(shifted.data() + 1, u32(shifted.size() - 1), state);
        lua_settop(state, top);
        u32 claimed;
        std::memcpy(&claimed, data, 4);
        FUZZ_CHECK("script_data_reader", claimed != size - SCRIPT_DATA_HEADER_SIZE || shifted_ok == ok);
    }
    script_data_reader_fuzz::lua().ring->stale_temp_values();
    lua_gc(state, LUA_GCSTEP, 0);
}
