#include "application/resource_type_registrations.h"
#include "animation/animation_curves_resource.h"

#include "animation/animation_resource.h"
#include "animation/animation_state_machine_resource.h"
#include "animation/bones_resource.h"
#include "entity/entity_resource_loader.h"
#include "flow/flow_resource.h"
#include "application/level_resource_callbacks.h"
#include "application/unit_resource_callbacks.h"
#include "application/scene_resource_callbacks.h"
#include "render/texture_resource.h"
#include "render/ies_resource.h"
#include "render/baked_lighting_resource.h"
#include "render/shading_environment_mapping.h"
#include "render/shading_environment_resource.h"
#include "render/material_resource.h"
#include "render/render_config_resource.h"
#include "render/renderable_type.h"
#include "render/shader_library.h"
#include "render/shader_library_group.h"
#include "render/shader_resource.h"
#include "render/unit_resource.h"
#include "render/scene_resource.h"
#include "physics/physics_properties_loader.h"
#include "plugin/localizer.h"
#include "plugin/strings_resource.h"
#include "resource/resource_manager.h"
#include "script/lua_resource_loader.h"
#include "sound/sound_bank_resource.h"
#include "sound/sound_master_resource.h"
#include "world/level_resource.h"
#include "world/unit_flow.h"

namespace ironfern {
namespace resource_type_registrations_detail {

using U = ResourceTypeUser;
using A = ResourceTypeAllocator;

// Ids are the IdString64 of the names, written out so that a changed hash cannot move a type silently; the two
// sound types and the two unnamed ones have ids of their own.
const ResourceTypeRegistration TABLE[RESOURCE_TYPE_COUNT] = {
    {"config", 0x82645835e6b73232ull, U::None, A::None},
    {"render_config", 0x27862fe24795319cull, U::None, A::None},
    {"render_config_extension", 0xa59326f837e99332ull, U::None, A::None},
    {"unit", 0xe0a48d0be9a7453full, U::Application, A::UnitResources},
    {"shader_library_group", 0x9e5c3cc74575aeb5ull, U::None, A::None},
    {"shader_library", 0xe5ee32a477239a93ull, U::None, A::None},
    {"shader", 0xcce8d5b5f5ae333full, U::RenderInterfaceSlot, A::None},
    {"texture", 0xcd4238c6a0c69e32ull, U::RenderInterfaceSlot, A::None},
    {"material", 0xeac0b497876adedfull, U::RenderInterfaceSlot, A::None},
    {"animation", 0x931e336d7646cc26ull, U::None, A::None},
    {"animation_curves", 0xdcfb9e18fff13984ull, U::None, A::None},
    {"bones", 0x18dead01056b72e9ull, U::None, A::None},
    {"state_machine", 0xa486d4045106165cull, U::None, A::None},
    {"lua", 0xa14e8dfa2cd117e2ull, U::None, A::None},
    {"physics_properties", 0xbf21403a3ab0bbb1ull, U::None, A::None},
    {"package", 0xad9c6d9ed1e5e77aull, U::None, A::None},
    {"particles", 0xa8193123526fad64ull, U::None, A::None},
    {"wav", 0x786f65c00a816b19ull, U::None, A::None},
    {"sound_environment", 0xd8b27864a97ffdd7ull, U::None, A::None},
    {"font", 0x9efe0a916aae7880ull, U::None, A::None},
    {"level", 0x2a690fd348fe9ac5ull, U::Application, A::None},
    {"data", 0x8fd0d44d20650b68ull, U::None, A::None},
    {"shading_environment", 0xfe73c7dcff8a7ca5ull, U::None, A::None},
    {"shading_environment_mapping", 0x250e0a11ac8e26f8ull, U::None, A::None},
    {"strings", 0x0d972bab10b40fd3ull, U::None, A::None},
    {"network_config", 0x3b1fa9e8f6bac374ull, U::None, A::None},
    {"mouse_cursor", 0xb277b11fe4a61d37ull, U::None, A::None},
    {"sonella_bank", 0x99736be1fff739a4ull, U::None, A::SoundResources},
    {"sonella_master", 0x00a3e6c59a2b9c6cull, U::None, A::None},
    {"flow", 0x92d3ee038eeb610dull, U::None, A::None},
    {"baked_lighting", 0x7ffdb779b04e4ed1ull, U::None, A::None},
    {"ivf", 0xfa4a8e091a91201eull, U::None, A::None},
    {nullptr, 0xaa5965f03029fa18ull, U::None, A::None},
    {"vector_field", 0xf7505933166d6755ull, U::None, A::None},
    {"apb", 0x3eed05ba83af5090ull, U::None, A::None},
    {"entity", 0x9831ca893b0d087dull, U::None, A::None},
    {"scene", 0x9d0a795bfe818d19ull, U::Application, A::None},
    // Renderable types: raw bytes read in place, checked as they load.
    {nullptr, 0x7910103158fc1de9ull, U::None, A::None},
    {"ies", 0x8f7d5a2c0f967655ull, U::None, A::None},
};

} // namespace resource_type_registrations_detail

const ResourceTypeRegistration *resource_type_registrations() { return resource_type_registrations_detail::TABLE; }

void register_resource_types(ResourceManager &manager, const ResourceTypeContext &context)
{
    for (const ResourceTypeRegistration &registration : resource_type_registrations_detail::TABLE) {
        ResourceTypeRecord *record = manager.register_type(registration.type_id);
        if (registration.type_id == lua_resource_type())
            record->load = load_lua_resource;
        // Lookups cannot check a strings resource against its size; the load does, once.
        if (registration.type_id == Localizer::RESOURCE_TYPE)
            record->load = load_strings_resource;
        // Blenders size their poses by a bones resource's counts: it is checked once as it loads.
        if (registration.type_id == BonesResource::RESOURCE_TYPE)
            record->load = load_bones_resource;
        // Flows are read in place: the load checks every table once.
        if (registration.type_id == FlowResource::RESOURCE_TYPE)
            record->load = load_flow_resource;
        if (registration.type_id == ENTITY_RESOURCE_TYPE)
            record->load = load_entity_resource;
        // Render data reads through a type's offsets without bounds: every offset is checked once as it loads.
        if (registration.type_id == RENDERABLE_TYPE_RESOURCE_TYPE)
            record->load = renderable_type_load;
        // Curves are sampled in place without bounds: the bytes are checked once as they load.
        if (registration.type_id == AnimationCurvesResource::RESOURCE_TYPE)
            record->load = load_animation_curves_resource;
        // Render configurations are read in place without bounds: each blob is checked once as it loads.
        if (registration.type_id == RENDER_CONFIG_RESOURCE_TYPE)
            record->load = load_render_config_resource;
        if (registration.type_id == RENDER_CONFIG_EXTENSION_RESOURCE_TYPE)
            record->load = load_render_config_extension_resource;
        // Libraries and groups are records read and checked as they load; the shader system uses them in place.
        if (registration.type_id == SHADER_LIBRARY_RESOURCE_TYPE) {
            record->load = shader_library_load;
            record->unload = shader_library_unload;
        }
        if (registration.type_id == SHADER_LIBRARY_GROUP_RESOURCE_TYPE) {
            record->load = shader_library_group_load;
            record->unload = shader_library_group_unload;
        }
        if (registration.type_id == TEXTURE_RESOURCE_TYPE) {
            record->load = texture_resource_load;
            record->unload = texture_resource_unload;
        }
        // Material users read a pointer behind the bytes: never raw bytes.
        if (registration.type_id == MaterialResource::RESOURCE_TYPE) {
            record->load = material_resource_load;
            record->unload = material_resource_unload;
            record->on_flush = material_resource_resolve;
            record->bring_in = material_resource_bring_in;
        }
        // Single shaders are checked as they load and reach the shader manager when they apply.
        if (registration.type_id == SHADER_RESOURCE_TYPE) {
            record->load = shader_resource_load;
            record->unload = shader_resource_unload;
            record->bring_in = shader_resource_bring_in;
        }
        if (registration.type_id == UnitResource::RESOURCE_TYPE) {
            record->load = unit_resource_load;
            record->unload = unit_resource_unload;
            record->bring_in = unit_resource_bring_in;
            record->bring_out = unit_resource_bring_out;
            record->on_flush = resolve_unit_flow;
        }
        // Clips are read in place without bounds: each is checked once as it loads.
        if (registration.type_id == AnimationResource::RESOURCE_TYPE)
            record->load = load_animation_resource;
        if (registration.type_id == PHYSICS_PROPERTIES_RESOURCE_TYPE) {
            record->load = physics_properties_load;
            record->unload = physics_properties_unload;
        }
        // State machines are read in place without checks: the load checks each machine once.
        if (registration.type_id == STATE_MACHINE_RESOURCE_TYPE) {
            record->load = animation_state_machine_load;
            record->unload = animation_state_machine_unload;
        }
        // The sound system reads both in place without bounds: the load checks them once. A refused master leaves
        // the system without sound; a bank keeps only the sounds that passed.
        if (registration.type_id == SoundMasterResource::RESOURCE_TYPE)
            record->load = load_sound_master_resource;
        if (registration.type_id == SoundBankResource::RESOURCE_TYPE)
            record->load = load_sound_bank_resource;
        if (registration.type_id == LevelResource::RESOURCE_TYPE) {
            record->load = level_resource_load;
            record->unload = level_resource_unload;
            record->bring_in = level_resource_bring_in;
            record->bring_out = level_resource_bring_out;
        }
        // Baked lighting is walked in place without bounds: the load checks every count once.
        if (registration.type_id == BAKED_LIGHTING_RESOURCE_TYPE) {
            record->load = baked_lighting_resource_load;
            record->unload = baked_lighting_resource_unload;
        }
        // Light profiles are checked as they load; their atlas slots come and go on the main thread.
        if (registration.type_id == IES_RESOURCE_TYPE) {
            record->load = ies_resource_load;
            record->unload = ies_resource_unload;
            record->bring_in = ies_resource_bring_in;
            record->bring_out = ies_resource_bring_out;
        }
        // Scenes are checked as they load; their physics meshes come and go with bring-in and bring-out.
        if (registration.type_id == SceneResource::RESOURCE_TYPE) {
            record->load = scene_resource_load;
            record->unload = scene_resource_unload;
            record->bring_in = scene_resource_bring_in;
            record->bring_out = scene_resource_bring_out;
        }
        // Environments are read and checked as they load; their texture handles are filled once the part is in.
        if (registration.type_id == SHADING_ENVIRONMENT_RESOURCE_TYPE) {
            record->load = shading_environment_resource_load;
            record->unload = shading_environment_resource_unload;
            record->on_flush = shading_environment_resource_resolve;
        }
        // Mappings are read in place every frame: the load checks every region and target once.
        if (registration.type_id == SHADING_ENVIRONMENT_MAPPING_RESOURCE_TYPE) {
            record->load = shading_environment_mapping_load;
            record->unload = shading_environment_mapping_unload;
        }
        switch (registration.user) {
        case ResourceTypeUser::None: break;
        case ResourceTypeUser::Application: record->user_data = context.application; break;
        case ResourceTypeUser::RenderInterfaceSlot: record->user_data = context.render_interface_slot; break;
        }
        switch (registration.allocator) {
        case ResourceTypeAllocator::None: break;
        case ResourceTypeAllocator::UnitResources:
            if (context.unit_resources)
                record->allocator = context.unit_resources;
            break;
        case ResourceTypeAllocator::SoundResources:
            if (context.sound_resources)
                record->allocator = context.sound_resources;
            break;
        }
    }
}

} // namespace ironfern
