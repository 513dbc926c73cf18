// The physics data blob of unit resources (game data and mods). The input is the blob, copied exactly onto the
// heap so that a read past it is caught. A blob the view accepts has every record, joint list and collection inside
// it: walking all of them, finding each actor by its name and asking every shape of every actor what it is (plus
// one past the last) must stay inside the copy. A refused blob leaves the view empty.
#include "fuzz_target.h"
#include "physics/shape_info.h"
#include "physics/unit_physics_data.h"

#include <cstring>
#include <memory>

IRONFERN_FUZZ_TARGET(unit_physics_data)
{
    using namespace ironfern;
    constexpr const char *NAME = "unit_physics_data";
    std::unique_ptr<u8[]> exact(new u8[size ? size : 1]);
    if (size)
        std::memcpy(exact.get(), data, size);
    const u32 blob_size = size > 0xffffffffu ? 0xffffffffu : u32(size);
    UnitPhysicsDataView view;
    if (!view.set(exact.get(), blob_size, 0xf0)) {
        FUZZ_CHECK(NAME, !view.is_set() && view.actor_count() == 0 && view.find_actor_index(IdString32()) == -1);
        return;
    }
    FUZZ_CHECK(NAME, view.is_set() == (blob_size != 0));
    u32 sum = 0;
    for (const UnitPhysicsBytes bytes : {view.shared_collection(), view.own_collection()})
        if (bytes.size)
            sum += bytes.data[0] + bytes.data[bytes.size - 1];
    for (u32 i = 0; i < view.actor_count(); ++i) {
        const UnitPhysicsActorRecord actor = view.actor(i);
        const i32 found = view.find_actor_index(IdString32::from_id(actor.name));
        FUZZ_CHECK(NAME, found >= 0 && u32(found) <= i && view.actor(u32(found)).name == actor.name);
        for (u32 k = 0; k < actor.joint_count; ++k) {
            const u32 joint = view.actor_joint(actor, k);
            FUZZ_CHECK(NAME, joint < view.joint_count());
            sum += view.joint(joint).serial_id;
        }
    }
    for (u32 i = 0; i < view.shape_record_count(); ++i) {
        const UnitPhysicsShapeRecord record = view.shape_record(i);
        const i32 found = view.find_shape_record(record.actor, record.shape);
        if (found >= 0)
            FUZZ_CHECK(NAME, view.shape_record(u32(found)).actor == record.actor &&
                                 view.shape_record(u32(found)).shape == record.shape);
        // Without global properties every template answers the default, silently.
        const SceneShapeInfo info(view, record.actor);
        for (u32 shape : {record.shape, record.shape + 1}) {
            sum += info.template_name(shape) + info.is_trigger(shape) + info.collides(shape) +
                   info.is_scene_query(shape) + info.has_contact_response(shape);
        }
    }
    for (u32 i = 0; i < view.material_override_count(); ++i)
        sum += view.material_override(i).material;
    (void)sum;
}
