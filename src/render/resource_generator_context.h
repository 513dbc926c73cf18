// What every run of a resource generator receives: the device, the render contexts to record into, the resource set
// in which names are looked up, the layer config, the view, the world being drawn, the run's shader variables and
// named values. Its maker (a layer pass, or the render interface's run-by-name command) fills it on the renderer
// thread, dispatches and releases the render contexts the runs added, and owns everything it points to; runs may
// replace the resource set and the variable block for nested runs and put them back. The helpers below look
// resources up for a run: a name the set lacks is logged once per name (through the set's run reports when the run
// came through a ResourceGeneratorSet) and skipped.
#pragma once

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/math_types.h"
#include "render/render_context.h"

namespace ironfern {

class JobManager;
class RenderDevice;
class RenderMaterialLookup;
class RenderResourceSet;
class RenderWorld;
class ResourceManager;
class ShaderManager;
class ShaderVariableBlock;
struct LayerConfigSetEntry;
class RenderCamera;
class Modifier;
class RenderMaterial;
struct DrawRecord;
struct ShaderInstance;

// Names already reported by the runs of one generator set; renderer thread.
class RunReports {
public:
    explicit RunReports(Allocator &allocator) : m_reported(allocator) {}
    // True the first time a (kind, name id) pair is seen.
    bool first(u32 kind, u32 name_id);
    void clear() { m_reported.clear(); }

private:
    Array<u64> m_reported; // sorted
};

struct ResourceGeneratorContext {
    RenderDevice *device = nullptr;
    JobManager *job_manager = nullptr;
    Array<RenderContext *> *render_contexts = nullptr; // runs record into the first
    RenderResourceSet *resources = nullptr;
    const LayerConfigSetEntry *layer_config = nullptr;
    const RenderCamera *camera = nullptr;
    const RenderCamera *second_camera = nullptr;
    RenderWorld *render_world = nullptr; // null when nothing is drawn from a world
    NormalizedViewport viewport = {0, 0, 1, 1, 0, 1};
    const RenderMaterialLookup *materials = nullptr;
    ShaderVariableBlock *variables = nullptr;
    const HashMap<u32, u64> *named_values = nullptr;
    ShaderManager *shader_manager = nullptr;
    void *unread = nullptr;
    u32 alias_row = 0;
    // The resource manager through which mesh renderers find their mesh; null: meshes draw nothing.
    ResourceManager *resource_manager = nullptr;
    // Set by ResourceGeneratorSet::run when null; without it every miss is logged.
    RunReports *reports = nullptr;
    // Where modifiers enter themselves by name for the modifiers after them in the same run; null: none is entered.
    HashMap<u32, Modifier *> *modifier_registry = nullptr;
};

// The sort key of a modifier dispatched with counter.
inline u64 modifier_sort_key(u64 base_key, u32 counter)
{
    return base_key | u64(counter) << 46;
}

// Kinds of what a run reports once per name.
enum RunReportKind : u32 {
    REPORT_GENERATOR = 0,
    REPORT_RESOURCE = 1,
    REPORT_MATERIAL = 2,
    REPORT_NAMED_VALUES = 3,
    REPORT_VARIABLES = 4,
    REPORT_COUNTER = 5,
};
// Logs (category "ResourceGenerator") once per kind and name id when context has reports, else every time.
void report_run_miss(ResourceGeneratorContext &context, u32 kind, u32 name_id, const char *text);

// The description named in the context's resource set (null and reported when absent); render targets of handle
// types 2 and 3 are resolved through the device's alias map row (-1: the current one).
void *find_run_resource(ResourceGeneratorContext &context, u32 name_id, i32 row = -1);
// The size of a looked-up resource: render targets and textures give width, height and layers; a raw buffer gives its
// element count (size / the element size of its format) on every axis, and is not known for a format without an
// element size; other kinds are not known.
struct RunResourceExtent {
    u32 width, height, depth;
    bool known;
};
RunResourceExtent run_resource_extent(const void *resource);
// The layer binding of a run: the named material's when the context's lookup holds it, else the shader's own, at the
// render context's layer index; null when neither has one.
const ShaderInstanceLayer *run_layer_binding(ResourceGeneratorContext &context, const RenderContext &render_context,
                                             u32 material, const ShaderInstance &shader);
// Binds the named targets to slots 0 to 7 (null where a slot has no name or the name is absent).
void bind_run_outputs(ResourceGeneratorContext &context, RenderContext &render_context, const u32 *names, u32 count);
// Fills a job that render recorded with binding: its copy of the binding's image takes the template's automatic
// variables (world, and the view and projection of the run's camera, identity without one), the run's resources and
// variable block, and the material's own resources (null: none). The binding's own image is left as it is. A job
// without a copy of its own (constants offset 0) is left alone.
void apply_run_variables(const ResourceGeneratorContext &context, DrawRecord &job, const ShaderInstanceLayer &binding,
                         const RenderMaterial *material, const Matrix4x4 &world);

} // namespace ironfern
