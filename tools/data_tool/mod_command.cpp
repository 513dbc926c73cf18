// Mod source tree, read as a game's is (source_files.h), with one more type: "<name>.mod" (at most one) is the
// mod's description, stored behind the writer's 16-byte header without the file's final line ending. Unlike a
// game's package, a mod's package may list resources the mod does not hold: the engine takes those from the game.
#include "mod_command.h"

#include "source_files.h"
#include "writers/mod_writer.h"

#include <cstdio>
#include <string>
#include <vector>

namespace ironfern::data_tool {

int build_mod(const char *source, const char *output_file)
{
    SourceTree tree;
    if (!scan_source(source, false, tree))
        return 1;
    test::ModWriter writer;
    bool ok = true;
    u32 descriptions = 0, resources = 0;
    for (const auto &[key, resource] : tree.resources) {
        if (resource.type == "mod") {
            if (++descriptions > 1) {
                std::fprintf(stderr, "data_tool: \"%s.mod\" is a second description; a mod has one\n",
                             resource.name.c_str());
                ok = false;
            }
            // The file's last line ending is the editor's, not part of the text Mod.info answers.
            std::string text(resource.bytes.begin(), resource.bytes.end());
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            writer.description(text, id_of(resource.name));
        } else if (!resource.stream.empty()) {
            const char *keep = resource.type == "texture" ? "keep every mip in the resource (no mips_in_resource)"
                               : resource.type == "sonella_bank" ? "keep every sound resident (no stream = true)"
                                                                 : "keep it all in the resource";
            std::fprintf(stderr, "data_tool: %s \"%s\": a mod bundle holds no stream data; %s\n",
                         resource.type.c_str(), resource.name.c_str(), keep);
            ok = false;
        } else {
            writer.resource(type_id_of(resource.type), id_of(resource.name), resource.bytes);
            ++resources;
        }
    }
    for (const SourcePackage &package : tree.packages) {
        std::vector<std::pair<u64, u64>> listed;
        for (const auto &[type, name] : package.resources)
            listed.push_back({type_id_of(type), id_of(name)});
        writer.package(id_of(package.name), listed);
    }
    if (!ok)
        return 1;
    std::string error = test::write_file_in_place(output_file, writer.bundle());
    if (!error.empty()) {
        std::fprintf(stderr, "data_tool: cannot write %s\n", error.c_str());
        return 1;
    }
    std::printf("mod %s: %u resources, %zu packages%s\n", output_file, resources, tree.packages.size(),
                descriptions ? "" : ", no description");
    return 0;
}

} // namespace ironfern::data_tool
