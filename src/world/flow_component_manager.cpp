/*
 * Gives each component instance its own running copy of a flow and carries events and variable
 * reads into it. set_flow builds that copy as one block, the template followed by the sub-flows'
 * data, and registers its input nodes; the same method tears it down when a flow is replaced or an
 * instance goes. Calls that run a flow do so inside a RunScope, and while one is open a torn-down
 * block is put in m_deferred_frees instead of being freed. Before a block is freed, queued events
 * and parent links that point into it are removed.
 */
#include "world/flow_component_manager.h"

#include "entity/entity_manager.h"
#include "entity/property_key.h"
#include "world/flow_input_listeners.h"
#include "flow/flow_instance.h"
#include "flow/flow_resource.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "world/world.h"

#include <cstring>

namespace ironfern {

namespace flow_component_detail {

const char CATEGORY[] = "FlowComponent";

u32 flow_key()
{
    static const u32 key = property_key_from_path("flow");
    return key;
}

u32 id32(const char *text)
{
    return IdString32(text).id;
}

// The parent link at the start of an instance's data: the parent flow's resource, data and context, the owner and
// the node, at byte offsets 0, 8, 16, 24 and 32.
void write_parent_link(u8 *data, const void *resource, void *parent_data, void *context, void *owner, u32 node)
{
    // memcpy is used since the blocks are allocated with an alignment of 4, so the 8-byte fields
    // may not be aligned for a direct store. The link fills bytes 0 to 35, room that set_flow
    // checks for before it makes a block.
    std::memcpy(data, &resource, 8);
    std::memcpy(data + 8, &parent_data, 8);
    std::memcpy(data + 16, &context, 8);
    std::memcpy(data + 24, &owner, 8);
    std::memcpy(data + 32, &node, 4);
}

} // namespace flow_component_detail

namespace fcd = flow_component_detail;

FlowComponentActions default_flow_component_actions()
{
    FlowComponentActions actions{};
    actions.find_resource = [](void *, ResourceManager &resources, u64 name) {
        return FlowResource::find(resources, name);
    };
    actions.set_variable = [](void *, const FlowInstance &instance, u32 id, u32 type, const void *value) {
        FlowInstance::set_variable(instance, id, type, value);
    };
    actions.trigger_event = [](void *, const FlowInstance &instance, u32 event) {
        FlowInstance::trigger_event(instance, event);
    };
    actions.get_output = [](void *, const FlowInstance &instance, u32 name, u32 &out_type) -> void * {
        return FlowInstance::get_output(instance, name, &out_type);
    };
    actions.user = nullptr;
    return actions;
}

class FlowComponentManager::RunScope {
public:
    explicit RunScope(FlowComponentManager &component) : m_component(component) { ++m_component.m_run_depth; }
    ~RunScope()
    {
        // Runs nest when a flow's node triggers another event: the depth goes 1, 2, 1, 0, and only
        // the step to 0 frees, as outer calls may still read the blocks.
        if (--m_component.m_run_depth != 0)
            return;
        for (u8 *data : m_component.m_deferred_frees)
            m_component.release_instance_data(data);
        m_component.m_deferred_frees.clear();
    }
    RunScope(const RunScope &) = delete;
    RunScope &operator=(const RunScope &) = delete;

private:
    FlowComponentManager &m_component;
};

FlowComponentManager::FlowComponentManager(World &world, ResourceManager *resources, Allocator &backing)
    : FlowComponent("flow", backing), m_world(&world), m_resources(resources), m_type(IdString32("flow").id),
      m_actions(default_flow_component_actions()), m_deferred_frees(m_allocator)
{
    if (EntityManager *entities = entity_manager())
        m_manager_id = entities->register_component_manager(this);
    set_capacity(INITIAL_CAPACITY);
}

FlowComponentManager::~FlowComponentManager()
{
    if (EntityManager *entities = entity_manager())
        entities->unregister_component_manager(m_manager_id);
    // Flows are torn down here, while this class's members and overrides still exist; from the
    // base's destructor on_destroy would no longer reach set_flow.
    for (u32 i = 0; i < m_size; ++i)
        set_flow(i, 0);
    for (u8 *data : m_deferred_frees)
        release_instance_data(data);
    m_deferred_frees.set_capacity(0);
}

FlowInstance FlowComponentManager::reference(u32 instance) const
{
    FlowInstance flow;
    flow.resource = m_resource[instance];
    flow.instance_data = m_data[instance];
    flow.context = &m_world->flow_context();
    return flow;
}

void FlowComponentManager::free_instance_data(u8 *data)
{
    // A flow of this component is running: its node may be the one that destroyed this instance, and it goes on
    // reading its data until the outermost call returns.
    if (m_run_depth != 0)
        m_deferred_frees.push_back(data);
    else
        release_instance_data(data);
}

void FlowComponentManager::release_instance_data(u8 *data)
{
    // Timed and immediate events of the flow and its sub-flows point into the block, and so may the links of flows
    // it addressed.
    m_world->remove_flow_data_events(data, data + m_allocator.allocated_size(data));
    unlink_callers_in(data, data + m_allocator.allocated_size(data));
    m_allocator.deallocate(data);
}

void FlowComponentManager::set_flow(u32 instance, u64 name)
{
    if (m_data[instance]) {
        // The reference is taken while the pointers are still set, because remove_owner finds the
        // flow's records by its data address and reads its sub-flows.
        const FlowInstance flow = reference(instance);
        if (FlowInputListeners *listeners = m_world->flow_input_listeners())
            listeners->remove_owner(flow);
        u8 *data = m_data[instance];
        // Cleared before the block goes, so the walk in unlink_callers_in passes over this
        // instance and flow_variable can tell that its flow is gone.
        m_resource[instance] = nullptr;
        m_data[instance] = nullptr;
        free_instance_data(data);
    }
    m_resource[instance] = nullptr;
    if (name == 0 || !m_resources)
        return;
    const FlowResource *resource = m_actions.find_resource(m_actions.user, *m_resources, name);
    if (!resource)
        return;
    if (resource->instance_template_size() < FlowResource::PARENT_LINK_SIZE) {
        log_error(fcd::CATEGORY, format_message("Flow #ID[%016llx] refused: its instance data of %u bytes cannot "
                                                "hold the %u-byte parent link",
                                                (unsigned long long)name, resource->instance_template_size(),
                                                FlowResource::PARENT_LINK_SIZE));
        return;
    }
    // The sum is made in 64 bits so that it cannot wrap at 32. A template of 96 bytes with 40
    // bytes of sub-flow data gives 136, with the sub-flows starting at byte 96.
    const u64 size = u64(FlowResource::resolve_subflows(*resource, *m_resources)) + resource->instance_template_size();
    MemoryBlock block = m_allocator.allocate(size, 4);
    if (!block.pointer)
        allocation_failed(m_allocator, size, 4);
    u8 *data = static_cast<u8 *>(block.pointer);
    std::memcpy(data, resource->instance_template(), resource->instance_template_size());
    clear_flow_data_header(data);
    m_resource[instance] = resource;
    m_data[instance] = data;
    if (resource->subflow_count() != 0) {
        u8 *cursor = data + resource->instance_template_size();
        FlowResource::layout_subflow_data(*resource, cursor, data);
        FlowResource::bind_subflow_data(*resource, data, &m_world->flow_context(), nullptr);
    }
    // Registered last: the listeners read slots and sub-flow references out of the finished data.
    if (FlowInputListeners *listeners = m_world->flow_input_listeners())
        listeners->register_nodes(reference(instance));
}

void FlowComponentManager::set_property(u32 instance, u32 key, const PropertyValue &value)
{
    if (!instance_in_use(instance) || key != fcd::flow_key() || value.type != PropertyType::String)
        return;
    set_flow(instance, IdString64(value.text ? value.text : "").id);
}

void FlowComponentManager::spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids,
                                 const void *data, u32 data_size)
{
    // Checked before anything is created, so short data spawns no instance at all. The product is
    // 64-bit: 0x20000000 names need 0x100000000 bytes, which would wrap to 0 in 32 bits.
    if (u64(count) * 8 > data_size) {
        log_error(fcd::CATEGORY,
                  format_message("Spawn data of \"flow\" holds %u bytes, too few for %u flow names", data_size, count));
        return;
    }
    const u8 *names = static_cast<const u8 *>(data);
    for (u32 i = 0; i < count; ++i) {
        u64 name;
        // Names and ids run in step with i, while the entity is looked up through entity_indices.
        // The copy allows for names that are not aligned to 8 bytes.
        std::memcpy(&name, names + u64(i) * 8, 8);
        set_flow(create(entities[entity_indices[i]], ids[i]), name);
    }
}

