#include "resource/float_to_half_table.h"

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/static_allocator.h"

namespace ironfern {

u16 *float_to_half_table = nullptr;

bool init_float_to_half_table()
{
    if (float_to_half_table)
        return true;
    MemoryBlock block = application_static_allocator()->allocate(FLOAT_TO_HALF_TABLE_ENTRIES * sizeof(u16), 4);
    if (!block.pointer) {
        log_error("Application", "Out of memory building the float-to-half table");
        return false;
    }
    u16 *table = static_cast<u16 *>(block.pointer);
    // Biased float exponents 113 to 141 are the half exponent fields 1 to 29. Field 30 is left to the full
    // conversion, whose rounding may overflow into infinity; zero, subnormal halves, infinities and NaN too.
    for (u32 index = 0; index < FLOAT_TO_HALF_TABLE_ENTRIES; ++index) {
        u32 sign = index >> 8;
        u32 exponent = index & 0xff;
        table[index] = exponent >= 113 && exponent <= 141 ? u16(sign << 15 | (exponent - 112) << 10) : 0;
    }
    float_to_half_table = table;
    return true;
}

void free_float_to_half_table()
{
    if (!float_to_half_table)
        return;
    application_static_allocator()->deallocate(float_to_half_table);
    float_to_half_table = nullptr;
}

} // namespace ironfern
