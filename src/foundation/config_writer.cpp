/*
 * Turns a tree of config values into text by recursive descent, appending to the caller's buffer
 * as it goes. The entry point hands the root object's members to write_members, which calls
 * write_value for each one; write_value calls itself for array elements and write_members again
 * for nested objects. Two counters travel down: level sets the tabs, depth limits the recursion. A
 * false from any level stops the walk at once, and the entry point then cuts off the partial text.
 */
#include "foundation/config_writer.h"

#include "foundation/config_value.h"
#include "foundation/log.h"

#include <charconv>
#include <cmath>

namespace ironfern {

namespace config_writer_detail {

struct Writer {
    Array<char> &out;
    bool multi_line_arrays;
};

// Dropped from objects: nil, and numbers that have no text the reader accepts.
bool is_absent(const ConfigValue &value)
{
    // Applied to object members only: dropping an array element would shift the index of those
    // after it.
    return value.is_nil() || (value.is_number() && !std::isfinite(value.number()));
}

void append_tabs(Array<char> &out, u32 n)
{
    char *p = out.extend(n);
    for (u32 i = 0; i < n; ++i)
        p[i] = '\t';
}

void append_quoted(Array<char> &out, const char *text, u32 length)
{
    out.push_back('"');
    u32 run = 0;
    for (u32 i = 0; i < length; ++i) {
        if (text[i] == '"' || text[i] == '\\') {
            // Copies the run before the special character and restarts the run at that character,
            // so it goes out unchanged behind its backslash: a"b gives a, then \, then "b. Other
            // characters, line breaks included, are copied raw.
            out.append(text + run, i - run);
            out.push_back('\\');
            run = i;
        }
    }
    out.append(text + run, length - run);
    out.push_back('"');
}

void append_key(Array<char> &out, const ConfigKey &key)
{
    const char *text = key.c_str();
    u32 length = key.length();
    for (u32 i = 0; i < length; ++i) {
        char c = text[i];
        bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!bare) {
            append_quoted(out, text, length);
            return;
        }
    }
    out.append(text, length);
}

void append_number(Array<char> &out, f64 x)
{
    // Reached only for array elements, since write_members has already skipped such members.
    if (!std::isfinite(x)) {
        out.append_cstring("null");
        return;
    }
    // Shortest text that reads back exactly (plain or exponent form, whichever is shorter).
    char text[32];
    // The shortest form of a double takes at most 24 characters, so 32 always suffice and r.ec
    // needs no check.
    std::to_chars_result r = std::to_chars(text, text + sizeof text, x);
    out.append(text, u32(r.ptr - text));
}

// depth: containers from the root down to this value, the root object counting 1.
bool write_value(Writer &w, const ConfigValue &value, u32 level, u32 depth);

bool write_members(Writer &w, const ConfigObject &object, u32 level, u32 depth)
{
    for (const auto &entry : object) {
        if (is_absent(entry.value))
            continue;
        // The line break comes before each member, so the caller ends the last line.
        w.out.push_back('\n');
        append_tabs(w.out, level);
        append_key(w.out, entry.key);
        w.out.append(" = ", 3);
        if (!write_value(w, entry.value, level, depth + 1))
            return false;
    }
    return true;
}

bool write_value(Writer &w, const ConfigValue &value, u32 level, u32 depth)
{
    Array<char> &out = w.out;
    switch (value.kind()) {
    case ConfigKind::Nil: out.append_cstring("null"); return true;
    case ConfigKind::Bool: out.append_cstring(value.bool_value() ? "true" : "false"); return true;
    case ConfigKind::Number: append_number(out, value.number()); return true;
    case ConfigKind::String: append_quoted(out, value.c_str(), value.string_length()); return true;
    case ConfigKind::Array: {
        if (depth > CONFIG_MAX_DEPTH)
            return false;
        out.push_back('[');
        for (const ConfigValue &element : *value.array()) {
            if (w.multi_line_arrays) {
                out.push_back('\n');
                append_tabs(out, level + 1);
            } else {
                out.push_back(' ');
            }
            // level grows even in single-line mode, because an object inside the array still puts
            // its members on lines of their own.
            if (!write_value(w, element, level + 1, depth + 1))
                return false;
        }
        if (w.multi_line_arrays) {
            out.push_back('\n');
            append_tabs(out, level);
        } else {
            out.push_back(' ');
        }
        out.push_back(']');
        return true;
    }
    case ConfigKind::Object: {
        if (depth > CONFIG_MAX_DEPTH)
            return false;
        out.push_back('{');
        // depth is passed on unchanged because write_members adds the one for its children: root
        // 1, an object in it 2, an array in that 3.
        if (!write_members(w, *value.object(), level + 1, depth))
            return false;
        out.push_back('\n');
        append_tabs(out, level);
        out.push_back('}');
        return true;
    }
    }
    return true;
}

} // namespace config_writer_detail

bool config_text_write(const ConfigValue &value, Array<char> &output, bool multi_line_arrays)
{
    config_writer_detail::Writer w{output, multi_line_arrays};
    u32 start = output.size();
    if (const ConfigObject *root = value.object()) {
        if (!config_writer_detail::write_members(w, *root, 0, 1)) {
            // Text that was in the buffer before the call stays.
            output.resize(start);
            log_error("Config",
                      format_message("Cannot write a config value nested deeper than %u levels", CONFIG_MAX_DEPTH));
            return false;
        }
    }
    output.push_back('\n');
    return true;
}

} // namespace ironfern
