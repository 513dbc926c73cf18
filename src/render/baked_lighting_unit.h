// What baked lighting reads and changes of a unit: its 64-bit level id, the switches in its script data, its meshes
// by name, and the two posts of a mesh that carry baked lighting to the render side. The world's units implement it;
// baked lighting keeps units only as pointers to it. Main thread only.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class MeshObject;
class PropertyBlob;
struct RenderIntrinsic;

class BakedLightingUnit {
public:
    // The id the level loader gave the unit; 0 for a unit no level placed.
    virtual u64 baked_lighting_id() const = 0;
    // The unit's script data, where its "enabled" switches live; null when it has none.
    virtual const PropertyBlob *baked_lighting_script_data() const = 0;
    // The unit's first mesh of that name (IdString32), or null.
    virtual MeshObject *baked_lighting_mesh(u32 name) const = 0;
    // Posts the mesh's materials with count render-data records (0: none, which takes them off).
    virtual void post_baked_materials(MeshObject &mesh, const RenderIntrinsic *records, u32 count) = 0;
    // Has the render side refresh every material of the mesh.
    virtual void refresh_baked_materials(MeshObject &mesh) = 0;

protected:
    ~BakedLightingUnit() = default;
};

} // namespace ironfern
