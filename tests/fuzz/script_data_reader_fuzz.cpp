// libFuzzer target for the reader of serialized script data (save games, Script.deserialize, cloud files). The
// input is a whole buffer, header included; the payload is also read again from an odd address, since alignment
// follows payload positions, not memory. Whatever decodes must serialize again, and a failed read must leave the
// Lua stack as it was.
#include "foundation/log.h"
#include "foundation/memory.h"
#include "script/script_serializer.h"
#include "script/temp_value_ring.h"
#include "support/test_allocator.h"

#include <cstdlib>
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
    ironfern::test::TestAllocator allocator{"fuzz_ring"};
    ironfern::TempValueRing *ring = allocator.make_new<ironfern::TempValueRing>(allocator);
    lua_State *state = luaL_newstate();
};

LuaWithRing *g_lua = nullptr;

} // namespace script_data_reader_fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ironfern::memory_startup();
    ironfern::set_log_silenced(true);
    script_data_reader_fuzz::g_lua = new script_data_reader_fuzz::LuaWithRing;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const ironfern::u8 *data, size_t size)
{
    using namespace ironfern;
    lua_State *state = script_data_reader_fuzz::g_lua->state;
    // A copy of exactly the input's size, so any read past its end is caught.
    std::vector<u8> buffer(data, data + size);
    const i32 top = lua_gettop(state);
    const bool ok = deserialize_script_value(state, buffer.data(), buffer.size());
    if (lua_gettop(state) != top + (ok ? 1 : 0))
        std::abort();
    if (ok) {
        test::TestAllocator allocator;
        u32 written = 0;
        void *again = serialize_script_value(state, allocator, written);
        if (!again)
            std::abort();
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
        if (claimed == size - SCRIPT_DATA_HEADER_SIZE && shifted_ok != ok)
            std::abort();
    }
    script_data_reader_fuzz::g_lua->ring->stale_temp_values();
    lua_gc(state, LUA_GCSTEP, 0);
    return 0;
}
