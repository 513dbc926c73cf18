// The debug-name component's spawn records, which come from entity resources. Byte 0 is the
// instance count (0-16), the next count bytes pick each instance's entity among eight, and the rest is the
// component data with its true size. The same bytes are then used as a name and as instance numbers for the
// property interface. No name may ever exceed 31 bytes or lose its terminator.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "entity/debug_name_component.h"
#include "entity/entity_manager.h"
#include "entity/property_key.h"
#include "foundation/temp_allocator.h"

#include <cstdlib>
#include <cstring>
#include <vector>

IRONFERN_FUZZ_TARGET(debug_name_spawn)
{
    using namespace ironfern;
    if (size == 0)
        return;
    fuzz::CheckedAllocator backing("debug_name_spawn");
    EntityManager entities(backing);
    DebugNameComponent names(backing);
    Entity made[8];
    for (Entity &e : made)
        e = entities.create(nullptr);

    const u32 count = data[0] % 17;
    if (size < 1 + u64(count))
        return;
    std::vector<u32> indices(count), ids(count, 0);
    for (u32 i = 0; i < count; ++i)
        indices[i] = data[1 + i] % 8;
    const u8 *records = data + 1 + count;
    const u32 record_bytes = u32(size - 1 - count);
    // The component must read only the bytes it is given: hand it an exact copy on the heap.
    std::vector<u8> exact(records, records + record_bytes);
    names.spawn(made, count, indices.data(), ids.data(), exact.empty() ? nullptr : exact.data(), record_bytes);

    std::vector<char> text(records, records + record_bytes);
    text.push_back('\0');
    names.set_name(made[data[0] % 8], text.data());
    TempAllocator temp;
    const u32 key = property_key_from_path("name");
    for (u32 i = 0; i < record_bytes && i < 8; ++i) {
        names.set_property(records[i], key, PropertyValue::string(text.data() + i));
        names.get_property(records[i], key, temp);
    }
    for (Entity e : made)
        if (std::strlen(names.name(e)) > 31)
            fuzz::fuzz_fail("debug_name_spawn", "a name stays within 31 bytes");
    entities.destroy(made[1]);
    for (u32 i = 0; i < 4; ++i)
        names.update();
}
