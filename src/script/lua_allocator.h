// The memory of one Lua state: a ProxyAllocator named "lua" over a HeapAllocator "lua_heap" of its own, so that the
// state's live blocks and bytes are counted apart from every other system and all of its memory lies in one heap.
// The LuaAllocator owns the heap: the heap's record comes from the record allocator and goes back to it on
// destruction, together with every region the heap took. Close the Lua state before destroying its allocator.
// One thread at a time (the thread that runs the state); neither the proxy nor its heap is locked. Failure is
// {nullptr, 0}, as the heap answers; lua_allocate turns it into the null result the Lua library expects.
//   LuaAllocator memory(*default_allocator(), *low_address_page_allocator());
//   lua_State *state = lua_newstate(&lua_allocate, &memory);
#pragma once

#include "foundation/proxy_allocator.h"
#include "script/luajit_layout.h"

#include <cstddef>

namespace ironfern {

class HeapAllocator;
class LuaEnvironment;
class TempValueRing;

class LuaAllocator : public ProxyAllocator {
public:
    static constexpr u64 FIRST_REGION_SIZE = 0x200000;

    // records: where the heap's own record lives; regions: where the heap's regions come from (the low-address
    // page allocator in the engine). The heap starts with first_region_size bytes and grows as it needs.
    LuaAllocator(Allocator &records, Allocator &regions, u64 first_region_size = FIRST_REGION_SIZE);
    ~LuaAllocator() override;

    HeapAllocator &heap() { return *m_heap; }

    // The temporaries ring bound to the state this allocator serves (bind_temp_value_ring keeps it here as well as
    // in the registry): bindings reach it through lua_getallocf, without a registry lookup per temporary.
    TempValueRing *temp_ring() const { return m_temp_ring; }
    void set_temp_ring(TempValueRing *ring) { m_temp_ring = ring; }
    // The environment whose state this allocator serves (null for a state made without one), which
    // LuaEnvironment::from_state finds here in one load rather than through the registry.
    LuaEnvironment *environment() const { return m_environment; }
    void set_environment(LuaEnvironment *environment) { m_environment = environment; }
    // The light userdata segments of the state seen so far (LuaJIT never forgets one), for readers of stack slots.
    luajit_layout::LightUserdataDecoder &light_userdata() { return m_light_userdata; }

private:
    LuaAllocator(Allocator &records, HeapAllocator *heap);

    Allocator *m_records;
    HeapAllocator *m_heap;
    TempValueRing *m_temp_ring = nullptr;
    LuaEnvironment *m_environment = nullptr;
    luajit_layout::LightUserdataDecoder m_light_userdata;
};

// The allocation function of a Lua state whose user data is a LuaAllocator. Sizes are taken whole. A request for
// the size a block already has returns it unchanged; new_size 0 frees; any other resize moves the block. A shrink
// that cannot get a new block keeps the old one (the Lua library treats a failed shrink as an error it may not be
// able to handle, for instance inside the collector); a failed growth answers null.
void *lua_allocate(void *user_data, void *block, size_t old_size, size_t new_size);

} // namespace ironfern
