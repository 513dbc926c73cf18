#include "flow_nodes/render_node_objects.h"
#include "flow_nodes/render_nodes.h"
#include "flow_nodes/unit_node_slots.h"

#include "foundation/log.h"
#include "render/material_resource.h"
#include "render/mesh_geometry.h"
#include "render/render_globals.h"
#include "render/shader_pass_flags.h"
#include "resource/resource_manager.h"

namespace ironfern {
namespace material_nodes_detail {

constexpr u32 VEC = sizeof(Vector3), ID64 = sizeof(FlowId64);

MeshObject *slot_mesh(const FlowInstance *instance, const ValueNodeSlots &s, u32 i)
{
    return live_mesh(instance, object_slot_pointer(s, i));
}

Material *slot_material(const FlowInstance *instance, const ValueNodeSlots &s, u32 i)
{
    return live_material(instance, object_slot_pointer(s, i));
}

// The IdString64 of a resource-name slot (a hashed id, or a text hashed here); false when unconnected.
bool slot_id64(const FlowInstance *instance, const ValueNodeSlots &s, u32 i, u64 &out)
{
    return read_flow_slot_id64(instance, s.at(i, ID64), out);
}

void write_name(const FlowInstance *instance, const ValueNodeSlots &s, u32 i, u64 id)
{
    write_flow_id64(instance, s.at(i, ID64), id);
}

// Kept for old graphs: the first material of the mesh created from the named resource.
void get_mesh_material(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    log_warning("Flow", "Deprecated call to flow node GetMeshMaterial");
    const ValueNodeSlots s(instance, slots, count);
    s.write<const void *>(2, nullptr);
    const MeshObject *mesh = slot_mesh(instance, s, 0);
    u64 name = 0;
    if (!mesh || !slot_id64(instance, s, 1, name))
        return;
    for (Material *material : mesh->materials)
        if (material && material->name == name) {
            s.write<const void *>(2, material);
            return;
        }
}

// By the name of the mesh geometry's material slot, the first of that name winning.
void get_mesh_slot_material(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    s.write<const void *>(2, nullptr);
    write_name(instance, s, 3, 0);
    const MeshObject *mesh = slot_mesh(instance, s, 0);
    u64 name = 0;
    if (!mesh || !mesh->geometry || !slot_id64(instance, s, 1, name))
        return;
    const u32 slot_name = u32(name >> 32);
    const Array<u32> &names = mesh->geometry->material_slots;
    for (u32 i = 0; i < names.size(); ++i) {
        if (names[i] != slot_name)
            continue;
        Material *material = i < mesh->materials.size() ? mesh->materials[i] : nullptr;
        s.write<const void *>(2, material);
        if (material)
            write_name(instance, s, 3, material->name);
        return;
    }
}

// An unconnected enabled clears the flag; a flag the render configuration does not name changes nothing.
void set_shader_pass_flag(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    Material *material = slot_material(instance, s, 0);
    u32 flag = 0;
    // Without render globals no render configuration named any flag.
    if (!material || !render_globals_initialized() ||
        !read_flow_slot_name(instance, s.at(1, sizeof(FlowString)), flag))
        return;
    const ShaderPassFlags &flags = render_globals_shader_pass_flags();
    if (flags.contains(flag))
        material->set_shader_pass_flags(flags.set_shader_pass_flag(material->shader_pass_flags, flag, s.read_bool(2)));
}

// The widest connected component decides the kind of value; components below it that are unconnected read as 0.
void set_variable(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    Material *material = slot_material(instance, s, 0);
    u32 variable = 0;
    if (material && read_flow_slot_name(instance, s.at(1, sizeof(FlowString)), variable)) {
        const f32 x = s.read<f32>(2), y = s.read<f32>(3), z = s.read<f32>(4);
        if (s.connected(5))
            material->set_vector4(variable, Vector4{x, y, z, s.read<f32>(5)});
        else if (s.connected(4))
            material->set_vector3(variable, Vector3{x, y, z});
        else if (s.connected(3))
            material->set_vector2(variable, x, y);
        else if (s.connected(2))
            material->set_scalar(variable, x);
    }
    fire_flow_output(instance, context, 0, 1);
}

// Both values may be set under the one name: the vector first.
void set_scalar_or_vector3(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    Material *material = slot_material(instance, s, 0);
    u32 variable = 0;
    if (material && read_flow_slot_name(instance, s.at(1, sizeof(FlowString)), variable)) {
        if (s.connected(3, VEC))
            material->set_vector3(variable, s.read<Vector3>(3));
        if (s.connected(2))
            material->set_scalar(variable, s.read<f32>(2));
    }
    fire_flow_output(instance, context, 0, 1);
}

// The change reaches every mesh of the unit with the slot; the mesh given is only checked. Without a material name
// the slot is reset to the fallback material.
void set_unit_material(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    write_name(instance, s, 5, 0);
    Unit *unit = flow_slot_unit(s.at(0, 4));
    u64 slot = 0;
    if (unit && slot_mesh(instance, s, 1) && slot_id64(instance, s, 2, slot)) {
        u64 material_name = 0;
        slot_id64(instance, s, 3, material_name);
        const MaterialResource *resource = nullptr;
        if (material_name != 0)
            if (ResourceManager *resources = unit->resource_manager())
                resource = static_cast<const MaterialResource *>(
                    resources->get(MaterialResource::RESOURCE_TYPE, material_name));
        const IdString64 previous = unit->set_material(IdString32::from_id(u32(slot >> 32)), resource);
        write_name(instance, s, 5, previous.id);
    }
    fire_flow_output(instance, context, 0, 1);
}

} // namespace material_nodes_detail

void register_material_nodes()
{
    namespace d = material_nodes_detail;
    namespace t = material_node_types;
    set_flow_node_trigger(t::GET_MESH_MATERIAL, d::get_mesh_material);
    set_flow_node_trigger(t::GET_MESH_SLOT_MATERIAL, d::get_mesh_slot_material);
    set_flow_node_trigger(t::SET_MATERIAL_SHADER_PASS_FLAG, d::set_shader_pass_flag);
    set_flow_node_trigger(t::SET_MATERIAL_VARIABLE, d::set_variable);
    set_flow_node_trigger(t::SET_MATERIAL_SCALAR_OR_VECTOR3, d::set_scalar_or_vector3);
    set_flow_node_trigger(t::SET_UNIT_MATERIAL, d::set_unit_material);
}

} // namespace ironfern
