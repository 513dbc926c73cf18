// The renderer thread's mirror of one world. It owns every render-side object of the world, addressed by a dense
// index (what culling sets, kernels and the light list use) and found from the render handle that messages carry;
// it keeps the culling sets (objects drawn in viewports, shadow casters, occluders, lights hung on scene graphs) and
// the two always-drawn lists the renderers read; it pools the world's state-reflection records and applies each
// record the proxy hands over: the create list, then the update lists in index order (in the "update_state_job"),
// then the final list.
//
// A create message's object takes the last freed dense index (else a new one) and joins the sets its kind and
// culling flags name; a destroy message takes it out of them, destroys it and gives its handle back to the proxy, so
// the game side reuses a handle only once its last message was read. Every other message goes to the object of its
// handle by type id: a scene graph takes its world transforms and moves the culling entries on its changed nodes, a
// material applies the change and renews its textures with the streaming manager, a mesh changes its visibility and
// bounds in the sets it joined at creation (and takes its material handles) before applying the message itself, a
// callback object calls its update callback, a light applies it with the lights set (its bounds and culling kind
// follow its type and volume), any other kind its own apply. Lights are listed in `lights` (what the light-finding
// modifier reads) and, when hung on a scene graph, in the lights set. After the record, the hand-off's render-data
// commands make, feed and destroy the render-data lights of the render-data table. A message for a handle with no
// live object, or whose type id is not the object's, is ignored and counted (ignored_messages): no message may reach
// an object it was not posted for.
//
// A view (render command 7, render_world_view.h) is drawn with render: the camera set for the output, the culling
// sets culled on the thread pool, the layer config's resource generators run and the visible objects recorded by
// "render_kernel" jobs, each into a context of its own, all of them handed to the device at the end.
//
// Threads: the render interface makes the world on the main thread. The record pool is shared with the main thread
// under the world's lock, and the "RenderWorld" allocator (locked) is used by both: the game side builds render-side
// objects from it. Everything else runs on the renderer thread, or in the update job it starts and waits for (the
// main thread when there is no renderer). Nothing fails; the counters say what was passed over.
#pragma once

#include "foundation/array.h"
#include "foundation/job_decl.h"
#include "foundation/proxy_allocator.h"
#include "os/critical_section.h"
#include "render/cullable_objects.h"
#include "render/render_data_table.h"
#include "render/render_light.h"
#include "render/render_material_lookup.h"
#include "render/render_object.h"
#include "render/render_object_lookup.h"
#include "render/render_world_view.h"

namespace ironfern {

class CallbackRenderObject;
class FrameTag;
class JobManager;
class RenderContext;
class RenderDataCommands;
class RenderDevice;
class RenderInterface;
class RenderCamera;
class RenderLineObjects;
class RenderLODObject;
class RenderMeshObject;
class RenderResourceContext;
class RenderResourceSet;
class ShaderVariableBlock;
struct LineObject;
class RenderSceneGraph;
class RenderWorldProxy;
class ResourceStreamingManager;
class ShaderManager;
class StateReflectionStream;
struct MessageList;
struct CullingResult;
struct RenderViewKernel;

// Culling flags of render objects: the culling sets and lists an object joins.
inline constexpr u32 RENDER_CULLING_VIEWPORT_VISIBLE = 0x1;
inline constexpr u32 RENDER_CULLING_SHADOW_CASTER = 0x2;
inline constexpr u32 RENDER_CULLING_ALWAYS_DRAWN = 0x4;
inline constexpr u32 RENDER_CULLING_DISABLED = 0x8;
inline constexpr u32 RENDER_CULLING_OCCLUDER = 0x10;

// The world matrix of node in graph with each axis row made a unit vector (zeros when shorter than 0.0001), the
// translation row as it is; own_pose stands in when node is -1, graph is null or lacks the node. Lights are culled
// and lit by such unscaled poses.
Matrix4x4 normalized_node_pose(const RenderSceneGraph *graph, i32 node, const Matrix4x4 &own_pose);

class RenderWorld final : public RenderObject {
public:
    // The "RenderWorld" allocator over the render interface's (the default allocator without one), and the debug
    // states the world's drawing reads registered. Without a job manager the update lists are applied inline;
    // without a shader manager materials apply their messages with the one they were built with.
    RenderWorld(RenderInterface *render_interface, ShaderManager *shader_manager, JobManager *job_manager);
    // Frees every record. Objects still held (the world went without shutdown, as when the render interface goes
    // first) are shut down first.
    ~RenderWorld() override;

