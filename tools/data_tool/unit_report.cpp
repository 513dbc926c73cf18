/*
 * Loads a unit resource from memory with the engine's own UnitResource reader, prints what it
 * found and answers whether it could be read. On success the summary line comes first, then the
 * nodes, then the report of the flow inside the unit if it has one, whose verdict counts towards
 * the result. On failure only the reader's reason is printed.
 */
#include "unit_report.h"

#include "flow_report.h"

#include "foundation/memory.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"

#include <cstdio>

namespace ironfern {

bool inspect_unit_resource(const std::vector<u8> &bytes)
{
    Allocator &allocator = *default_allocator();
    SharedRef<InputStream> stream =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
    StreamReader reader(allocator, stream);
    UnitResource *unit = allocator.make_new<UnitResource>(allocator);
    const char *error = nullptr;
    bool ok = unit->read(reader, error);
    if (ok) {
        UnitResourceSummary s;
        summarize_unit_resource(*unit, s);
        std::printf("    unit: %u geometries, %u skins, %u nodes, %u meshes, %u actors, %u cameras, %u lights, "
                    "%u LOD objects, %u terrains, %u joints, %u movers, %u vehicles, %u material slots, "
                    "%u visibility groups, %u flow bytes, %u physics bytes, %u geometry data bytes\n",
                    s.geometries, s.skins, s.scene_graph_nodes, s.meshes, s.actors, s.cameras, s.lights,
                    s.lod_objects, s.terrains, s.joints, s.movers, s.vehicles, s.material_slots,
                    s.visibility_groups, s.flow_bytes, s.physics_bytes, s.geometry_data_table_bytes);
        const SceneGraph &graph = unit->scene_graph;
        for (u32 i = 0; i < graph.node_count; ++i) {
            const Vector3 &p = graph.local[i].position;
            // Only link kind 1 has a parent to print; any other kind is shown as a root.
            if (graph.link_kind_of(i) == 1)
                std::printf("      node %u: under node %u at (%g, %g, %g)\n", i, graph.parent_of(i), double(p.x),
                            double(p.y), double(p.z));
            else
                std::printf("      node %u: a root at (%g, %g, %g)\n", i, double(p.x), double(p.y), double(p.z));
        }
        if (unit->flow_resource.size() != 0) {
            const std::vector<u8> flow(unit->flow_resource.begin(), unit->flow_resource.end());
            // A flow that fails its inspection makes the whole unit count as bad, even though the
            // unit's own records were read.
            ok = inspect_flow_resource(flow, "      ") && ok;
        }
    } else {
        std::printf("    unit DAMAGED: %s\n", error ? error : "unreadable");
    }
    // Both paths end here, since a failed read still leaves the unit to be freed.
    allocator.make_delete(unit);
    return ok;
}

} // namespace ironfern
