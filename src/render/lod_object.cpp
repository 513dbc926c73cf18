/*
 * Sends changes of a level-of-detail object to the render side as small messages. Each setter
 * checks can_post and then fills the zeroed area that post returns, so a change made before
 * registration is dropped, not queued. Bounds, culling flags and node are copied at construction,
 * while name and steps are read through the description pointer, so the description must outlive
 * the object.
 */
#include "render/lod_object.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/message_list.h"
#include "render/render_object.h"
#include "render/state_reflection_stream.h"
#include "render/unit_templates.h"
#include "scene/scene_graph.h"

#include <cstring>

namespace ironfern {

LODObject::LODObject(const LODDescription &description_in)
    : description(&description_in), culling_flags(description_in.culling_flags), node(description_in.node)
{
    std::memcpy(bounding_volume, description_in.bounding_volume, sizeof(bounding_volume));
}

// Follows stream_link unchecked, so callers test can_post first. The link is the address of a slot
// read anew on each call, so a message goes to the record that is current then.
char *LODObject::post(u32 operation, u32 data_size, bool create_list)
{
    StateReflectionStream &stream = **stream_link;
    MessageList &list = create_list ? stream.create_list : stream.update_lists[0];
    MessageHeader *message = list.append(RENDER_OBJECT_TYPE_LOD_OBJECT, u32(handle), operation, data_size);
    char *data = message_payload(message) + MESSAGE_PAYLOAD_HEADER;
    std::memset(data, 0, data_size);
    return data;
}

void LODObject::set_visibility(u8 visible)
{
    if (!can_post())
        return;
    // Five of the eight bytes are written below; the zeroing in post keeps the last three defined.
    char *data = post(LOD_SET_VISIBILITY, 8, true);
    std::memcpy(data, &culling_flags, 4);
    data[4] = char(visible);
}

void LODObject::set_static_select(i32 step)
{
    // With three steps, -1 to 2 pass and 3 becomes -1. The sign is tested before the cast, which
    // would turn a negative step into a large number.
    if (step != SELECT_BY_SCREEN_SIZE && (step < 0 || u32(step) >= step_count())) {
        log_warning("LODObject",
                    format_message("Step %d is not one of the %u steps of LOD object `%s`; the screen size chooses",
                                   step, step_count(), format_id32(IdString32::from_id(name()))));
        step = SELECT_BY_SCREEN_SIZE;
    }
    if (!can_post())
        return;
    std::memcpy(post(LOD_SET_STATIC_SELECT, 4, false), &step, 4);
}

void LODObject::set_bounding_volume(const f32 (&min)[3], const f32 (&max)[3], f32 radius)
{
    if (!can_post())
        return;
    char *data = post(LOD_SET_BOUNDING_VOLUME, 28, false);
    std::memcpy(data, min, 12);
    std::memcpy(data + 12, max, 12);
    std::memcpy(data + 24, &radius, 4);
}

void LODObject::set_orientation_node(const SceneGraph &graph, u32 node_index)
{
    if (!can_post())
        return;
    char *data = post(LOD_SET_ORIENTATION_NODE, 8, false);
    std::memcpy(data, &graph.render_handle, 4);
    std::memcpy(data + 4, &node_index, 4);
}

u32 LODObject::name() const
{
    return description->name;
}

u32 LODObject::step_count() const
{
    return description->steps.size();
}

} // namespace ironfern
