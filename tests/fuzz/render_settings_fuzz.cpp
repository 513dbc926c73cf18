// What the render front end reads of render configurations and settings: the input is config
// text, compiled as data and settings are, then used at once as the configuration, an extension, the settings file
// and the user settings of a RenderSettings build; every member is tried as a static branch and as a condition
// object, and the input's bytes are applied as command 15's text to every variable. Nothing may crash or read past
// what it was given.
#include "config_input.h"
#include "fuzz_target.h"
#include "foundation/dynamic_string.h"
#include "foundation/memory.h"
#include "render/render_config_conditions.h"
#include "render/render_globals.h"
#include "render/render_interface.h"
#include "render/render_variable_command.h"

#include <string>

IRONFERN_FUZZ_TARGET(render_settings)
{
    using namespace ironfern;
    Allocator &a = *default_allocator();
    fuzz::ConfigInput input(a, data, size);
    if (!input)
        return;
    ConstConfigValue root = input.root();

    render_globals_init();
    {
        RenderInterface render_interface(false);
        render_interface.build_render_settings(root, &root, 1, root, input.tree);
        load_render_caps(root.member("win_caps"));
        for (u32 i = 0; i < root.member_count(); ++i) {
            ConstConfigValue member = root.member_value(i);
            render_settings().matches(member);
            if (is_static_branch(member))
                static_branch_elements(member, render_settings(), render_caps());
        }
        const std::string text(reinterpret_cast<const char *>(data), size);
        for (u32 i = 0; i < root.member_count(); ++i) {
            Allocator &ra = render_interface.allocator();
            RenderVariableCommand command;
            command.name = ra.make_new<DynamicString>(ra, root.member_name(i));
            command.text = ra.make_new<DynamicString>(ra, text.c_str());
            command.table = i & 1;
            render_interface.apply_render_variable(command);
        }
        for (u32 i = 0; i < root.member_count(); ++i) {
            Allocator &ra = render_interface.allocator();
            RenderVariableCommand command;
            command.name = ra.make_new<DynamicString>(ra, root.member_name(i));
            command.value = ra.make_new<ConstConfigValue>(root.member_value(i));
            command.table = 1;
            render_interface.apply_render_variable(command);
        }
    }
    render_globals_shutdown();
}
