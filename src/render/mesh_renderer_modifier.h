// "mesh_renderer" (type 4): one mesh of a unit resource drawn into up to eight named outputs and an optional
// depth-stencil target with a material or a shader. The modifier keeps the unit resource's and the mesh's names,
// never a pointer into the resource: prepare looks the mesh up through the resource manager each time the run needs
// it and rebuilds the owned draw record when the geometry changed (a reload), so an unloaded or reloaded resource
// never leaves it dangling; without the mesh it draws nothing. Made and parsed once per parse of the render
// configuration; the run (renderer thread) is its only user afterwards. Nothing is reported.
#pragma once

#include "foundation/const_config_value.h"
#include "render/modifier.h"
#include "render/shader_instance.h"

namespace ironfern {

class MeshGeometry;
class ResourceManager;
class RenderContext;
struct DrawRecord;
struct ModifierParseArgs;
struct ResourceGeneratorContext;

class MeshRendererModifier : public Modifier {
public:
    static constexpr u32 OUTPUT_SLOTS = 8;

    explicit MeshRendererModifier(Allocator &allocator);
    ~MeshRendererModifier() override;

    void parse(ConstConfigValue entry, ModifierParseArgs &args);

    // The mesh's geometry as the resource manager holds it now; null when the unit resource is not loaded, has no
    // such mesh, or there is no manager.
    const MeshGeometry *geometry(ResourceManager *manager) const;
    // The draw record of the current geometry, rebuilt when the geometry key or the geometry's handles and counts
    // differ from the record's; null (and the record freed) when there is no geometry.
    const DrawRecord *prepare(ResourceManager *manager);

    // At key, a command stream with the view count (2 for a stereo camera on a device in stereo mode 1), the outputs
    // in slots 0 to 7 and the depth-stencil target; then the mesh's draw record with the material's or the shader's
    // binding, when there is a mesh, its job's copy of the binding's image filled with the template's automatic
    // variables (an identity world, the view camera's matrices) and the run's resources and variables.
    void run(RenderContext &render_context, u64 key, ResourceGeneratorContext &context);

    // The mix of the two geometry words (see the .cpp) that tells a reloaded mesh apart.
    static u32 geometry_key_of(const MeshGeometry &geometry);

    Allocator *allocator;
    u32 outputs[OUTPUT_SLOTS] = {};
    u32 depth_stencil_target = 0;
    u32 material = 0;
    u32 geometry_key = 0;
    u64 unit_resource = 0; // IdString64 of "unit_resource"
    u32 mesh = 0;          // IdString32 of "mesh"
    DrawRecord *draw_record = nullptr;
    ShaderInstance shader;
};

} // namespace ironfern
