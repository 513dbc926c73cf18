// A unit resource's cloth table as it comes from the data: {u32 count, u32 offset of the string area, count entries
// {u32 offset of the cloth's NUL-terminated name in the string area, u32 IdString32 of the mesh it drapes}}, offsets
// from the table's start. The bytes are the resource's and are not checked when it loads: entries past the bytes are
// not counted, and a name that does not end inside them reads null. A view over the bytes, which must outlive it;
// any thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class ClothTable {
public:
    static constexpr u32 HEADER_SIZE = 8;
    static constexpr u32 ENTRY_SIZE = 8;

    ClothTable(const u8 *data, u32 size);
    u32 count() const { return m_count; }
    // Null past the entries or for a name outside the bytes.
    const char *name(u32 i) const;

private:
    const u8 *m_data;
    u32 m_size;
    u32 m_count = 0;
    u32 m_strings = 0;
};

} // namespace ironfern
