/*
 * Writes a one-node unit with the given actors to bytes and reads it back with UnitResource::read,
 * so the tests get records that went through the real reader; the unit is held as a void pointer
 * and cast back on each access.
 */
#include "resource_actor_fixture.h"

#include "foundation/memory.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "support/unit_resource_fixture.h"

#include <gtest/gtest.h>

namespace ironfern::test {

ResourceActorFixture::ResourceActorFixture(const std::vector<UnitActorDesc> &actors)
{
    UnitResourceDesc desc = scene_graph_only_unit();
    desc.actors = actors;
    // Declared ahead of the stream and the reader, so the bytes outlive both.
    const std::vector<u8> bytes = write_unit_resource(desc).bytes;
    Allocator &allocator = *default_allocator();
    SharedRef<InputStream> stream =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
    StreamReader reader(allocator, stream);
    UnitResource *unit = allocator.make_new<UnitResource>(allocator);
    const char *error = nullptr;
    // A failed read is reported but does not stop the constructor, so the destructor still has a
    // unit to delete.
    EXPECT_TRUE(unit->read(reader, error)) << (error ? error : "");
    m_unit = unit;
}

ResourceActorFixture::~ResourceActorFixture()
{
    default_allocator()->make_delete(static_cast<UnitResource *>(m_unit));
}

const ResourceActorRecord &ResourceActorFixture::actor(u32 index) const
{
    return *static_cast<UnitResource *>(m_unit)->actors[index];
}

void ResourceActorFixture::set_shape_object(u32 actor, u32 shape, void *object)
{
    // Stores the bare pointer, so the caller keeps ownership of the object. Neither index is
    // checked.
    static_cast<UnitResource *>(m_unit)->actors[actor]->shapes[shape].physics_object = object;
}

} // namespace ironfern::test
