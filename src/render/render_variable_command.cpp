// RenderInterface::apply_render_variable: command 15 on the renderer thread.
#include "render/render_variable_command.h"

#include "foundation/dynamic_string.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/render_globals.h"
#include "render/render_interface.h"

#include <cstdlib>
#include <cstring>

namespace ironfern {

namespace {

void set_from_value(RenderVariable &v, ConstConfigValue value)
{
    switch (value.blob_type()) {
    case ConfigBlobType::Bool: v.set_bool(value.value != 0); break;
    case ConfigBlobType::Integer:
    case ConfigBlobType::Float: v.set_float(value.float_value(0.0f)); break;
    case ConfigBlobType::String: v.set_string(value.string_value()); break;
    case ConfigBlobType::Array: {
        // The variable keeps its length; a shorter stored array sets only its own elements and the rest stay.
        if (v.kind() != RenderVariableKind::FloatArray) {
            v.set_float_array(nullptr, 0);
            break;
        }
        const u32 n = value.array_size() < v.array_length() ? value.array_size() : v.array_length();
        for (u32 i = 0; i < n; ++i)
            v.array_elements()[i] = render_array_element(value, i);
        break;
    }
    default: break;
    }
}

// The longest decimal number at the start of text (after white space), 0 when there is none. The text is the
// command's own and is cut in place, so hexadecimal, "inf" and "nan" forms are not taken as numbers.
f32 parse_decimal_prefix(char *text)
{
    char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        ++p;
    char *start = p;
    if (*p == '+' || *p == '-')
        ++p;
    bool digits = false;
    while (*p >= '0' && *p <= '9')
        ++p, digits = true;
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9')
            ++p, digits = true;
    }
    if (!digits)
        return 0.0f;
    if (*p == 'e' || *p == 'E') {
        char *q = p + 1;
        if (*q == '+' || *q == '-')
            ++q;
        if (*q >= '0' && *q <= '9') {
            while (*q >= '0' && *q <= '9')
                ++q;
            p = q;
        }
    }
    *p = 0;
    return render_double_to_float(std::strtod(start, nullptr));
}

void set_from_text(RenderVariable &v, DynamicString &text)
{
    switch (v.kind()) {
    case RenderVariableKind::Bool: v.set_bool(text.length() == 4 && std::memcmp(text.data(), "true", 4) == 0); break;
    case RenderVariableKind::Float:
        v.set_float(text.length() ? parse_decimal_prefix(text.data()) : 0.0f);
        break;
    case RenderVariableKind::String: v.set_string(text.c_str()); break;
    default: break; // arrays and nil take no text
    }
}

} // namespace

void RenderInterface::apply_render_variable(RenderVariableCommand &command)
{
    RenderVariableTable &table = command.table ? render_settings() : render_caps();
    const char *name = command.name ? command.name->c_str() : "";
    if (RenderVariable *v = table.find(IdString32(name).id)) {
        if (command.value)
            set_from_value(*v, *command.value);
        else if (command.text)
            set_from_text(*v, *command.text);
    } else {
        log_error("RenderInterface", format_message("Could not find variable: `%s` in `%s`", name,
                                                    command.table ? "RenderSettings" : "RenderCaps"));
    }
    m_allocator.make_delete(command.name);
    m_allocator.make_delete(command.text);
    m_allocator.make_delete(command.value);
    command.name = command.text = nullptr;
    command.value = nullptr;
}

} // namespace ironfern