    // A record from the free pool (a new one when the pool is empty), stamped with the frame number and attached to
    // the message allocator (and to the frame tag it belongs to, when there is one).
    StateReflectionStream *acquire_state_stream(u32 frame_number, Allocator *message_allocator, FrameTag *tag = nullptr);
    // Resets the record and puts it back into the pool.
    void release_state_stream(StateReflectionStream *stream);

    // The world's own device resources (render command 5): its debug line drawer with its two line sets.
    void create_gpu_resources(RenderResourceContext *context);
    // Render command 6: shutdown.
    void release_gpu_resources(RenderResourceContext *context) { shutdown(context); }

    // Render command 8: the times kept, the record applied (update_state), the render-data commands applied
    // (apply_render_data), then the texture atlases' pending copies recorded in render context 0 (when there is
    // one). Particle worlds have no render side yet, so update_particles changes nothing.
    void update(f32 world_time, f32 delta_time, StateReflectionStream *stream, RenderResourceContext **resource_contexts,
                RenderContext **render_contexts, RenderDevice &device, ResourceStreamingManager *streaming,
                u32 streaming_slot, RenderDataCommands &commands, bool update_particles);
    // The create list with resource context 0, which the device then executes at once (a fresh context takes its
    // place in the array, which the caller executes and releases afterwards); the update lists in the update job
    // with context 1 on; the final list with context 0. resource_contexts may be null, and so may its entries.
    void update_state(StateReflectionStream *stream, RenderResourceContext **resource_contexts,
                      RenderContext **render_contexts, RenderDevice *device, ResourceStreamingManager *streaming,
                      u32 streaming_slot);
    // Every message of the list in order. Scene graphs that take transforms are listed in changed (when given).
    void apply_state_stream(MessageList &list, RenderResourceContext *resource_context, RenderContext *render_context,
                            Array<u32> *changed, ResourceStreamingManager *streaming, u32 streaming_slot);

    // The render-data commands in order, after the record: a create makes the id's data block and a render-data
    // light (on node 0 of the named scene graph, when it names one) as a create message would; a destroy frees
    // both and gives the handle back; variables and property sets fill the block through the id's renderable type
    // and the light takes the description the block makes. A command for an id whose create was never applied
    // changes nothing.
    void apply_render_data(const RenderDataCommands &commands);

    // Render command 11: changed scene graphs keep their matrices as last frame's; the frame number is stored.
    void frame_update(u32 frame_number);
    // Every render material binds its shader again (after shader libraries were reloaded, or the render
    // configuration applied again).
    void refresh_materials();
    // Every live object, in dense-index order, releases its resources and is destroyed; the sets and lists are
    // emptied; then the debug line drawer goes. The handles are not given back: the proxy goes with the world.
    void shutdown(RenderResourceContext *context);

    // The debug line drawer (null before render command 5) and its line sets (0 or 1; null without the drawer).
    RenderLineObjects *debug_lines() const { return m_debug_lines; }
    LineObject *debug_line_set(u32 index) const;
    // The drawer's line sets take their current lines and are drawn into context: the end of every view.
    void render_debug_lines(RenderContext &context, const RenderCamera &camera, RenderDevice *device,
                            const RenderResourceSet *resources, const ShaderVariableBlock *variables);