void FlowComponentManager::on_create(u32 instance)
{
    // set_flow tears down whatever m_data holds, so a fresh slot must be null before the first
    // call.
    m_resource[instance] = nullptr;
    m_data[instance] = nullptr;
    if (EntityManager *entities = entity_manager())
        entities->add_destroy_callback(m_entity[instance], m_manager_id, &FlowComponentManager::entity_destroyed);
}

void FlowComponentManager::move_instance_data(u32 to, u32 from)
{
    // Only the pointers move; the block stays where it is, so listener records and links that hold
    // its address remain valid. The source is cleared to leave one owner, and a move onto itself
    // must not wipe the slot.
    m_resource[to] = m_resource[from];
    m_data[to] = m_data[from];
    if (to != from) {
        m_resource[from] = nullptr;
        m_data[from] = nullptr;
    }
}

void FlowComponentManager::relocate_instance_data(void *area, u32 capacity, u32 count)
{
    auto **resources = static_cast<const FlowResource **>(area);
    // The area holds two arrays of capacity entries, 8 bytes each, which makes the 16 bytes per
    // instance of instance_data_size. With a capacity of 32, the data pointers start at byte 256.
    auto **data = reinterpret_cast<u8 **>(static_cast<u8 *>(area) + u64(capacity) * 8);
    if (count) {
        std::memcpy(resources, m_resource, u64(count) * 8);
        std::memcpy(data, m_data, u64(count) * 8);
    }
    m_resource = resources;
    m_data = data;
}

