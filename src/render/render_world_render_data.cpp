// RenderWorld: applying the render-data commands of a hand-off to the render-data table and the lights they make.
#include "render/render_world.h"

#include "render/render_data_commands.h"
#include "render/renderable_type.h"

#include <cstring>

namespace ironfern {

namespace render_world_render_data_detail {

// Applies queued render-data commands: a create makes a table row and a light that share one
// handle, a set command changes the row's data block and then refreshes the light's description
// from it, and a destroy removes both. Lights are made and removed by packing the same payloads
// that messages carry and passing them to create_object and destroy_object, so the bookkeeping
// stays in one place. A command whose payload is too short, or whose id has no block, is dropped
// alone and the rest still run.
u32 word_at(const char *at, u32 offset)
{
    u32 value;
    std::memcpy(&value, at + offset, 4);
    return value;
}

// A create message's payload from its type id on: render world, handle, kind, padding, the object.
struct CreatePayload {
    u32 render_world_type;
    u32 handle;
    u32 kind;
    u32 padding;
    RenderObject *object;
};
static_assert(sizeof(CreatePayload) == 24, "the object sits at offset 16 of a create payload");

// destroy_object reads only the handle, at offset 4, and takes the object's kind from the world's
// own table, so the kind here is filled with 0xffffffff.
struct DestroyPayload {
    u32 render_world_type;
    u32 handle;
    u32 kind;
    u32 padding;
    u64 zero;
};

} // namespace render_world_render_data_detail

namespace rwrdd = render_world_render_data_detail;

void RenderWorld::apply_render_data(const RenderDataCommands &commands)
{
    if (!commands.has_data())
        return;
    commands.for_each([this](const RenderDataCommand &command) {
        const u32 id = command.id;
        const u32 payload_size = command.size - RENDER_DATA_COMMAND_HEADER;
        const char *payload = command.payload;
        switch (command.kind) {
        case RENDER_DATA_CREATE: {
            // The fixed part is 16 bytes: the type pointer at 0, the scene graph handle at 8 and
            // the light's handle at 12.
            if (id == 0 || payload_size < 16)
                return;
            const void *type;
            std::memcpy(&type, payload, sizeof type);
            const u32 graph_handle = rwrdd::word_at(payload, 8);
            const u32 handle = rwrdd::word_at(payload, 12);
            if (!type)
                return;
            // An id still held was never destroyed: its light goes before the id is taken again.
            if (const u32 old = m_render_data.destroy(id); old != RenderDataTable::NO_HANDLE) {
                const rwrdd::DestroyPayload gone{RENDER_OBJECT_TYPE_RENDER_WORLD, old, 0xffffffffu, 0, 0};
                destroy_object(reinterpret_cast<const char *>(&gone), nullptr, nullptr, 0);
            }
            m_render_data.create(id, type, renderable_data_size(type), handle);
            // A graph handle that resolves to nothing makes a free-standing light, not one that
            // waits for its graph.
            const bool attached = graph_handle != RENDER_DATA_NO_SCENE_GRAPH && scene_graph_by_handle(graph_handle);
            RenderLight *light =
                m_allocator.make_new<RenderLight>(0, attached ? graph_handle : RenderLight::NO_SCENE_GRAPH);
            const rwrdd::CreatePayload created{RENDER_OBJECT_TYPE_RENDER_WORLD, handle, RENDER_OBJECT_TYPE_LIGHT, 0,
                                               light};
            create_object(reinterpret_cast<const char *>(&created), nullptr, nullptr, 0);
            return;
        }
        case RENDER_DATA_DESTROY: {
            const u32 handle = m_render_data.destroy(id);
            if (handle == RenderDataTable::NO_HANDLE)
                return;
            const rwrdd::DestroyPayload gone{RENDER_OBJECT_TYPE_RENDER_WORLD, handle, 0xffffffffu, 0, 0};
            destroy_object(reinterpret_cast<const char *>(&gone), nullptr, nullptr, 0);
            return;
        }
        case RENDER_DATA_SET_VARIABLE: {
            u8 *block = m_render_data.block(id);
            if (!block || payload_size < 8 + RENDER_DATA_VALUE_RECORD)
                return;
            const u32 name = rwrdd::word_at(payload, 0);
            const char *record = payload + 8;
            const char *tail = record + RENDER_DATA_VALUE_RECORD;
            // The size check above keeps this unsigned subtraction from wrapping. With 20 bytes
            // after the record there are 5 words, so a kind 4 value claiming 8 is cut to 5.
            const u32 tail_words = (payload_size - 8 - RENDER_DATA_VALUE_RECORD) / 4;
            RenderableValue value{nullptr, 0xffffffffu};
            switch (rwrdd::word_at(record, 0)) {
            case 1:
            case 2: value = {record + 8, 1}; break;
            case 3: value = {tail, tail_words < 2 ? tail_words : 2}; break;
            case 4: {
                const u32 count = rwrdd::word_at(record, 16);
                value = {tail, count < tail_words ? count : tail_words};
                break;
            }
            // An unknown kind still reaches apply_renderable_variable, as a null value with count
            // 0xffffffff.
            default: break;
            }
            apply_renderable_variable(m_render_data.type(id), block, name, value);
            update_render_data_light(id);
            return;
        }
        case RENDER_DATA_SET_DATA: {
            u8 *block = m_render_data.block(id);
            if (!block || payload_size < 4)
                return;
            const u32 set_size = rwrdd::word_at(payload, 0);
            // The set is passed from its own size word on, and the claimed size is capped at the
            // payload: 64 claimed in 40 bytes gives 40.
            apply_renderable_property_set(m_render_data.type(id), block, reinterpret_cast<const u8 *>(payload),
                                          set_size < payload_size ? set_size : payload_size);
            update_render_data_light(id);
            return;
        }
        default: return;
        }
    });
}

void RenderWorld::update_render_data_light(u32 id)
{
    const u32 index = index_by_handle(m_render_data.handle(id));
    if (index == RenderObjectLookup::NO_INDEX || m_types[index] != RENDER_OBJECT_TYPE_LIGHT)
        return;
    auto *light = static_cast<RenderLight *>(m_objects[index]);
    // Working on a copy keeps the fields that the render data does not fill, and leaves the old
    // description in the light until set_description runs.
    LightDescription next = light->description;
    fill_light_description(m_render_data.type(id), m_render_data.block(id), next);
    light->set_description(m_lights_set, index, next, m_shader_manager);
}

} // namespace ironfern