    // Draws one view (render command 7): the camera set for the output's size, the lights and the viewport set culled
    // on the thread pool (occluders first when the occluder set holds any), the lights' records published to the
    // shading environment and the view's variables, the layer config's resource generators run, the visible objects
    // and the always-drawn list recorded by "render_kernel" jobs of 50 items with a context pair each, the debug
    // lines last; then every context of the view goes to the device. A view without a viewport, layer config, job
    // manager or an output target with a size is skipped with one warning.
    void render(RenderWorldView &view);
    // The kernel's drawing of count items (dense indices and type words) on one draw context; lod_multiplier scales
    // the LOD objects' screen sizes.
    void render_items(const RenderDrawContext &draw, const u32 *ids, const u32 *types, u32 count,
                      f32 lod_multiplier) const;

    // What the last view did, for tools and tests (renderer thread).
    struct ViewStatistics {
        u32 occluder_searches = 0;
        u32 occlusion_launches = 0;
        u32 kernel_items = 0;
        // Items per "render_kernel" job, in job order; each job had its own render and resource context.
        Array<u32> job_items;
        // Seconds spent in each stage when measure_stages is set: culling, compaction, occlusion, recording.
        bool measure_stages = false;
        f64 stage_seconds[4] = {};
        explicit ViewStatistics(Allocator &allocator) : job_items(allocator) {}
    };
    ViewStatistics &view_statistics() { return m_view_statistics; }

    // Records handed out and not yet back, and records made so far.
    u32 streams_lent();
    u32 streams_made();

    RenderObject *object_by_handle(u32 handle) const;
    u32 index_by_handle(u32 handle) const;
    const RenderObjectLookup &lookup() const { return m_lookup; }
    u32 object_count() const { return m_live_objects; }
    const Array<RenderObject *> &objects() const { return m_objects; }
    const Array<u32> &types() const { return m_types; }
    const Array<u32> &free_indices() const { return m_free_indices; }
    const Array<u32> &changed_scene_graphs() const { return m_changed_scene_graphs; }
    const CullableObjects &viewport_set() const { return m_viewport_set; }
    const CullableObjects &shadow_caster_set() const { return m_shadow_caster_set; }
    const CullableObjects &occluder_set() const { return m_occluder_set; }
    const CullableObjects &lights_set() const { return m_lights_set; }
    const Array<CullableObject> &always_drawn() const { return m_always_drawn; }
    const Array<CullableObject> &always_drawn_shadow_casters() const { return m_always_drawn_shadow_casters; }
    // The render materials created and not yet destroyed, by name.
    const RenderMaterialLookup &materials() const { return m_materials; }
    const RenderDataTable &render_data() const { return m_render_data; }
    ProxyAllocator &allocator() { return m_allocator; }
    ProxyAllocator &state_reflection_allocator() { return m_state_reflection_allocator; }
    ShaderManager *shader_manager() const { return m_shader_manager; }

private:
    class Lookup final : public RenderObjectLookup {
    public:
        explicit Lookup(const RenderWorld &world) : m_world(&world) {}
        RenderObject *object_by_handle(u32 handle) const override { return m_world->object_by_handle(handle); }
        u32 index_by_handle(u32 handle) const override { return m_world->index_by_handle(handle); }

    private:
        const RenderWorld *m_world;
    };

