#include "reference_check.h"

#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/memory.h"
#include "source_lines.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace ironfern::data_tool {

namespace reference_check_detail {

using Key = std::pair<std::string, std::string>; // {type, name}

// A resource named by a literal in a source, where it was found.
struct NamedResource {
    Key resource;
    u32 line;
    std::string by; // "World.spawn_unit", "units[0].unit"
};

// The script functions whose argument at a position names a resource of a type.
struct NamingFunction {
    const char *name; // as called: the last part of a dotted call ("spawn_unit" of World.spawn_unit)
    const char *shown;
    u32 argument; // 0-based
    const char *type;
};

const NamingFunction NAMING_FUNCTIONS[] = {
    {"load_level", "World.load_level", 1, "level"},
    {"spawn_unit", "World.spawn_unit", 1, "unit"},
    {"crossfade_animation", "Unit.crossfade_animation", 1, "animation"},
    {"require", "require", 0, "lua"},
};

bool identifier_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Lua text with its comments and the insides of its long strings blanked (newlines kept), so that a call in a
// comment is not read as one; quoted strings are kept.
std::string without_comments(const std::string &text)
{
    std::string out = text;
    size_t i = 0;
    auto long_bracket = [&](size_t at, size_t &out_level) {
        if (at >= out.size() || out[at] != '[')
            return false;
        size_t j = at + 1;
        while (j < out.size() && out[j] == '=')
            ++j;
        out_level = j - at - 1;
        return j < out.size() && out[j] == '[';
    };
    auto blank_long = [&](size_t from, size_t level) {
        const std::string close = "]" + std::string(level, '=') + "]";
        size_t end = out.find(close, from);
        end = end == std::string::npos ? out.size() : end + close.size();
        for (size_t k = from; k < end; ++k)
            if (out[k] != '\n')
                out[k] = ' ';
        return end;
    };
    while (i < out.size()) {
        const char c = out[i];
        size_t level = 0;
        if (c == '-' && i + 1 < out.size() && out[i + 1] == '-') {
            if (long_bracket(i + 2, level)) {
                i = blank_long(i, level);
                continue;
            }
            while (i < out.size() && out[i] != '\n')
                out[i++] = ' ';
            continue;
        }
        if (c == '"' || c == '\'') {
            for (++i; i < out.size() && out[i] != c && out[i] != '\n'; ++i)
                if (out[i] == '\\')
                    ++i;
            ++i;
            continue;
        }
        if (long_bracket(i, level)) {
            i = blank_long(i, level);
            continue;
        }
        ++i;
    }
    return out;
}

// The quoted string at i (after spaces), without escapes; false when the argument is not a plain literal.
bool read_literal(const std::string &text, size_t i, std::string &out)
{
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    if (i >= text.size() || (text[i] != '"' && text[i] != '\''))
        return false;
    const char quote = text[i];
    const size_t end = text.find(quote, i + 1);
    if (end == std::string::npos)
        return false;
    out = text.substr(i + 1, end - i - 1);
    if (out.empty() || out.find_first_of("\\\n") != std::string::npos)
        return false;
    // What follows must end the argument, or the literal is only part of an expression.
    size_t after = end + 1;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t'))
        ++after;
    return after < text.size() && (text[after] == ',' || text[after] == ')');
}

// Past the arguments before the wanted one (commas at the call's own depth); npos when the call ends first.
size_t argument_start(const std::string &text, size_t open, u32 argument)
{
    size_t i = open + 1;
    int depth = 0;
    for (u32 skipped = 0; skipped < argument && i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            for (++i; i < text.size() && text[i] != c && text[i] != '\n'; ++i)
                if (text[i] == '\\')
                    ++i;
        } else if (c == '(' || c == '{' || c == '[') {
            ++depth;
        } else if (c == ')' || c == '}' || c == ']') {
            if (depth-- == 0)
                return std::string::npos;
        } else if (c == ',' && depth == 0) {
            ++skipped;
            if (skipped == argument)
                return i + 1;
        }
    }
    return argument == 0 ? open + 1 : std::string::npos;
}

void script_names(const std::string &text, std::vector<NamedResource> &out)
{
    const std::string code = without_comments(text);
    for (const NamingFunction &function : NAMING_FUNCTIONS) {
        const std::string name = function.name;
        for (size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
            if ((at > 0 && identifier_character(code[at - 1]) && code[at - 1] != '.') ||
                (at + name.size() < code.size() && identifier_character(code[at + name.size()])))
                continue;
            size_t open = at + name.size();
            while (open < code.size() && (code[open] == ' ' || code[open] == '\t'))
                ++open;
            std::string literal;
            if (open < code.size() && code[open] == '(') {
                const size_t start = argument_start(code, open, function.argument);
                if (start == std::string::npos || !read_literal(code, start, literal))
                    continue;
            } else if (function.argument == 0 && open < code.size() && (code[open] == '"' || code[open] == '\'')) {
                // require "name": a call with one string argument needs no parentheses in Lua.
                const size_t end = code.find(code[open], open + 1);
                if (end == std::string::npos)
                    continue;
                literal = code.substr(open + 1, end - open - 1);
            } else {
                continue;
            }
            // require finds "a.b" as the script "a/b".
            if (std::string(function.type) == "lua")
                std::replace(literal.begin(), literal.end(), '.', '/');
            const u32 line = u32(std::count(code.begin(), code.begin() + i64(at), '\n')) + 1;
            out.push_back({{function.type, literal}, line, function.shown});
        }
    }
}

