// RenderWorld: applying a state-reflection record, and creating and destroying the objects its messages carry.
#include "render/render_world.h"

#include "foundation/job_manager.h"
#include "foundation/temp_allocator.h"
#include "render/callback_object.h"
#include "render/message_list.h"
#include "render/render_device.h"
#include "render/render_globals.h"
#include "render/render_camera.h"
#include "render/render_lod_object.h"
#include "render/render_material.h"
#include "render/render_mesh_object.h"
#include "render/mesh_object.h"
#include "render/render_scene_graph.h"
#include "render/render_shading_environment.h"
#include "render/render_world_proxy.h"
#include "render/resource_streaming_manager.h"
#include "render/state_reflection_stream.h"
#include "render/texture_atlas_registry.h"

#include <cstring>

namespace ironfern {

namespace render_world_state_detail {

// Applies one frame's recorded messages to the render-side objects in three passes: creations
// first, then the update lists in a job, then the final list. Each message names a handle; the
// handle maps to an index, and parallel arrays at that index hold the object and its kind.
// Creating an object also enters it in the culling sets, draw lists, light list or streaming users
// that fit its kind, and destroying it takes it out of them before it is freed. Scene graphs that
// received messages are gathered by index in m_changed_scene_graphs along the way.
u32 payload_word(const char *payload, u32 offset)
{
    u32 value;
    std::memcpy(&value, payload + offset, sizeof value);
    return value;
}

// One update list for the update job, with the scene graphs that its messages changed.
struct UpdateItem {
    MessageList *list;
    Array<u32> *changed;
};

// What every item of the update job shares.
struct UpdateShared {
    RenderWorld *world;
    RenderResourceContext **resource_contexts; // one per item, null when none
    RenderContext **render_contexts;
    ResourceStreamingManager *streaming;
    u32 streaming_slot;
};

// Offset of the render-side object in a create message's payload: after the type id, the handle, the kind's type id
// and padding.
constexpr u32 CREATED_OBJECT_OFFSET = 16;
constexpr u32 CREATED_KIND_OFFSET = 8;

Matrix4x4 node_matrix(const RenderSceneGraph *graph, u32 node)
{
    return graph && node < graph->current.size() ? graph->current[node] : Matrix4x4::identity();
}

} // namespace render_world_state_detail

namespace rwsd = render_world_state_detail;

// State messages are applied before the render-data commands, so a command can find a scene graph
// created in the same frame. frame_states_applied counts every call, while frame_steps advances
// only when particles are updated.
void RenderWorld::update(f32 time, f32 time_step, StateReflectionStream *stream,
                         RenderResourceContext **resource_contexts, RenderContext **render_contexts,
                         RenderDevice &device, ResourceStreamingManager *streaming, u32 streaming_slot,
                         RenderDataCommands &commands, bool update_particles)
{
    ++frame_states_applied;
    frame_steps += update_particles ? 1 : 0;
    world_time = time;
    delta_time = time_step;
    update_state(stream, resource_contexts, render_contexts, &device, streaming, streaming_slot);
    apply_render_data(commands);
    // Items loaded since the last update reach the atlas textures ahead of this frame's drawing.
    if (render_contexts && render_contexts[0] && render_globals_initialized())
        if (TextureAtlasRegistry *atlases = render_globals_texture_atlas_registry())
            atlases->flush(*render_contexts[0]);
}

// Slot 0 of both context arrays serves the create and final lists; the update lists take theirs
// from slot 1 on. A null array just means null contexts. With a null stream messages_applied is
// still reset to 0.
void RenderWorld::update_state(StateReflectionStream *stream, RenderResourceContext **resource_contexts,
                               RenderContext **render_contexts, RenderDevice *device,
                               ResourceStreamingManager *streaming, u32 streaming_slot)
{
    messages_applied = 0;
    if (!stream)
        return;
    auto resource_context = [&](u32 i) { return resource_contexts ? resource_contexts[i] : nullptr; };
    auto render_context = [&](u32 i) { return render_contexts ? render_contexts[i] : nullptr; };

    // 1-2. Resources made by creations must exist before any change uses them.
    apply_state_stream(stream->create_list, resource_context(0), render_context(0), &m_changed_scene_graphs, streaming,
                       streaming_slot);
    if (device && resource_contexts && resource_contexts[0]) {
        // The creation context is executed before the update lists are applied. It is then
        // released, so slot 0 needs a fresh context for the final list to use.
        device->execute_resource_contexts(1, resource_contexts, 0);
        device->release_resource_context(resource_contexts[0]);
        resource_contexts[0] = device->new_resource_context();
    }

    // 3. The update lists, in list order, in one job. Its changed arrays grow on whichever thread runs the job, so
    // they come from the world's locked allocator rather than this thread's scratch.
    const u32 n = stream->update_list_count;
    TempAllocator scratch;
    Array<rwsd::UpdateItem> items(scratch);
    items.resize(n);
    for (u32 i = 0; i < n; ++i)
        items[i] = {&stream->update_lists[i], m_allocator.make_new<Array<u32>>(m_allocator)};
    rwsd::UpdateShared shared{this, resource_contexts ? resource_contexts + 1 : nullptr,
                              render_contexts ? render_contexts + 1 : nullptr, streaming, streaming_slot};
    if (n) {
        m_update_state_job.clear();
        m_update_state_job.set_parameter(0, {items.data(), sizeof(rwsd::UpdateItem)}, 0);
        m_update_state_job.set_parameter(1, {&shared, sizeof shared}, JOB_PARAMETER_PER_JOB);
        m_update_state_job.set_item_count(n);
        const JobSplit split{1, 0, 1};
        if (m_job_manager) {
            // The wait is needed because the job reads items and shared, which live only as long
            // as this call.
            m_job_manager->wait(m_job_manager->run(m_update_state_job, split));
        } else {
            JobDecl whole = JobDecl::slice(m_update_state_job, 0, 0, n);
            update_state_kernel(&whole);
        }
    }

    // 4.
    for (rwsd::UpdateItem &item : items) {
        // Merging before the final list is applied lets a destroy in that list find and drop the
        // entries its graph gained during the update lists.
        for (u32 index : *item.changed)
            m_changed_scene_graphs.push_back(index);
        m_allocator.make_delete(item.changed);
    }

    // 5.
    apply_state_stream(stream->final_list, resource_context(0), render_context(0), &m_changed_scene_graphs, streaming,
                       streaming_slot);
}

// A slice uses the contexts and changed array of its first item for all its lists. For first_item
// 4 and item_count 3, lists 4, 5 and 6 are applied in order with the contexts at 4 and list 4's
// array; the arrays of 5 and 6 stay empty, which the merge accepts. Parameter lookups count from
// the slice's start, while the context arrays are indexed by the absolute item.
void RenderWorld::update_state_kernel(JobDecl *slice)
{
    const rwsd::UpdateShared &shared = *slice->at<rwsd::UpdateShared>(1, 0);
    const rwsd::UpdateItem &first = *slice->at<rwsd::UpdateItem>(0, 0);
    const u32 item = slice->first_item;
    RenderResourceContext *resource_context = shared.resource_contexts ? shared.resource_contexts[item] : nullptr;
    RenderContext *render_context = shared.render_contexts ? shared.render_contexts[item] : nullptr;
    for (u32 i = 0; i < slice->item_count; ++i)
        shared.world->apply_state_stream(*slice->at<rwsd::UpdateItem>(0, i)->list, resource_context, render_context,
                                         first.changed, shared.streaming, shared.streaming_slot);
}

// The kind must match as well as the handle, since the caller static_casts the result on the
// strength of type_id. On a miss, index is either NO_INDEX or the place of an object of another
// kind.
RenderObject *RenderWorld::addressed(u32 handle, u32 type_id, u32 &index)
{
    index = index_by_handle(handle);
    if (index == RenderObjectLookup::NO_INDEX || m_types[index] != type_id) {
        ++ignored_messages;
        return nullptr;
    }
    return m_objects[index];
}

// Plays a list from its start wherever the cursor stood, so the caller need not rewind it.
// Messages for the world itself create or destroy objects; others go to the object their handle
// names. messages_applied counts the ignored ones too.
void RenderWorld::apply_state_stream(MessageList &list, RenderResourceContext *resource_context,
                                     RenderContext *, Array<u32> *changed, ResourceStreamingManager *streaming,
                                     u32 streaming_slot)
{
    list.read_cursor = list.first;
    while (MessageHeader *message = list.read_cursor) {
        // Moved on before the message is handled, so the continue paths below still advance.
        list.read_cursor = message->next;
        ++messages_applied;
        const char *payload = message_payload(message);
        const u32 type_id = rwsd::payload_word(payload, 0);
        const u32 handle = rwsd::payload_word(payload, 4);
        const u32 operation = message->operation;

        if (type_id == RENDER_OBJECT_TYPE_RENDER_WORLD) {
            if (operation == CREATE_OBJECT_OPERATION)
                create_object(payload, resource_context, streaming, streaming_slot);
            else if (operation == DESTROY_OBJECT_OPERATION)
                destroy_object(payload, resource_context, streaming, streaming_slot);
            continue;
        }

        u32 index;
        RenderObject *object = addressed(handle, type_id, index);
        if (!object)
            continue;
        switch (type_id) {
        case RENDER_OBJECT_TYPE_SCENE_GRAPH: {
            auto *graph = static_cast<RenderSceneGraph *>(object);
            graph->apply(operation, payload);
            // One entry is pushed per message, so two messages for the graph at index 5 list 5
            // twice; whatever reads the list must accept repeats.
            if (changed)
                changed->push_back(index);
            // The graph is applied first so that the sets take its new transforms. They are
            // addressed by the graph's handle, the key given in the CullingAttachment when a
            // record was added, and not by its index.
            m_viewport_set.update_transforms(handle, *graph, false);
            m_shadow_caster_set.update_transforms(handle, *graph, false);
            m_lights_set.update_transforms(handle, *graph, true);
            m_occluder_set.update_transforms(handle, *graph, false);
            break;
        }
        case RENDER_OBJECT_TYPE_MATERIAL: {
            auto *material = static_cast<RenderMaterial *>(object);
            if (m_shader_manager)
                material->apply_message(operation, payload, *m_shader_manager);
            else
                material->apply(operation, payload);
            refresh_material_users(index, streaming, streaming_slot);
            break;
        }
        case RENDER_OBJECT_TYPE_MESH:
            apply_mesh_message(*static_cast<RenderMeshObject *>(object), index, operation, payload);
            break;
        case RENDER_OBJECT_TYPE_LOD_OBJECT:
            apply_lod_message(*static_cast<RenderLODObject *>(object), index, operation, payload);
            break;
        case RENDER_OBJECT_TYPE_LIGHT:
            static_cast<RenderLight *>(object)->apply(m_lights_set, index, operation, payload, m_lookup,
                                                      m_shader_manager);
            break;
        case RENDER_OBJECT_TYPE_CALLBACK_OBJECT: {
            const CallbackObject &description = static_cast<CallbackRenderObject *>(object)->description;
            if (description.update)
                description.update(description.user_data, operation, payload, &m_lookup);
            break;
        }
        case RENDER_OBJECT_TYPE_SHADING_ENVIRONMENT:
            static_cast<RenderShadingEnvironment *>(object)->apply_message(operation, payload, m_lookup);
            break;
        default:
            object->apply(operation, payload);
            break;
        }
    }
}

// Removing the material as a user and adding it again drops handles it no longer overrides,
// without comparing the old and new lists. It must run after the message is applied, as it reads
// the current override_handles. Users are keyed by world index, the key create_object and
// destroy_object also use.
void RenderWorld::refresh_material_users(u32 index, ResourceStreamingManager *streaming, u32 streaming_slot)
{
    if (!streaming)
        return;
    const auto *material = static_cast<const RenderMaterial *>(m_objects[index]);
    streaming->remove_user(streaming_slot, index);
    streaming->add_users(streaming_slot, index, material->override_handles.data(), material->override_handles.size());
}

// --- Creation -----------------------------------------------------------------------------------------------------

void RenderWorld::create_object(const char *payload, RenderResourceContext *context,
                                ResourceStreamingManager *streaming, u32 streaming_slot)
{
    // The object was built beforehand and arrives as a pointer. The world owns it from here on,
    // even when the message is refused, in which case the object is deleted.
    const u32 handle = rwsd::payload_word(payload, 4);
    const u32 kind = rwsd::payload_word(payload, rwsd::CREATED_KIND_OFFSET);
    RenderObject *object;
    std::memcpy(&object, payload + rwsd::CREATED_OBJECT_OFFSET, sizeof object);
    // A proxy hands a handle out again only after its destroy was applied, so a create for a live handle (or one
    // that no table can hold) is not the proxy's: its object is freed and nothing else changes.
    if (!object || handle == 0xffffffffu || index_by_handle(handle) != RenderObjectLookup::NO_INDEX ||
        object->type_id != kind) {
        // The kind check keeps m_types equal to the object's own type_id, which the static_casts
        // here and in apply_state_stream depend on.
        ++ignored_messages;
        if (object)
            m_allocator.make_delete(object);
        return;
    }

    // 1.
    u32 index;
    if (!m_free_indices.empty()) {
        // The most recently freed index is taken first. destroy_object left its object null and
        // its type 0xffffffff, the same state a newly pushed slot starts in.
        index = m_free_indices.back();
        m_free_indices.pop_back();
    } else {
        index = m_objects.size();
        m_objects.push_back(nullptr);
        m_types.push_back(0xffffffffu);
    }
    // 3 before 2: the kinds below find the object through the lookup (a callback object's attach callback may).
    m_objects[index] = object;
    m_types[index] = kind;
    if (handle >= m_index_by_handle.size()) {
        const u32 old = m_index_by_handle.size();
        // Handles between the old size and the new one are marked unused. With 4 entries and
        // handle 9 the table grows to 10, slots 4 to 8 get NO_INDEX and slot 9 is set below.
        // Handle 0xffffffff was refused above, so handle + 1 does not wrap to 0.
        m_index_by_handle.resize(handle + 1);
        for (u32 i = old; i < handle; ++i)
            m_index_by_handle[i] = RenderObjectLookup::NO_INDEX;
    }
    m_index_by_handle[handle] = index;
    ++m_live_objects;

    // 2.
    switch (kind) {
    case RENDER_OBJECT_TYPE_MATERIAL: {
        auto *material = static_cast<RenderMaterial *>(object);
        m_materials.add(material);
        if (streaming)
            streaming->add_users(streaming_slot, index, material->override_handles.data(),
                                 material->override_handles.size());
        break;
    }
    case RENDER_OBJECT_TYPE_CALLBACK_OBJECT:
        add_callback_object(*static_cast<CallbackRenderObject *>(object), index, handle, context);
        break;
    case RENDER_OBJECT_TYPE_MESH:
        add_mesh_object(*static_cast<RenderMeshObject *>(object), index, handle);
        break;
    case RENDER_OBJECT_TYPE_LOD_OBJECT:
        add_lod_object(*static_cast<RenderLODObject *>(object), index, handle);
        break;
    case RENDER_OBJECT_TYPE_CAMERA: {
        auto *camera = static_cast<RenderCamera *>(object);
        // Resolved here from the handle: a graph whose create comes later in the list is not found
        // yet.
        camera->scene_graph = scene_graph_by_handle(camera->scene_graph_handle);
        object->create_resources(context);
        break;
    }
    case RENDER_OBJECT_TYPE_LIGHT:
        add_light(*static_cast<RenderLight *>(object), index);
        break;
    case RENDER_OBJECT_TYPE_LINE_OBJECTS: {
        object->create_resources(context);
        // Line objects get a record without bounds, so they skip the culling sets and go straight
        // to the always-drawn list, under the index that destroy_object removes them by.
        CullableObject record{};
        record.type_word = kind;
        record.id = index;
        record.pose = Matrix4x4::identity();
        record.flags = 7;
        m_always_drawn.push_back(record);
        break;
    }
    case RENDER_OBJECT_TYPE_SHADING_ENVIRONMENT:
        static_cast<RenderShadingEnvironment *>(object)->resolve_materials(m_lookup);
        break;
    default:
        // Scene graphs have nothing to make; kinds without their own branch make their resources.
        if (kind != RENDER_OBJECT_TYPE_SCENE_GRAPH)
            object->create_resources(context);
        break;
    }
}

// Each callback is optional. The order is create_resources, attach, then culling_info, so the
// bounds are asked for only after the object has had the chance to make its resources and meet its
// world. The flags are kept in the description because remove_callback_object reads them back to
// leave the same lists and sets; with no culling_info the object counts as disabled and is listed
// nowhere.
void RenderWorld::add_callback_object(CallbackRenderObject &object, u32 index, u32 handle,
                                      RenderResourceContext *context)
{
    CallbackObject &d = object.description;
    if (d.create_resources)
        d.create_resources(d.user_data, context);
    if (d.attach)
        d.attach(d.user_data, this);
    CullingInfo info{};
    if (d.culling_info) {
        d.culling_info(d.user_data, &info);
        d.culling_flags = info.culling_flags;
    } else {
        d.culling_flags = RENDER_CULLING_DISABLED;
    }
    const u32 flags = d.culling_flags;
    if (flags & RENDER_CULLING_DISABLED)
        return;
    CullableObject record{};
    record.type_word = RENDER_OBJECT_TYPE_CALLBACK_OBJECT;
    record.id = index;
    // An always-drawn object goes in the plain lists and not in a culling set, so the bounds and
    // attachment in info are not used. A shadow caster is entered in both lists.
    if (flags & RENDER_CULLING_ALWAYS_DRAWN) {
        record.pose = Matrix4x4::identity();
        record.flags = 7;
        m_always_drawn.push_back(record);
        if (flags & RENDER_CULLING_SHADOW_CASTER)
            m_always_drawn_shadow_casters.push_back(record);
        return;
    }
    // An object hung on no scene graph is listed under its own handle, which no scene graph holds while it lives:
    // it never takes transforms.
    CullingAttachment attachment{0, handle};
    if (info.attachment) {
        info.attachment->scene_graph = scene_graph_by_handle(info.attachment->scene_graph_handle);
        if (info.attachment->scene_graph)
            attachment = {info.attachment->node, info.attachment->scene_graph_handle};
    }
    record.pose = info.attachment ? rwsd::node_matrix(info.attachment->scene_graph, info.attachment->node)
                                  : Matrix4x4::identity();
    record.min = {info.min[0], info.min[1], info.min[2], 1.0f};
    record.max = {info.max[0], info.max[1], info.max[2], 1.0f};
    record.flags = 1;
    add_to_sets(record, attachment, flags);
}

// A disabled mesh still gets its graph pointer and merge keys, but joins no set. Unlike a callback
// object, an always-drawn mesh is still put in the culling sets, marked by record flags 7 instead
// of 1. The bounding volume is six floats, minimum corner first.
void RenderWorld::add_mesh_object(RenderMeshObject &mesh, u32 index, u32 handle)
{
    mesh.scene_graph = scene_graph_by_handle(mesh.scene_graph_handle);
    mesh.update_merge_keys(m_lookup);
    if (mesh.flags & RENDER_CULLING_DISABLED)
        return;
    CullableObject record{};
    record.type_word = RENDER_OBJECT_TYPE_MESH;
    record.id = index;
    record.pose = mesh.world_matrix();
    const f32 *bounds = mesh.bounding_volume;
    record.min = {bounds[0], bounds[1], bounds[2], 1.0f};
    record.max = {bounds[3], bounds[4], bounds[5], 1.0f};
    record.flags = (mesh.flags & RENDER_CULLING_ALWAYS_DRAWN) ? 7 : 1;
    // A mesh on no scene graph is listed under its own handle, as a callback object is: it never takes transforms.
    const CullingAttachment attachment =
        mesh.scene_graph ? CullingAttachment{mesh.node, mesh.scene_graph_handle} : CullingAttachment{0, handle};
    add_to_sets(record, attachment, mesh.flags);
}

// Updates the culling sets where the message touches visibility or bounds, then hands it on to the
// mesh itself. A disabled flag in such a message leaves the sets alone, but the mesh still gets
// the message.
void RenderWorld::apply_mesh_message(RenderMeshObject &mesh, u32 index, u32 operation, const char *payload)
{
    const char *data = payload + MESSAGE_PAYLOAD_HEADER;
    // The sets a mesh is in were chosen by its flags at creation: later flags may name sets it never joined.
    const u32 joined = (mesh.flags & RENDER_CULLING_DISABLED) ? 0u : mesh.flags;
    switch (operation) {
    case MESH_SET_FLAGS: {
        const u32 flags = rwsd::payload_word(data, 0);
        const u8 visibility = u8(data[4]);
        if (flags & RENDER_CULLING_DISABLED)
            break;
        // Only sets named by both the message and the mesh are touched. Visibility has one bit per
        // set: 5 shows the mesh in the viewport and occluder sets and hides it in the shadow
        // caster set.
        const u32 sets = flags & joined;
        if (sets & RENDER_CULLING_VIEWPORT_VISIBLE)
            m_viewport_set.set_visible(index, (visibility & 1) != 0);
        if (sets & RENDER_CULLING_SHADOW_CASTER)
            m_shadow_caster_set.set_visible(index, (visibility & 2) != 0);
        if (sets & RENDER_CULLING_OCCLUDER)
            m_occluder_set.set_visible(index, (visibility & 4) != 0);
        break;
    }
    case MESH_SET_MATERIAL_HANDLES: {
        // The offset counts from the start of the payload, not from data: with offset 32 the third
        // handle is read at payload + 40. Handles beyond the number of batches are skipped, and
        // batches beyond n keep the handle they had.
        const u32 n = rwsd::payload_word(data, 0);
        const u32 offset = rwsd::payload_word(data, 4);
        for (u32 i = 0; i < n && i < mesh.batches.size(); ++i)
            mesh.batches[i].material_handle = rwsd::payload_word(payload, offset + 4 * i);
        mesh.update_merge_keys(m_lookup);
        return;
    }
    case MESH_SET_BOUNDING_VOLUME: {
        const u32 flags = rwsd::payload_word(data, 0);
        if (flags & RENDER_CULLING_DISABLED)
            break;
        f32 v[6];
        std::memcpy(v, data + 4, sizeof v);
        const Vector4 min{v[0], v[1], v[2], 1.0f};
        const Vector4 max{v[3], v[4], v[5], 1.0f};
        const u32 sets = flags & joined;
        if (sets & RENDER_CULLING_VIEWPORT_VISIBLE)
            m_viewport_set.set_bounds(index, min, max);
        if (sets & RENDER_CULLING_SHADOW_CASTER)
            m_shadow_caster_set.set_bounds(index, min, max);
        if (sets & RENDER_CULLING_OCCLUDER)
            m_occluder_set.set_bounds(index, min, max);
        break;
    }
    default:
        break;
    }
    mesh.apply_message(operation, payload, m_shader_manager);
}

// Each light is entered in lights, but only one on a scene graph also joins m_lights_set;
// remove_light tests the same scene_graph pointer to know whether there is a record to remove. The
// list keeps a plain pointer to the light, so remove_light must run before the object is freed.
void RenderWorld::add_light(RenderLight &light, u32 index)
{
    light.scene_graph = light.scene_graph_handle == RenderLight::NO_SCENE_GRAPH
                            ? nullptr
                            : scene_graph_by_handle(light.scene_graph_handle);
    light.resolve_material(m_lookup);
    lights.push_back(&light);
    // Only a light on a scene graph is culled: a free-standing one is never moved by transforms.
    if (!light.scene_graph)
        return;
    CullableObject record{};
    record.type_word = RENDER_OBJECT_TYPE_LIGHT;
    record.id = index;
    record.pose = normalized_node_pose(light.scene_graph, light.node, light.pose);
    light_volume_bounds(light.description, record.min, record.max);
    record.flags = RenderLight::culling_flags(light.description.type);
    m_lights_set.add(record, {u32(light.node), light.scene_graph_handle});
}

void RenderWorld::remove_light(RenderLight &light, u32 index)
{
    if (light.scene_graph)
        m_lights_set.remove(index);
    // Later entries are shifted down one place instead of swapping in the last one: removing B
    // from A, B, C, D leaves A, C, D.
    for (u32 i = 0; i < lights.size(); ++i) {
        if (lights[i] != &light)
            continue;
        // In order: the global light is the first that qualifies.
        for (u32 j = i + 1; j < lights.size(); ++j)
            lights[j - 1] = lights[j];
        lights.pop_back();
        break;
    }
}

// The bits are independent, so one object can join several sets. remove_from_sets has to be given
// the same bits to undo it.
void RenderWorld::add_to_sets(const CullableObject &record, CullingAttachment attachment, u32 flags)
{
    if (flags & RENDER_CULLING_VIEWPORT_VISIBLE)
        m_viewport_set.add(record, attachment);
    if (flags & RENDER_CULLING_SHADOW_CASTER)
        m_shadow_caster_set.add(record, attachment);
    if (flags & RENDER_CULLING_OCCLUDER)
        m_occluder_set.add(record, attachment);
}

// --- Destruction --------------------------------------------------------------------------------------------------

void RenderWorld::remove_from_sets(u32 index, u32 flags)
{
    if (flags & RENDER_CULLING_VIEWPORT_VISIBLE)
        m_viewport_set.remove(index);
    if (flags & RENDER_CULLING_SHADOW_CASTER)
        m_shadow_caster_set.remove(index);
    if (flags & RENDER_CULLING_OCCLUDER)
        m_occluder_set.remove(index);
}

// Fills the gap with the last record, so the order of the list is not kept. It stops at the first
// match, which is enough because an object is entered in such a list once. An index that is not
// listed changes nothing.
void RenderWorld::remove_listed(Array<CullableObject> &list, u32 index)
{
    for (u32 i = 0; i < list.size(); ++i) {
        if (list[i].id != index)
            continue;
        list[i] = list.back();
        list.pop_back();
        return;
    }
}

void RenderWorld::remove_callback_object(CallbackRenderObject &object, u32 index, RenderResourceContext *context)
{
    // Mirrors the branches of add_callback_object. The object leaves the lists and sets before its
    // resources are released, so no record there outlives them.
    const u32 flags = object.description.culling_flags;
    if (!(flags & RENDER_CULLING_DISABLED)) {
        if (flags & RENDER_CULLING_ALWAYS_DRAWN) {
            remove_listed(m_always_drawn, index);
            if (flags & RENDER_CULLING_SHADOW_CASTER)
                remove_listed(m_always_drawn_shadow_casters, index);
        } else {
            remove_from_sets(index, flags);
        }
    }
    object.release_resources(context);
}

void RenderWorld::destroy_object(const char *payload, RenderResourceContext *context,
                                 ResourceStreamingManager *streaming, u32 streaming_slot)
{
    const u32 handle = rwsd::payload_word(payload, 4);
    const u32 index = index_by_handle(handle);
    if (index == RenderObjectLookup::NO_INDEX) {
        // Never created, or destroyed already: the handle is not this message's to give back.
        ++ignored_messages;
        return;
    }
    // The kind is taken from m_types and not from the payload, so a destroy needs only a live
    // handle.
    RenderObject *object = m_objects[index];
    switch (m_types[index]) {
    case RENDER_OBJECT_TYPE_MATERIAL:
        if (streaming)
            streaming->remove_user(streaming_slot, index);
        break;
    case RENDER_OBJECT_TYPE_SCENE_GRAPH:
        // Every listing: a graph changed in several update lists is listed once per list.
        for (u32 i = 0; i < m_changed_scene_graphs.size();) {
            // The last entry is moved into the gap and i stays put, since that entry has not been
            // checked yet. With index 5 and the list 5, 3, 5, it becomes 5, 3, then 3, and only
            // then does i move on. An entry left behind could name whatever object takes the index
            // next.
            if (m_changed_scene_graphs[i] == index) {
                m_changed_scene_graphs[i] = m_changed_scene_graphs.back();
                m_changed_scene_graphs.pop_back();
            } else {
                ++i;
            }
        }
        break;
    case RENDER_OBJECT_TYPE_CALLBACK_OBJECT:
        remove_callback_object(*static_cast<CallbackRenderObject *>(object), index, context);
        break;
    case RENDER_OBJECT_TYPE_MESH: {
        const u32 flags = static_cast<RenderMeshObject *>(object)->flags;
        if (!(flags & RENDER_CULLING_DISABLED))
            remove_from_sets(index, flags);
        break;
    }
    case RENDER_OBJECT_TYPE_LINE_OBJECTS:
        object->release_resources(context);
        remove_listed(m_always_drawn, index);
        break;
    case RENDER_OBJECT_TYPE_LOD_OBJECT: {
        const u32 flags = static_cast<RenderLODObject *>(object)->culling_flags;
        if (!(flags & RENDER_CULLING_DISABLED))
            remove_from_sets(index, flags);
        break;
    }
    case RENDER_OBJECT_TYPE_LIGHT:
        remove_light(*static_cast<RenderLight *>(object), index);
        break;
    default:
        object->release_resources(context);
        break;
    }
    // The steps above still read the object, so it is freed only after it has left the sets and
    // lists.
    free_object(object);
    if (proxy)
        proxy->free_handle(handle);
    m_objects[index] = nullptr;
    m_types[index] = 0xffffffffu;
    // With the mapping gone, a late message for this handle is counted as ignored and cannot reach
    // the next object to take the index.
    m_index_by_handle[handle] = RenderObjectLookup::NO_INDEX;
    m_free_indices.push_back(index);
}

} // namespace ironfern