    // payload: from the message's type id on.
    void create_object(const char *payload, RenderResourceContext *context, ResourceStreamingManager *streaming,
                       u32 streaming_slot);
    void destroy_object(const char *payload, RenderResourceContext *context, ResourceStreamingManager *streaming,
                        u32 streaming_slot);
    // The kind-specific part of creation and destruction.
    void add_callback_object(CallbackRenderObject &object, u32 index, u32 handle, RenderResourceContext *context);
    void remove_callback_object(CallbackRenderObject &object, u32 index, RenderResourceContext *context);
    // A mesh takes its scene graph, material and merge keys and joins the sets of its flags.
    void add_mesh_object(RenderMeshObject &mesh, u32 index, u32 handle);
    // The world's part of a mesh message (visibility and bounds in the sets, material handles), then the mesh's.
    void apply_mesh_message(RenderMeshObject &mesh, u32 index, u32 operation, const char *payload);
    // A LOD object links its references and joins the sets of its flags; its messages change its visibility (0),
    // bounds (2) and node (3) in those sets, and every one but 0 reaches the object.
    void add_lod_object(RenderLODObject &lod, u32 index, u32 handle);
    void apply_lod_message(RenderLODObject &lod, u32 index, u32 operation, const char *payload);
    // A light takes its scene graph and material, joins the light list and, when it hangs on a scene graph, the
    // lights set; and leaves them.
    void add_light(RenderLight &light, u32 index);
    void remove_light(RenderLight &light, u32 index);
    // The render-data light of id takes the description its data block makes.
    void update_render_data_light(u32 id);
    void add_to_sets(const CullableObject &record, CullingAttachment attachment, u32 flags);
    void remove_from_sets(u32 index, u32 flags);
    static void remove_listed(Array<CullableObject> &list, u32 index);
    // The live object of handle when its type is type_id, else null and the message is counted as ignored.
    RenderObject *addressed(u32 handle, u32 type_id, u32 &index);
    RenderSceneGraph *scene_graph_by_handle(u32 handle) const;
    void refresh_material_users(u32 index, ResourceStreamingManager *streaming, u32 streaming_slot);
    // Destroys and frees an object (a callback object's own callbacks are its destructor's).
    void free_object(RenderObject *object);
    static void update_state_kernel(JobDecl *slice);
    // The camera of a view: its handle's, the given one, or the default camera.
    RenderCamera *view_camera(const RenderWorldView &view);
    // Finishes the drawable results (the viewport set's is results[4]), runs the "render_kernel" jobs into new
    // context pairs appended to the view's arrays and waits for them.
    void render_kernel_job(CullingResult *results, RenderViewKernel &kernel, Array<RenderContext *> &render_contexts,
                           Array<RenderResourceContext *> &resource_contexts);
    static void render_kernel(JobDecl *slice);

    ProxyAllocator m_allocator;
    Lookup m_lookup;
    // The sizes of a view's output targets in its swap chain come from it (null: the targets' own sizes).
    RenderInterface *m_render_interface;
    JobManager *m_job_manager;
    ShaderManager *m_shader_manager;
    Array<RenderObject *> m_objects;
    Array<u32> m_types;
    Array<u32> m_free_indices;
    Array<u32> m_index_by_handle;
    u32 m_live_objects = 0;
    Array<u32> m_changed_scene_graphs;
    CullableObjects m_viewport_set;
    CullableObjects m_shadow_caster_set;
    CullableObjects m_occluder_set;
    Array<CullableObject> m_always_drawn;
    Array<CullableObject> m_always_drawn_shadow_casters;
    CullableObjects m_lights_set;
    ProxyAllocator m_state_reflection_allocator;
    CriticalSection m_lock{CriticalSection::DEFAULT_SPIN_COUNT};
    Array<StateReflectionStream *> m_streams;
    Array<StateReflectionStream *> m_free_streams;
    JobDecl m_update_state_job{"update_state_job"};
    RenderMaterialLookup m_materials;
    RenderDataTable m_render_data;
    RenderLineObjects *m_debug_lines = nullptr;
    LineObject *m_debug_line_sets[2] = {};
    RenderCamera *m_default_camera = nullptr;
    JobDecl m_render_kernel_job{"render_kernel"};
    ViewStatistics m_view_statistics{m_allocator};

public:
    // After the allocator they use, so that they go before it.
    f32 delta_time = 0.0f;
    f32 world_time = 0.0f;
    u32 frame_number = 0;
    RenderWorldProxy *proxy = nullptr;
    // The render lights the global light choice reads.
    Array<RenderLight *> lights;
    // Per-view culling outputs and visible lights, for the drawing of views.
    Array<u8> culling_scratch;
    Array<RenderLight *> visible_lights;

    // Seen on the renderer thread (read after a fence): updates, those that updated particles, messages read by the
    // last update (every list counted), and messages passed over since the world was made.
    u32 frame_states_applied = 0;
    u32 frame_steps = 0;
    u32 messages_applied = 0;
    u32 ignored_messages = 0;
};

} // namespace ironfern