void level_names(const std::string &text, std::vector<NamedResource> &out)
{
    ConfigValue root(*default_allocator());
    root.set_object(0);
    if (config_text_parse(text.c_str(), u32(text.size()), root))
        return; // the level's compiler has said what is wrong with it
    const ConfigValue *units = root.find_member("units");
    if (!units || !units->is_array())
        return;
    const SourceLines lines(text);
    const Array<ConfigValue> &entries = *units->array();
    for (u32 i = 0; i < entries.size(); ++i) {
        const ConfigValue *unit = entries[i].is_object() ? entries[i].find_member("unit") : nullptr;
        if (!unit || !unit->is_string() || unit->string_length() == 0)
            continue;
        const std::string path = "units[" + std::to_string(i) + "].unit";
        out.push_back({{"unit", unit->c_str()}, lines.line_of(path), path});
    }
}

} // namespace reference_check_detail

bool check_package_listings(const SourceTree &tree)
{
    bool ok = true;
    for (const SourcePackage &package : tree.packages)
        for (size_t i = 0; i < package.resources.size(); ++i) {
            const auto &[type, name] = package.resources[i];
            if (tree.resources.count({type, name}))
                continue;
            std::fprintf(stderr,
                         "data_tool: %s:%u: \"%s.%s\" is not in the source; add the file or remove the line\n",
                         package.file.c_str(), i < package.lines.size() ? package.lines[i] : 0u, name.c_str(),
                         type.c_str());
            ok = false;
        }
    return ok;
}

bool check_named_resources(const SourceTree &tree, const std::string &boot_package,
                           const std::set<std::pair<std::string, std::string>> &from_mods)
{
    namespace d = reference_check_detail;
    // Which packages list each resource: the ones that bring it in at run time.
    std::map<d::Key, std::vector<const SourcePackage *>> listed_by;
    for (const SourcePackage &package : tree.packages)
        for (const auto &key : package.resources)
            listed_by[key].push_back(&package);
    bool ok = true;
    std::set<std::pair<std::string, d::Key>> reported;
    for (const auto &[key, resource] : tree.resources) {
        if ((key.first != "lua" && key.first != "level") || resource.file.empty())
            continue;
        auto packages = listed_by.find(key);
        if (packages == listed_by.end())
            continue; // never loaded: what it names does not matter
        std::vector<u8> bytes;
        if (!read_file(resource.file, bytes))
            continue;
        const std::string text(bytes.begin(), bytes.end());
        std::vector<d::NamedResource> named;
        if (key.first == "lua")
            d::script_names(text, named);
        else
            d::level_names(text, named);
        const SourcePackage *home = packages->second.front();
        bool in_boot = false;
        for (const SourcePackage *package : packages->second)
            if (package->name == boot_package) {
                in_boot = true;
                home = package;
            }
        const std::string file = key.second + "." + key.first;
        for (const d::NamedResource &name : named) {
            if (listed_by.count(name.resource) || from_mods.count(name.resource))
                continue;
            // A module that is not in the source is one of Lua's own (bit, jit, ffi).
            const bool in_source = tree.resources.count(name.resource) != 0;
            if (!in_source && name.resource.first == "lua")
                continue;
            if (!reported.insert({file, name.resource}).second)
                continue;
            const std::string wanted = name.resource.second + "." + name.resource.first;
            if (in_source)
                std::fprintf(stderr,
                             "data_tool: %s%s:%u: %s names \"%s\", which no package lists; add \"%s\" to %s\n",
                             in_boot ? "" : "warning: ", file.c_str(), name.line, name.by.c_str(),
                             name.resource.second.c_str(), wanted.c_str(), home->file.c_str());
            else
                std::fprintf(stderr,
                             "data_tool: %s%s:%u: %s names \"%s\", which is not in the source (no \"%s\") and no "
                             "package lists\n",
                             in_boot ? "" : "warning: ", file.c_str(), name.line, name.by.c_str(),
                             name.resource.second.c_str(), wanted.c_str());
            ok = ok && !in_boot;
        }
    }
    return ok;
}

} // namespace ironfern::data_tool
