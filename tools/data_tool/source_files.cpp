/*
 * Builds the tool's in-memory tree from a directory of sources: resources keyed by {type, name},
 * package listings, files to copy and names collected for ids. scan_source walks the sorted files
 * once, compiles what stands alone and sets aside the sources that need results of others. Those
 * follow in a fixed order: bones, clips, units with a simple animation, shader library groups,
 * then levels. The compilers rewrite a byte vector in place, so the same vector holds source text
 * before the call and resource bytes after it. A failing source clears one flag while the scan
 * goes on, so a single run can report the faults of many files.
 */
#include "source_files.h"

#include "animation_source.h"
#include "flow_source.h"
#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "known_resource_types.h"
#include "level_source.h"
#include "lua_check.h"
#include "baked_lighting_source.h"
#include "shading_environment_source.h"
#include "ies_source.h"
#include "material_source.h"
#include "physics_properties_source.h"
#include "render/renderable_type.h"
#include "renderable_type_source.h"
#include "shader_library_source.h"
#include "sound/sound_bank_resource.h"
#include "sound/sound_master_resource.h"
#include "sound_source.h"
#include "texture_source.h"
#include "scene_source.h"
#include "unit_source.h"
#include "writers/strings_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>

namespace ironfern::data_tool {

namespace fs = std::filesystem;

namespace source_files_detail {

// Config text -> the compiled settings blob, in place.
bool compile_config_text(const std::string &relative, std::vector<u8> &in_out_bytes)
{
    ConfigValue tree(*default_allocator());
    tree.set_object(0);
    const char *error =
        config_text_parse(reinterpret_cast<const char *>(in_out_bytes.data()), u32(in_out_bytes.size()), tree);
    if (error) {
        std::fprintf(stderr, "data_tool: %s: %s\n", relative.c_str(), error);
        return false;
    }
    // The blob is memory of the default allocator and belongs to this function: its bytes are
    // copied into the caller's vector, then the block goes back to the same allocator.
    ConfigBlob blob = config_to_blob(*default_allocator(), tree);
    if (!blob.blob) {
        std::fprintf(stderr, "data_tool: %s: cannot be compiled\n", relative.c_str());
        return false;
    }
    const u8 *bytes = static_cast<const u8 *>(blob.blob);
    in_out_bytes.assign(bytes, bytes + blob.size);
    default_allocator()->deallocate(blob.blob);
    return true;
}

// Config text of languages, each an object of key = "text" -> the "strings" resource, in place. Two names whose
// ids collide, a language that is not an object and a text that is not a string are errors naming them.
bool compile_strings(const std::string &relative, std::vector<u8> &in_out_bytes)
{
    ConfigValue tree(*default_allocator());
    tree.set_object(0);
    const char *error =
        config_text_parse(reinterpret_cast<const char *>(in_out_bytes.data()), u32(in_out_bytes.size()), tree);
    if (error) {
        std::fprintf(stderr, "data_tool: %s: %s\n", relative.c_str(), error);
        return false;
    }
    // Config text may also be one array or value; only an object holds languages.
    if (!tree.is_object()) {
        std::fprintf(stderr, "data_tool: %s: not an object of languages (language = { key = \"text\" })\n",
                     relative.c_str());
        return false;
    }
    // Faults only clear this flag, so one run names every bad language and text it meets. The
    // output is written at the end and only when the flag still holds; after a failure
    // in_out_bytes keeps the source text.
    bool ok = true;
    test::StringsTexts texts;
    // Languages and keys have separate id maps, so a language and a key may share an id; only two
    // names of the same kind can collide.
    std::map<u32, std::string> language_ids, key_ids;
    auto unique_id = [&](std::map<u32, std::string> &ids, const std::string &name, const char *what) {
        // insert leaves an existing entry alone and hands it back. The same key in a second
        // language finds its own name there and passes; only a different name under that id is a
        // fault, and the message can then quote both.
        auto [at, added] = ids.insert({IdString32(name.c_str()).id, name});
        if (!added && at->second != name) {
            std::fprintf(stderr, "data_tool: %s: the %s \"%s\" and \"%s\" have the same id; rename one\n",
                         relative.c_str(), what, at->second.c_str(), name.c_str());
            ok = false;
        }
    };
    for (const auto &language : *tree.object()) {
        const std::string language_name = language.key.c_str();
        unique_id(language_ids, language_name, "languages");
        if (!language.value.is_object()) {
            std::fprintf(stderr, "data_tool: %s: language \"%s\" is not an object of key = \"text\"\n",
                         relative.c_str(), language_name.c_str());
            ok = false;
            continue;
        }
        auto &by_key = texts[language_name];
        for (const auto &key : *language.value.object()) {
            const std::string key_name = key.key.c_str();
            unique_id(key_ids, key_name, "keys");
            if (!key.value.is_string()) {
                std::fprintf(stderr, "data_tool: %s: \"%s\" of language \"%s\" is not a text\n", relative.c_str(),
                             key_name.c_str(), language_name.c_str());
                ok = false;
                continue;
            }
            // The length is passed along with the pointer, so a text with a zero character inside
            // arrives whole and the check below can find it. Built from the pointer alone, the
            // string would end at the zero and the rest would vanish without a message.
            by_key[key_name] = std::string(key.value.c_str(), key.value.string_length());
            if (by_key[key_name].find('\0') != std::string::npos) {
                std::fprintf(stderr, "data_tool: %s: \"%s\" of language \"%s\" holds a zero character\n",
                             relative.c_str(), key_name.c_str(), language_name.c_str());
                ok = false;
            }
        }
    }
    if (ok)
        in_out_bytes = test::write_strings_resource(texts);
    return ok;
}

// A second source of one texture ("crate.png" and "crate.dds", or either and "crate.texture") is an error.
bool second_texture(const std::string &relative, const std::string &name, const SourceTree &tree)
{
    // Only textures already in the tree are seen, so this has to run before the caller stores its
    // own. Within a directory "crate.dds" sorts before "crate.png" and that before
    // "crate.texture", so the later file is refused and the message names the earlier one.
    auto found = tree.resources.find({"texture", name});
    if (found == tree.resources.end())
        return false;
    std::fprintf(stderr, "data_tool: %s: the texture \"%s\" also comes from \"%s\"; remove one\n", relative.c_str(),
                 name.c_str(), found->second.file.filename().c_str());
    return true;
}

// A ".png" or ".dds" file, with its sidecar when there is one -> the "texture" resource of its name.
bool compile_texture_file(const fs::path &root, const std::string &relative, const std::string &type,
                          const std::string &name, SourceTree &out)
{
    std::vector<u8> bytes;
    if (!read_file(root / relative, bytes)) {
        std::fprintf(stderr, "data_tool: cannot read \"%s\"\n", relative.c_str());
        return false;
    }
    // The sidecar is named after the texture without its extension, so "crate.png" and "crate.dds"
    // would look for the same settings file.
    const std::string settings_relative = name + "." + TEXTURE_SETTINGS_TYPE;
    std::vector<u8> settings_bytes;
    // A sidecar is optional: when it cannot be opened the compiler gets a null pointer, which
    // keeps "no settings" distinct from a settings file that is empty.
    const bool has_settings = read_file(root / settings_relative, settings_bytes);
    const std::string settings(settings_bytes.begin(), settings_bytes.end());
    std::vector<u8> stream;
    if (!compile_texture_source(relative, type, bytes, settings_relative, has_settings ? &settings : nullptr, stream))
        return false;
    if (second_texture(relative, name, out))
        return false;
    // Taken before the initializer below moves the bytes away, after which the vector no longer
    // tells the size.
    const u64 size = bytes.size();
    // The key says "texture", not the extension of the file, so a package lists "crate.png" as
    // "crate.texture".
    out.resources[{"texture", name}] = {"texture", name, std::move(bytes), root / relative, size, false,
                                        std::move(stream)};
    return true;
}

} // namespace source_files_detail

// Binary mode keeps line ends and other bytes as they are on disk. When the file cannot be opened,
// out is left untouched.
bool read_file(const fs::path &path, std::vector<u8> &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Bytes come from memory for a compiled resource and from the file for one left on disk. The file
// must still have the length recorded by the scan: one that grew or shrank since answers false,
// and out has been overwritten by then.
bool resource_bytes(const SourceResource &resource, std::vector<u8> &out)
{
    if (!resource.on_disk) {
        out = resource.bytes;
        return true;
    }
    return read_file(resource.file, out) && out.size() == resource.size;
}

u64 id_of(const std::string &text)
{
    return IdString64(text.c_str()).id;
}

// The types with a fixed id in the engine's headers are matched first; any other id is the hash of
// the extension. The comparison is case-sensitive and expects the lower case that
// split_source_name produces.
u64 type_id_of(const std::string &type)
{
    if (type == "sonella_master")
        return SoundMasterResource::RESOURCE_TYPE;
    if (type == "sonella_bank")
        return SoundBankResource::RESOURCE_TYPE;
    // The renderable type has no name of its own: its sources are known by their extension.
    if (type == RENDERABLE_TYPE_SOURCE)
        return RENDERABLE_TYPE_RESOURCE_TYPE;
    return id_of(type);
}

// Splits at the last dot, so "units/crate.v2.PNG" gives the type "png" and the name
// "units/crate.v2". Only the type is lowered; the name keeps its case. A dot that belongs to a
// directory ("a.b/file"), a leading dot of the whole path and a trailing dot are refused, with the
// outputs untouched. Only '/' separates directories here, which is why scan_source passes generic
// paths.
bool split_source_name(const std::string &path, std::string &out_type, std::string &out_name)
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

bool parse_listing(const std::string &relative, const std::string &text,
                   std::vector<std::pair<std::string, std::string>> &out, std::vector<u32> *out_lines)
{
    bool ok = true;
    size_t start = 0;
    // The bound includes text.size() so that a last line without a line end is still read; the
    // start is then set one past the size to stop. With "a.unit\nb.lua" (12 characters) the starts
    // are 0, 7 and 13. Blank and comment lines advance the number too, so messages match the file.
    for (u32 line_number = 1; start <= text.size(); ++line_number) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() + 1 : end + 1;
        // A line of blanks only is emptied here, as erase up to npos takes everything. The next
        // erase then starts at npos + 1, which is 0, and has nothing to remove. Trimming '\r' lets
        // listings with Windows line ends through.
        line.erase(0, line.find_first_not_of(" \t\r"));
        line.erase(line.find_last_not_of(" \t\r") + 1);
        if (line.empty() || line[0] == '#')
            continue;
        std::string type, name;
        if (!split_source_name(line, type, name)) {
            std::fprintf(stderr, "data_tool: %s:%u: \"%s\" is not <name>.<type>\n", relative.c_str(), line_number,
                         line.c_str());
            ok = false;
            continue;
        }
        // out and out_lines grow together, so entry i of one belongs to entry i of the other,
        // provided both came in with equal lengths. A bad line adds to neither.
        out.push_back({type, name});
        if (out_lines)
            out_lines->push_back(line_number);
    }
    return ok;
}

// Compiles a source by its type alone, with no access to the tree. scan_source falls back on it
// for the kinds that have no branch of their own there.
bool compile_source(const std::string &relative, const std::string &type, std::vector<u8> &in_out_bytes)
{
    if (type == "lua") {
        if (!check_lua_syntax(relative, reinterpret_cast<const char *>(in_out_bytes.data()), in_out_bytes.size()))
            return false;
        // The header below holds the size in 32 bits, so a longer script would be stored with a
        // cut-off size.
        if (in_out_bytes.size() > UINT32_MAX) {
            std::fprintf(stderr, "data_tool: %s: a script cannot hold 4 GB or more\n", relative.c_str());
            return false;
        }
        u32 size = u32(in_out_bytes.size());
        // Eight bytes go before the script: its size without this header, lowest byte first, then
        // four zeros. A script of 300 bytes begins 44, 1, 0, 0, 0, 0, 0, 0, as 300 = 1 * 256 + 44.
        u8 header[8] = {u8(size), u8(size >> 8), u8(size >> 16), u8(size >> 24), 0, 0, 0, 0};
        in_out_bytes.insert(in_out_bytes.begin(), header, header + 8);
        return true;
    }
    if (type == "render_config" || type == "render_config_extension")
        return source_files_detail::compile_config_text(relative, in_out_bytes);
    if (type == "strings")
        return source_files_detail::compile_strings(relative, in_out_bytes);
    if (type == "unit")
        return compile_unit_source(relative, in_out_bytes);
    if (type == "flow")
        return compile_flow_source(relative, in_out_bytes);
    if (type == "sonella_master")
        return compile_sound_master_source(relative, in_out_bytes);
    if (type == "material")
        return compile_material_source(relative, in_out_bytes);
    if (type == "physics_properties")
        return compile_physics_properties_source(relative, in_out_bytes);
    if (type == "ies")
        return compile_ies_source(relative, in_out_bytes);
    if (type == "baked_lighting")
        return compile_baked_lighting_source(relative, in_out_bytes);
    // Without the tree a scene's OBJ files cannot be had: only scenes without meshes compile here.
    if (type == "scene")
        return compile_scene_source(relative, in_out_bytes, {});
    if (type == "shading_environment")
        return compile_shading_environment_source(relative, in_out_bytes);
    if (type == "shading_environment_mapping")
        return compile_shading_environment_mapping_source(relative, in_out_bytes);
    if (type == RENDERABLE_TYPE_SOURCE)
        return compile_renderable_type_source(relative, in_out_bytes);
    // A clip alone moves no bones: it is compiled against its unit's in scan_source.
    if (type == "animation") {
        const FindBones no_unit = [](const std::string &) -> const std::vector<UnitBone> * { return nullptr; };
        return compile_animation_source(relative, no_unit, in_out_bytes);
    }
    // A type without a compiler keeps its bytes unchanged and counts as success. Unknown types end
    // here as well, so scan_source filters them out before it calls.
    return true;
}

// A false result does not mean an empty tree: out keeps whatever compiled, and only a root that is
// not a directory stops the scan at once.
bool scan_source(const fs::path &root, bool settings, SourceTree &out, bool leave_on_disk, HlslCompiler *hlsl)
{
    std::error_code error;
    if (!fs::is_directory(root, error)) {
        std::fprintf(stderr, "data_tool: source \"%s\" is not a directory\n", root.c_str());
        return false;
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root, error))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    // The order in which a directory is listed is up to the file system. Sorting makes the
    // messages, the package order and the choice between two sources of one texture the same on
    // each run.
    std::sort(files.begin(), files.end());
    bool ok = true;
    // Levels name units of the tree and clips move their bones: they are compiled once every unit is.
    std::vector<std::pair<std::string, SourceResource>> levels, clips, groups, simple_units;
    // Only units that list bones get an entry. The map is complete before the first clip is
    // compiled, so the pointers find_bones hands out stay valid.
    std::map<std::string, std::vector<UnitBone>> unit_bones;
    const ReadSourceFile read_source_file = [&root](const std::string &path, std::string &out_text) {
        // Only files of the tree itself.
        const fs::path relative_path(path);
        // The test looks for ".." anywhere in the text, not just as a directory step, so a file
        // named "a..b.obj" is refused too.
        if (relative_path.is_absolute() || path.find("..") != std::string::npos)
            return false;
        std::vector<u8> bytes;
        if (!read_file(root / relative_path, bytes))
            return false;
        out_text.assign(bytes.begin(), bytes.end());
        return true;
    };
    std::vector<std::string> settings_files, texture_sources;
    for (const fs::path &file : files) {
        std::string relative = fs::relative(file, root).generic_string();
        std::string type, name;
        if (!split_source_name(relative, type, name)) {
            std::fprintf(stderr, "data_tool: \"%s\" has no type extension\n", relative.c_str());
            ok = false;
            continue;
        }
        // Without the settings flag an ".ini" file goes on through the checks below like any other
        // type.
        if (settings && type == "ini") {
            out.copied.push_back(relative);
            continue;
        }
        // Wavefront OBJ files are read by the levels that name them for their navigation meshes, Ogg files are what
        // sound banks are made of and HLSL files are compiled by the shader stages that name them: none is a resource
        // of its own.
        if (type == "obj" || type == "ogg" || type == "hlsl" || type == "hlsli")
            continue;
        // Sidecars are read by the texture source of their name.
        if (type == TEXTURE_SETTINGS_TYPE) {
            settings_files.push_back(name);
            continue;
        }
        if (is_texture_source_type(type)) {
            // Noted before compiling, so that a texture which fails does not also draw the warning
            // about a sidecar without a texture.
            texture_sources.push_back(name);
            // The call stands to the left of "&& ok": the other way round, an earlier failure
            // would skip the compile and hide this file's own faults.
            ok = source_files_detail::compile_texture_file(root, relative, type, name, out) && ok;
            continue;
        }
        if (type == "texture" && source_files_detail::second_texture(relative, name, out)) {
            ok = false;
            continue;
        }
        if (!is_known_source_type(type)) {
            std::fprintf(stderr, "data_tool: warning: \"%s\" skipped: the engine loads no resources of type \"%s\"\n",
                         relative.c_str(), type.c_str());
            continue;
        }
        // Only the tool's compiled kinds need their bytes now; the rest go from file to output in pieces.
        if (leave_on_disk && type != "package" && type != "lua" && type != "render_config" &&
            type != "render_config_extension" && type != "strings" && type != "mod" && type != "unit" &&
            type != "level" && type != "animation" && type != "shader_library" && type != "shader_library_group" &&
            type != "flow" && type != "sonella_master" && type != "sonella_bank" && type != "material" &&
            type != "shader" && type != "physics_properties" && type != "ies" && type != "baked_lighting" &&
            type != "scene" && type != "shading_environment" && type != "shading_environment_mapping" &&
            type != RENDERABLE_TYPE_SOURCE) {
            // Only the size is read and the entry is marked as on disk, for resource_bytes to load
            // later. A type that gains a compiler must also join the list in the condition above,
            // or with leave_on_disk its source text would go out uncompiled.
            const u64 size = fs::file_size(file, error);
            if (error) {
                std::fprintf(stderr, "data_tool: cannot read \"%s\": %s\n", relative.c_str(), error.message().c_str());
                ok = false;
                continue;
            }
            SourceResource &resource = out.resources[{type, name}];
            resource = {type, name, {}, file, size, true, {}};
            continue;
        }
        std::vector<u8> bytes;
        if (!read_file(file, bytes)) {
            std::fprintf(stderr, "data_tool: cannot read \"%s\"\n", relative.c_str());
            ok = false;
            continue;
        }
        if (type == "package") {
            // A package is a listing, not an entry in out.resources. It is kept even when some of
            // its lines are bad, with the good ones in it; the cleared flag reports the rest.
            SourcePackage package{name, {}, {}, relative};
            ok = parse_listing(relative, std::string(bytes.begin(), bytes.end()), package.resources, &package.lines) &&
                 ok;
            out.packages.push_back(package);
            continue;
        }
        // These still hold source text and a size of 0. They wait because sorting goes by path,
        // not by need: "a/x.level" comes before the "b/y.unit" it may name.
        if (type == "level" || type == "animation" || type == "shader_library_group") {
            (type == "level" ? levels : type == "animation" ? clips : groups)
                .push_back({relative, {type, name, std::move(bytes), file, 0, false, {}}});
            continue;
        }
        if (type == "shader_library") {
            if (!compile_shader_library_source(relative, root, bytes, &out.names, hlsl)) {
                ok = false;
                continue;
            }
        } else if (type == "sonella_master" || type == "sonella_bank") {
            SoundSourceSummary summary;
            std::vector<u8> stream;
            if (type == "sonella_master" ? !compile_sound_master_source(relative, bytes, &summary)
                                         : !compile_sound_bank_source(relative, root, bytes, &summary, &stream)) {
                ok = false;
                continue;
            }
            out.names.insert(out.names.end(), summary.names.begin(), summary.names.end());
            // A bank with streamed sounds is stored here, as the common store at the end of the
            // loop gives an empty stream. Masters and banks without a stream go on to that one.
            if (!stream.empty()) {
                const u64 size = bytes.size();
                out.resources[{type, name}] = {type, name, std::move(bytes), file, size, false, std::move(stream)};
                continue;
            }
        } else if (type == "shader") {
            if (!compile_shader_source(relative, root, bytes, &out.names, hlsl)) {
                ok = false;
                continue;
            }
        } else if (type == "unit") {
            std::vector<UnitBone> bones;
            std::string simple;
            // Compiling replaces the text in bytes, but a unit with a simple animation is compiled
            // a second time from its source, so a copy is kept.
            std::vector<u8> text = bytes;
            if (!compile_unit_source(relative, bytes, &bones, read_source_file, &simple)) {
                ok = false;
                continue;
            }
            if (!bones.empty())
                unit_bones[name] = std::move(bones);
            // The result of this first pass is still stored below. The second pass replaces it
            // once the clips are there; if that fails, the first result stays and the scan answers
            // false.
            if (!simple.empty())
                simple_units.push_back({relative, {type, name, std::move(text), file, 0, false, {}}});
        } else if (type == "scene") {
            if (!compile_scene_source(relative, bytes, read_source_file)) {
                ok = false;
                continue;
            }
        } else if (!compile_source(relative, type, bytes)) {
            ok = false;
            continue;
        }
        const u64 size = bytes.size();
        out.resources[{type, name}] = {type, name, std::move(bytes), file, size, false, {}};
    }
    // Checked after the walk, when the names of all texture sources are known, so it does not
    // matter which of the two files sorts first. An orphaned sidecar is only a warning.
    for (const std::string &name : settings_files)
        if (std::find(texture_sources.begin(), texture_sources.end(), name) == texture_sources.end())
            std::fprintf(stderr, "data_tool: warning: \"%s.%s\" skipped: no \"%s.png\" or \"%s.dds\" texture source\n",
                         name.c_str(), TEXTURE_SETTINGS_TYPE, name.c_str(), name.c_str());
    // Gives a pointer into the tree, not a copy. It is null for a unit that does not exist and
    // also for one that failed to compile.
    const FindUnit find_unit = [&out](const std::string &name) -> const std::vector<u8> * {
        auto found = out.resources.find({"unit", name});
        return found == out.resources.end() ? nullptr : &found->second.bytes;
    };
    for (const auto &[name, bones] : unit_bones) {
        // A ".bones" file of the same name has already taken the key in the walk. It stays in
        // place and the conflict is an error, rather than one silently replacing the other.
        if (out.resources.count({"bones", name})) {
            std::fprintf(stderr, "data_tool: \"%s.bones\" is made from the bones \"%s.unit\" lists; remove one\n",
                         name.c_str(), name.c_str());
            ok = false;
            continue;
        }
        std::vector<u8> bytes = write_bones_resource(bones);
        const u64 size = bytes.size();
        // There is no ".bones" file behind this resource, so it names the ".unit" file it was
        // derived from as its source.
        out.resources[{"bones", name}] = {"bones", name, std::move(bytes), root / (name + ".unit"), size, false, {}};
    }
    // Null stands for a unit that is absent, failed to compile or lists no bones; the clip
    // compiler is not told which.
    const FindBones find_bones = [&unit_bones](const std::string &name) -> const std::vector<UnitBone> * {
        auto found = unit_bones.find(name);
        return found == unit_bones.end() ? nullptr : &found->second;
    };
    for (auto &[relative, clip] : clips) {
        if (!compile_animation_source(relative, find_bones, clip.bytes)) {
            ok = false;
            continue;
        }
        clip.size = clip.bytes.size();
        // The key takes copies of type and name before the assignment moves the clip out of the
        // list, so both are still intact when the entry is looked up.
        out.resources[{clip.type, clip.name}] = std::move(clip);
    }
    // Units that carry a clip as their simple animation, once their clips are compiled against their bones.
    const FindClip find_clip = [&out](const std::string &name) -> const std::vector<u8> * {
        auto found = out.resources.find({"animation", name});
        return found == out.resources.end() ? nullptr : &found->second.bytes;
    };
    for (auto &[relative, unit] : simple_units) {
        // The bones and the simple clip's name were gathered in the first pass, hence the two
        // nulls; new is the clip lookup. This has to come after the clips, as find_clip sees only
        // those already stored.
        if (!compile_unit_source(relative, unit.bytes, nullptr, read_source_file, nullptr, &find_clip)) {
            ok = false;
            continue;
        }
        unit.size = unit.bytes.size();
        out.resources[{unit.type, unit.name}] = std::move(unit);
    }
    // The libraries were all compiled during the walk, so a name missing here is one that has no
    // source or whose compile failed.
    const HasLibrary has_library = [&out](const std::string &name) {
        return out.resources.count({"shader_library", name}) != 0;
    };
    for (auto &[relative, group] : groups) {
        if (!compile_shader_library_group_source(relative, has_library, group.bytes)) {
            ok = false;
            continue;
        }
        group.size = group.bytes.size();
        out.resources[{group.type, group.name}] = std::move(group);
    }
    // Levels go last so that find_unit gives them the units' final bytes, including those replaced
    // by the second pass.
    for (auto &[relative, level] : levels) {
        if (!compile_level_source(relative, find_unit, level.bytes, read_source_file)) {
            ok = false;
            continue;
        }
        level.size = level.bytes.size();
        out.resources[{level.type, level.name}] = std::move(level);
    }
    return ok;
}

} // namespace ironfern::data_tool
