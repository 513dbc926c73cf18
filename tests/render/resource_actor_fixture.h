// Actor records of a unit resource read from its stored bytes, for the tests of what physics makes of them. The
// unit resource's record type shares its name with physics' template values, so only the fixture's own file sees
// it; the tests reach the records through ResourceActorRecord. The records live as long as the fixture.
#pragma once

#include "physics/actor_description_record.h"
#include "writers/unit_resource_writer.h"

namespace ironfern::test {

class ResourceActorFixture {
public:
    // A one-node unit with these actors (all on node 0).
    explicit ResourceActorFixture(const std::vector<UnitActorDesc> &actors);
    ~ResourceActorFixture();
    ResourceActorFixture(const ResourceActorFixture &) = delete;
    ResourceActorFixture &operator=(const ResourceActorFixture &) = delete;

    const ResourceActorRecord &actor(u32 index) const;
    // What the resource's bring-in stores for a mesh or height field shape.
    void set_shape_object(u32 actor, u32 shape, void *object);

private:
    void *m_unit;
};

} // namespace ironfern::test
