// The data tool's reading of source trees, shared by the game and the mod builds: a file "<dir/name>.<type>" is the
// resource (type, "dir/name"); "<name>.package" lists one resource per line as "<name>.<type>" (blank lines and
// lines starting with '#' are skipped); a ".lua" file gets the script resource's header (the chunk's byte count and
// four unread bytes) in front of its text, a ".render_config" file, config text, becomes the settings blob the
// render configuration is read from, and a ".strings" file, config text of languages holding key = "text" members,
// becomes the table a Localizer reads, a ".unit", ".level" or ".animation" file, config text, becomes the binary
// resource (unit_source.h, level_source.h, animation_source.h; levels and clips are compiled after every unit, as
// they name units), a ".shader_library" or ".shader_library_group" file, config text, becomes that resource
// (shader_library_source.h; groups are compiled once every library is known), a ".sonella_master" or
// ".sonella_bank" file, config text, becomes that sound resource (sound_source.h; a bank reads the ".wav" and ".ogg"
// files it lists, its streamed sounds making its stream data, and ".ogg" files are not resources of their own), a
// ".png" or ".dds" file becomes the "texture" resource of its name and its stream data, as its optional
// "<name>.texture_settings" sidecar says (texture_source.h), and a unit that lists bones adds its
// "bones" resource of the same name; every other file's bytes are the resource's, unchanged (and may stay on disk, to
// be streamed by the writer). A game's ".ini" files are its settings, copied beside the data as they are. A file
// of a type the engine does not load is skipped with a warning; a ".lua" file that does not compile is an error.
// Plain functions on the tool's only thread; bad input is reported on stderr and answers false, after the rest of
// the tree has been read so that every fault is shown.
#pragma once

#include "foundation/types.h"

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ironfern::data_tool {

class HlslCompiler;

struct SourceResource {
    std::string type, name;
    std::vector<u8> bytes; // compiled; empty when on_disk
    std::filesystem::path file;
    u64 size = 0;         // of the compiled bytes
    bool on_disk = false; // the resource is the file's bytes, read when written
    std::vector<u8> stream; // the stream data the engine reads in pieces (a texture's larger mips, a bank's
                            // streamed sounds); empty: none
};

struct SourcePackage {
    std::string name;
    std::vector<std::pair<std::string, std::string>> resources; // {type, name}, in the listing's order
    std::vector<u32> lines;                                     // the listing's line of each resource
    std::string file;                                           // the listing's path in the source
};

struct SourceTree {
    std::vector<std::string> copied; // relative paths of settings files, copied as they are
    std::map<std::pair<std::string, std::string>, SourceResource> resources;
    std::vector<SourcePackage> packages;
    std::vector<std::string> names; // hashed inside compiled resources (shader libraries), for inspection
};

bool read_file(const std::filesystem::path &path, std::vector<u8> &out);
// The compiled bytes of a resource, read from its file when it stayed on disk.
bool resource_bytes(const SourceResource &resource, std::vector<u8> &out);
u64 id_of(const std::string &text);
// The id the engine registers a resource type under: the IdString64 of its name, but for the two sound types,
// whose ids are their own.
u64 type_id_of(const std::string &type);
// "dir/name.type" -> {type (lower case), "dir/name"}; false without an extension.
bool split_source_name(const std::string &path, std::string &out_type, std::string &out_name);
// The {type, name} lines of a package listing's text; relative names the file in messages.
bool parse_listing(const std::string &relative, const std::string &text,
                   std::vector<std::pair<std::string, std::string>> &out, std::vector<u32> *out_lines = nullptr);
// A source file's bytes -> the resource's bytes, in place, by type.
bool compile_source(const std::string &relative, const std::string &type, std::vector<u8> &in_out_bytes);
// Reads every file below root (in path order). settings: ".ini" files are settings to copy (a game's tree); without,
// they are resources like any other file. leave_on_disk: a resource whose bytes are the file's is not read now.
// HLSL files (".hlsl", ".hlsli") are read by the shader stages that name them, through hlsl (none: a compiler
// without a cache).
bool scan_source(const std::filesystem::path &root, bool settings, SourceTree &out, bool leave_on_disk = false,
                 HlslCompiler *hlsl = nullptr);

} // namespace ironfern::data_tool
