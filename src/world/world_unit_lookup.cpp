#include "world/world_unit_lookup.h"

#include "foundation/hash_map.h"

namespace ironfern {

namespace world_unit_lookup {

// A unit pointer's 4 KB page spread over the buckets with MurmurHash64A's mix and MurmurHash2's multiplier, plus its
// place in the page in 16-byte steps: units spawned one after another (and so destroyed in or against that order)
// meet neighbouring buckets, so a level's teardown walks the sets almost in order instead of missing the cache at
// every unit of a large set.
struct UnitPointerHash : KeyEquality {
    static u32 hash(Unit *unit)
    {
        const u64 address = u64(reinterpret_cast<uintptr_t>(unit));
        return U64KeyHash::hash(address >> 12) + u32((address >> 4) & 0xff);
    }
};

using UnitSet = HashSet<Unit *, UnitPointerHash>;
using UnitSetMap = HashMap<IdString64, UnitSet>;

void add_to_set(UnitSetMap &map, IdString64 key, Unit *unit)
{
    if (key.id == 0)
        return;
    map.get_or_insert(key).insert(unit);
}

void remove_from_set(UnitSetMap &map, IdString64 key, Unit *unit)
{
    if (key.id == 0)
        return;
    map.get_or_insert(key).remove(unit);
}

void copy_set(const UnitSetMap &map, IdString64 key, Array<Unit *> &out_units)
{
    u32 slot = map.find(key);
    if (slot == UnitSetMap::END)
        return;
    const UnitSet &set = map.value(slot);
    out_units.resize(set.size());
    u32 i = 0;
    for (const auto &entry : set)
        out_units[i++] = entry.key;
}

// Members are destroyed in reverse order: the id map first, then the name sets, then the resource sets.
class HashWorldUnitLookup final : public WorldUnitLookup {
public:
    explicit HashWorldUnitLookup(Allocator &allocator)
        : m_by_resource(allocator), m_by_name(allocator), m_by_id(allocator)
    {}

    void add_unit(Unit *unit, const UnitLookupKeys &keys) override
    {
        add_to_set(m_by_resource, keys.resource_name, unit);
        add_to_set(m_by_name, keys.name, unit);
        register_id(unit, keys.id);
    }

    void remove_unit(Unit *unit, const UnitLookupKeys &keys) override
    {
        remove_from_set(m_by_resource, keys.resource_name, unit);
        remove_from_set(m_by_name, keys.name, unit);
        if (keys.id != 0)
            m_by_id.remove(keys.id);
    }

    void units_by_resource(IdString64 resource_name, Array<Unit *> &out_units) const override
    {
        copy_set(m_by_resource, resource_name, out_units);
    }

    void units_by_name(IdString64 name, Array<Unit *> &out_units) const override
    {
        copy_set(m_by_name, name, out_units);
    }

    Unit *unit_by_id(u64 id) const override
    {
        u32 slot = m_by_id.find(id);
        return slot == decltype(m_by_id)::END ? nullptr : m_by_id.value(slot);
    }

    void register_id(Unit *unit, u64 id) override
    {
        if (id != 0)
            m_by_id.get_or_insert(id) = unit;
    }

private:
    UnitSetMap m_by_resource;
    UnitSetMap m_by_name;
    HashMap<u64, Unit *> m_by_id;
};

} // namespace world_unit_lookup

WorldUnitLookup *create_world_unit_lookup(Allocator &allocator)
{
    return allocator.make_new<world_unit_lookup::HashWorldUnitLookup>(allocator);
}

void destroy_world_unit_lookup(WorldUnitLookup *lookup, Allocator &allocator)
{
    allocator.make_delete(lookup);
}

} // namespace ironfern