void FlowComponentManager::entity_destroyed(ComponentManager *manager, Entity entity)
{
    auto *flows = static_cast<FlowComponentManager *>(manager);
    // The event goes out first, while the entity's flows still have their data; destroy_all then
    // ends them.
    flows->send_entity_unspawned(entity);
    flows->destroy_all(entity);
}

void FlowComponentManager::send_entity_event(Entity entity, u32 event)
{
    RunScope running(*this);
    const u32 entity_type = fcd::id32("entity");
    for (u32 i = first_instance(entity); i != 0;) {
        if (m_data[i]) {
            const FlowInstance flow = reference(i);
            // The entity is stored under the event's own id before the event runs, so the nodes it
            // starts can read it as the event's value.
            m_actions.set_variable(m_actions.user, flow, event, entity_type, &entity);
            m_actions.trigger_event(m_actions.user, flow, event);
            m_world->flush_immediate_flow_events();
        }
        // The flow may have destroyed this instance or the whole entity: an instance no longer in use ends the walk.
        i = next_instance(i);
    }
}

void FlowComponentManager::send_entity_spawned(const Entity *entities, u32 count)
{
    const u32 event = fcd::id32("entity_spawned");
    for (u32 i = 0; i < count; ++i)
        send_entity_event(entities[i], event);
}

void FlowComponentManager::send_entity_unspawned(Entity entity)
{
    send_entity_event(entity, fcd::id32("entity_unspawned"));
}

void FlowComponentManager::trigger_flow_event(u32 instance, u32 event)
{
    if (!instance_in_use(instance) || !m_data[instance])
        return;
    RunScope running(*this);
    m_actions.trigger_event(m_actions.user, reference(instance), event);
    m_world->flush_immediate_flow_events();
}

void *FlowComponentManager::flow_variable(u32 instance, u32 name, u32 &out_type)
{
    out_type = 0;
    if (!instance_in_use(instance) || !m_data[instance])
        return nullptr;
    u8 *data = m_data[instance];
    void *storage;
    {
        // The check below must happen inside the scope: a torn-down block is still held there, so
        // a new flow in this instance cannot have got the same address and pass for the old one.
        RunScope running(*this);
        storage = m_actions.get_output(m_actions.user, reference(instance), name, out_type);
        // Evaluating the output's node tore the flow down: its storage goes when this call returns.
        if (!instance_in_use(instance) || m_data[instance] != data) {
            out_type = 0;
            storage = nullptr;
        }
    }
    return storage;
}

u32 FlowComponentManager::link_to_caller(const FlowInstance &caller_link, FlowInstance &out_reference, u32 value,
                                         u32 instance, u32 node)
{
    if (!instance_in_use(instance) || !m_data[instance])
        return 0;
    out_reference = reference(instance);
    out_reference.entity = value;
    u8 *data = m_data[instance];
    void *owner;
    // The owner already in the link is kept and only the caller's part is replaced;
    // set_parent_flow writes a null owner instead.
    std::memcpy(&owner, data + 24, 8);
    fcd::write_parent_link(data, caller_link.resource, caller_link.instance_data, caller_link.context, owner, node);
    m_may_have_links = true;
    return node;
}

void FlowComponentManager::set_parent_flow(u32 instance, const void *parent_resource, void *parent_data,
                                           void *parent_context, u32 node)
{
    if (!instance_in_use(instance) || !m_data[instance])
        return;
    fcd::write_parent_link(m_data[instance], parent_resource, parent_data, parent_context, nullptr, node);
    m_may_have_links = true;
}

void FlowComponentManager::unlink_callers_in(const u8 *begin, const u8 *end)
{
    if (!m_may_have_links)
        return;
    bool linked = false;
    for (u32 i = 1; i < m_size; ++i) {
        u8 *data = instance_in_use(i) ? m_data[i] : nullptr;
        if (!data)
            continue;
        u8 *parent;
        std::memcpy(&parent, data + 8, 8);
        // With a block at [1000, 1200), a flow whose parent is at 1096, such as a sub-flow, is cut
        // off but keeps its owner, while a parent at 2000 leaves linked true. When no link is
        // left, the flag turns false and later calls return at once.
        if (parent >= begin && parent < end) {
            void *owner;
            std::memcpy(&owner, data + 24, 8);
            fcd::write_parent_link(data, nullptr, nullptr, nullptr, owner, 0);
        } else if (parent) {
            linked = true;
        }
    }
    m_may_have_links = linked;
}

} // namespace ironfern
