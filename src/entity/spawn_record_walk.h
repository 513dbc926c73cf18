// Walks a component's spawn data whose records are a fixed head followed by as many fixed-size items as a u32 in
// the head says (a mesh's material slots, an actor's shapes). The data comes from a resource: each record is
// bounded by what is left before anything in it is read. Plain cursor: the thread that spawns.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class SpawnRecordWalk {
public:
    SpawnRecordWalk(const void *data, u32 data_size, u32 head_size, u32 count_offset, u32 item_size);

    // The next record, its item count in items; null when what is left cannot hold it (the data is damaged and
    // the walk goes no further).
    const u8 *next(u64 &items);

private:
    const u8 *m_at;
    u64 m_left;
    u32 m_head_size;
    u32 m_count_offset;
    u32 m_item_size;
};

} // namespace ironfern
