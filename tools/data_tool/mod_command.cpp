// Mod source tree: every file "<name>.<type>" is a resource of the mod with the file's bytes; "<name>.mod" (at
// most one) is the mod's description, stored behind the writer's 16-byte header; "<name>.package" lists one
// resource per line as "<name>.<type>" (blank lines and lines starting with '#' are skipped). Unlike a game's
// package, a mod's package may list resources the mod does not hold: the engine takes those from the game.
#include "mod_command.h"

#include "foundation/id_string.h"
#include "support/mod_writer.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ironfern::data_tool {

namespace mod_command_detail {

namespace fs = std::filesystem;

u64 id(const std::string &text)
{
    return IdString64(text.c_str()).id;
}

// "dir/name.type" -> {lower-case type, "dir/name"}; false without an extension.
bool split(const std::string &path, std::string &out_type, std::string &out_name)
{
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0 || dot + 1 == path.size())
        return false;
    out_type = path.substr(dot + 1);
    for (char &c : out_type)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    out_name = path.substr(0, dot);
    return true;
}

bool listed_resources(const std::string &relative, const std::string &text, std::vector<std::pair<u64, u64>> &out)
{
    bool ok = true;
    size_t start = 0;
    for (u32 line_number = 1; start <= text.size(); ++line_number) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() + 1 : end + 1;
        line.erase(0, line.find_first_not_of(" \t\r"));
        line.erase(line.find_last_not_of(" \t\r") + 1);
        if (line.empty() || line[0] == '#')
            continue;
        std::string type, name;
        if (!split(line, type, name)) {
            std::fprintf(stderr, "data_tool: %s:%u: \"%s\" is not <name>.<type>\n", relative.c_str(), line_number,
                         line.c_str());
            ok = false;
            continue;
        }
        out.push_back({id(type), id(name)});
    }
    return ok;
}

} // namespace mod_command_detail

int build_mod(const char *source, const char *output_file)
{
    namespace fs = mod_command_detail::fs;
    std::error_code error;
    if (!fs::is_directory(source, error)) {
        std::fprintf(stderr, "data_tool: mod source \"%s\" is not a directory\n", source);
        return 1;
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(source))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());

    test::ModWriter writer;
    bool ok = true;
    u32 descriptions = 0, packages = 0, resources = 0;
    for (const fs::path &file : files) {
        std::string relative = fs::relative(file, source).generic_string();
        std::string type, name;
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!mod_command_detail::split(relative, type, name) || !in) {
            std::fprintf(stderr, "data_tool: \"%s\" has no type extension or cannot be read\n", relative.c_str());
            ok = false;
        } else if (type == "mod") {
            if (++descriptions > 1) {
                std::fprintf(stderr, "data_tool: \"%s\" is a second description; a mod has one\n", relative.c_str());
                ok = false;
            }
            writer.description(bytes, mod_command_detail::id(name));
        } else if (type == "package") {
            std::vector<std::pair<u64, u64>> listed;
            ok = mod_command_detail::listed_resources(relative, bytes, listed) && ok;
            writer.package(mod_command_detail::id(name), listed);
            ++packages;
        } else {
            writer.resource(mod_command_detail::id(type), mod_command_detail::id(name),
                            std::vector<u8>(bytes.begin(), bytes.end()));
            ++resources;
        }
    }
    if (!ok)
        return 1;
    if (!test::write_whole_file(output_file, writer.bundle())) {
        std::fprintf(stderr, "data_tool: cannot write the mod \"%s\"\n", output_file);
        return 1;
    }
    std::printf("mod %s: %u resources, %u packages%s\n", output_file, resources, packages,
                descriptions ? "" : ", no description");
    return 0;
}

} // namespace ironfern::data_tool
