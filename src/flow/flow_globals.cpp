/*
 * Holds the flow runtime's process-wide state and orders its set-up and tear-down. The library's
 * two functions are stored first; init then calls the registering one between creating the
 * descriptor table and marking the runtime ready. Shutdown leaves those pointers, the index offset
 * and the security options alone, so a later init registers through the same library.
 */
#include "flow/flow_globals.h"

#include "flow/flow_node_registry.h"
#include "foundation/memory.h"

namespace ironfern {
namespace flow_globals_detail {

bool g_ready = false;
FlowSecurityOptions g_security_options;
FlowGlobalVariables *g_global_variables = nullptr;
i32 g_index_offset = 1;
FlowNodeLibraryFunction g_register_library = nullptr;
FlowNodeLibraryFunction g_unregister_library = nullptr;

} // namespace flow_globals_detail

namespace fgd = flow_globals_detail;

void set_flow_node_library(FlowNodeLibraryFunction register_types, FlowNodeLibraryFunction unregister_types)
{
    fgd::g_register_library = register_types;
    fgd::g_unregister_library = unregister_types;
}

void register_flow_node_types()
{
    if (fgd::g_register_library)
        fgd::g_register_library();
}

void unregister_flow_node_types()
{
    if (fgd::g_unregister_library)
        fgd::g_unregister_library();
}

void flow_globals_init()
{
    create_flow_node_descriptor_table();
    register_flow_node_types();
    // A repeated init keeps the existing variables and their values. With no default allocator the
    // pointer stays null.
    if (!fgd::g_global_variables)
        if (Allocator *allocator = default_allocator())
            fgd::g_global_variables = allocator->make_new<FlowGlobalVariables>(*allocator);
    fgd::g_ready = true;
}

void flow_globals_shutdown()
{
    // Unregistering comes first, while the descriptor table still exists.
    unregister_flow_node_types();
    destroy_flow_node_descriptor_table();
    if (fgd::g_global_variables) {
        // Fetched through a store inside the object, so before the object is deleted.
        Allocator &allocator = fgd::g_global_variables->float_variables.allocator();
        allocator.make_delete(fgd::g_global_variables);
        fgd::g_global_variables = nullptr;
    }
    fgd::g_ready = false;
}

bool flow_globals_ready() { return fgd::g_ready; }

FlowGlobalVariables *flow_global_variables() { return fgd::g_global_variables; }

void set_flow_index_offset(i32 offset) { fgd::g_index_offset = offset; }

i32 flow_index_offset() { return fgd::g_index_offset; }

FlowSecurityOptions &flow_security_options() { return fgd::g_security_options; }

} // namespace ironfern
