// A world's index of its units by three keys: the unit resource's name, the name given at spawn and the id a level
// assigns. The world owns it (made from the world's allocator with create_world_unit_lookup, freed with
// destroy_world_unit_lookup), adds each unit after constructing it and removes it before destroying it, so the
// maps never hold a dead unit. A key of 0 means "none" and is never entered. Main thread only; nothing fails except
// allocation, which ends the process as every engine container does.
//
// Units are passed with their keys because the lookup never looks inside a Unit: the world passes the unit's
// resource name, name and id as the unit holds them.
#pragma once

#include "foundation/array.h"
#include "foundation/id_string.h"

namespace ironfern {

class Unit;

struct UnitLookupKeys {
    IdString64 resource_name;
    IdString64 name;
    u64 id = 0;
};

class WorldUnitLookup {
public:
    virtual ~WorldUnitLookup() = default;
    // Enters the unit in the set of its resource name and of its name (once per set) and under its id.
    virtual void add_unit(Unit *unit, const UnitLookupKeys &keys) = 0;
    // Takes the unit out of both sets and erases the entry of its id whatever unit that entry holds. Emptied sets
    // stay in their maps.
    virtual void remove_unit(Unit *unit, const UnitLookupKeys &keys) = 0;
    // Known key: out_units becomes exactly the set's units in slot order. Unknown key: out_units is not touched.
    virtual void units_by_resource(IdString64 resource_name, Array<Unit *> &out_units) const = 0;
    virtual void units_by_name(IdString64 name, Array<Unit *> &out_units) const = 0;
    virtual Unit *unit_by_id(u64 id) const = 0;
    // The id map's entry for id becomes unit (insert or overwrite); an entry under an earlier id stays.
    virtual void register_id(Unit *unit, u64 id) = 0;
};

WorldUnitLookup *create_world_unit_lookup(Allocator &allocator);
void destroy_world_unit_lookup(WorldUnitLookup *lookup, Allocator &allocator);

} // namespace ironfern
