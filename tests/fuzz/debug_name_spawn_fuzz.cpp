// libFuzzer target for the debug-name component's spawn records, which come from entity resources. Byte 0 is the
// instance count (0-16), the next count bytes pick each instance's entity among eight, and the rest is the
// component data with its true size. The same bytes are then used as a name and as instance numbers for the
// property interface. No name may ever exceed 31 bytes or lose its terminator.
#include "entity/debug_name_component.h"
#include "entity/entity_manager.h"
#include "entity/property_key.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/temp_allocator.h"
#include "support/test_allocator.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ironfern::memory_startup();
    ironfern::set_log_silenced(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const ironfern::u8 *data, size_t size)
{
    using namespace ironfern;
    if (size == 0)
        return 0;
    test::TestAllocator backing;
    EntityManager entities(backing);
    DebugNameComponent names(backing);
    Entity made[8];
    for (Entity &e : made)
        e = entities.create(nullptr);

    const u32 count = data[0] % 17;
    if (size < 1 + u64(count))
        return 0;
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
            std::abort();
    entities.destroy(made[1]);
    for (u32 i = 0; i < 4; ++i)
        names.update();
    return 0;
}
