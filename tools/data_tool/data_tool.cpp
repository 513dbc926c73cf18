// data_tool: turns a game's source tree into the data the engine reads, and inspects that data.
//   data_tool build --database <source> <output> [<mod source>...]
//                                                  a development database: exploded_database.db and data/, with the
//                                                  resources of the game's mods, which a game run from loose data
//                                                  reads from its own database (their bundles still go to "mods")
//   data_tool build --bundles [--no-names] <source> <output>
//                                                  one bundle per package, named by the package's id
// Both game layouts get the names the build hashed beside them (id_names.h), but for bundles built --no-names, and
// the shaders compiled from HLSL in "shader_cache" (hlsl_stage.h), which the next build into them reuses.
//   data_tool build --mod <source> <output file>   one mod bundle (see mod_command.cpp), for a game's "mods"
//   data_tool inspect [--source <source>] <output> lists packages and resources (type, name, size) and reads every
//                                                  one back through the engine's readers (a unit resource: its
//                                                  sections, a level: its tables, a shader library: its
//                                                  templates, passes and shaders, a flow: its nodes and externals,
//                                                  or why the engine refuses it);
//                                                  the names written beside the data, or --source, name the ids.
//                                                  <output> is a folder of data, or one mod bundle
//   data_tool load <output> <package>              loads a package through the engine's ResourcePackage, with
//                                                  its progress (see load_command.cpp)
// Source trees are read as source_files.h says: ".ini" files are copied as they are (settings and their includes),
// each "<path>.package" listing becomes a "package" resource, and every other file is a compiled resource. The tool
// writes no format the engine does not read: resource formats are added there as the engine learns them.
// Exit codes: 0 done, 1 bad input or data that does not read back, 2 a misuse of the command line (command_line.h).
#include "build_progress.h"
#include "command_line.h"
#include "flow/flow_resource.h"
#include "flow_report.h"
#include "foundation/memory.h"
#include "hlsl_stage.h"
#include "id_names.h"
#include "known_resource_types.h"
#include "level_report.h"
#include "load_command.h"
#include "mod_command.h"
#include "reference_check.h"
#include "texture_report.h"
#include "render/unit_resource.h"
#include "resource/bundle_name.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/exploded_database.h"
#include "render/shader_library.h"
#include "render/shader_library_group.h"
#include "settings_check.h"
#include "shader_library_report.h"
#include "sound/sound_bank_resource.h"
#include "sound/sound_master_resource.h"
#include "source_files.h"
#include "streamed_output.h"
#include "unit_report.h"
#include "world/level_resource.h"
#include "writers/bundle_writer.h"
#include "writers/exploded_database_writer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ironfern {
namespace data_tool {

namespace fs = std::filesystem;

constexpr const char *SHADER_CACHE_FOLDER = "shader_cache";

// The {type, name} ids a package lists, in order, and whether every listed resource is in the tree; the resources
// themselves go to out_records when asked for.
bool package_records(const SourceTree &tree, const SourcePackage &package, test::BundleWriter &out_listing,
                     std::vector<BundleRecord> *out_records)
{
    bool ok = true;
    for (const auto &[type, name] : package.resources) {
        auto found = tree.resources.find({type, name});
        if (found == tree.resources.end()) {
            std::fprintf(stderr, "data_tool: package \"%s\" lists \"%s.%s\", which is not in the source\n",
                         package.name.c_str(), name.c_str(), type.c_str());
            ok = false;
            continue;
        }
        // The listing holds ids only: no bytes are needed for it.
        out_listing.missing(type_id_of(type), id_of(name));
        if (out_records)
            out_records->push_back({type_id_of(type), id_of(name), &found->second});
    }
    return ok;
}

// Writes a whole output file, or says which one failed and why (a full disk among others): a build that stops
// here must not look done.
bool write_output(const fs::path &path, const std::vector<u8> &bytes)
{
    std::string error = test::write_file_in_place(path.string(), bytes);
    if (error.empty())
        return true;
    std::fprintf(stderr, "data_tool: cannot write %s\n", error.c_str());
    return false;
}

bool copy_settings(const fs::path &source, const fs::path &output, const SourceTree &tree)
{
    for (const std::string &relative : tree.copied) {
        std::vector<u8> bytes;
        if (!read_file(source / relative, bytes)) {
            std::fprintf(stderr, "data_tool: cannot copy \"%s\"\n", relative.c_str());
            return false;
        }
        if (!write_output(output / relative, bytes))
            return false;
    }
    return true;
}

// A mod's own resources join the game's, without its description and packages (those stay in its bundle); a mod
// cannot replace one of the game's resources here, as the game would read the replacement too.
bool add_mod_resources(const fs::path &mod_source, SourceTree &out_tree)
{
    SourceTree mod;
    if (!scan_source(mod_source, false, mod, true))
        return false;
    bool ok = true;
    for (const auto &[key, resource] : mod.resources) {
        if (resource.type == "mod")
            continue;
        if (!out_tree.resources.insert({key, resource}).second) {
            std::fprintf(stderr, "data_tool: mod \"%s\" has \"%s.%s\", which the game has too\n", mod_source.c_str(),
                         resource.name.c_str(), resource.type.c_str());
            ok = false;
        }
    }
    return ok;
}

// What a build must refuse before it reads anything: an output that is (or lies inside) the source, which the next
// build would read back as source, and a game without the settings file the engine boots from.
int check_build_folders(const char *command, const fs::path &source, const fs::path &output, bool game)
{
    std::error_code error;
    if (!fs::is_directory(source, error)) {
        std::fprintf(stderr, "data_tool: the source \"%s\" is not a folder\n", source.c_str());
        return 1;
    }
    const fs::path source_path = fs::weakly_canonical(fs::absolute(source), error);
    const fs::path output_path = fs::weakly_canonical(fs::absolute(output), error);
    auto inside = std::mismatch(source_path.begin(), source_path.end(), output_path.begin(), output_path.end());
    if (inside.first == source_path.end() || (inside.first->empty() && std::next(inside.first) == source_path.end()))
        return report_misuse(command, "the output \"" + output.string() + "\" is inside the source \"" +
                                          source.string() + "\"; the next build would read it as source");
    if (game && !fs::is_regular_file(source / "settings.ini", error)) {
        std::fprintf(stderr,
                     "data_tool: the source \"%s\" has no settings.ini; the engine boots from it (it names the boot "
                     "package and script)\n",
                     source.c_str());
        return 1;
    }
    return 0;
}

std::set<std::pair<std::string, std::string>> resource_keys(const SourceTree &tree)
{
    std::set<std::pair<std::string, std::string>> keys;
    for (const auto &[key, resource] : tree.resources)
        keys.insert(key);
    return keys;
}

u64 tree_bytes(const SourceTree &tree)
{
    u64 bytes = 0;
    for (const auto &[key, resource] : tree.resources)
        bytes += resource.size;
    return bytes;
}

// The shaders a build compiled and took from the cache, and the seconds they took.
void print_shader_summary(const HlslCompiler &hlsl)
{
    if (hlsl.compiled() + hlsl.from_cache() != 0)
        std::printf("shaders: %u compiled, %u from the cache, %.3f s\n", hlsl.compiled(), hlsl.from_cache(),
                    hlsl.seconds());
}

int build(bool bundles, const fs::path &source, const fs::path &output, const std::vector<std::string> &mods,
          bool names)
{
    if (int refused = check_build_folders(bundles ? "build --bundles" : "build --database", source, output, true))
        return refused;
    SourceTree tree;
    // Compiled shaders are kept beside the data, so that the next build into it compiles only what changed.
    HlslCompiler hlsl(source, output / SHADER_CACHE_FOLDER);
    bool scanned = scan_source(source, true, tree, true, &hlsl);
    const std::set<std::pair<std::string, std::string>> game_resources = resource_keys(tree);
    for (const std::string &mod : mods)
        scanned = add_mod_resources(mod, tree) && scanned;
    // The mods' own resources come in through the mods' packages, not the game's.
    std::set<std::pair<std::string, std::string>> from_mods;
    for (const auto &key : resource_keys(tree))
        if (!game_resources.count(key))
            from_mods.insert(key);
    if (!scanned)
        return 1;
    // Mistakes the engine would only meet at run time, every one reported, before a byte is written: a build that
    // fails leaves no data that looks complete.
    std::string boot_package;
    bool checked = check_settings(source, tree, boot_package);
    checked = check_package_listings(tree) && checked;
    checked = check_named_resources(tree, boot_package, from_mods) && checked;
    if (!checked)
        return 1;
    std::error_code error;
    fs::create_directories(output, error);
    if (error) {
        std::fprintf(stderr, "data_tool: cannot write \"%s\": %s\n", output.c_str(), error.message().c_str());
        return 1;
    }
    if (!copy_settings(source, output, tree))
        return 1;
    bool ok = true;
    if (bundles) {
        u64 files = 0, bytes = 0;
        for (const SourcePackage &package : tree.packages)
            for (const auto &key : package.resources)
                if (auto found = tree.resources.find(key); found != tree.resources.end()) {
                    ++files;
                    bytes += found->second.size;
                }
        BuildProgress progress(files, bytes);
        for (const SourcePackage &package : tree.packages) {
            test::BundleWriter listing;
            std::vector<BundleRecord> records;
            ok = package_records(tree, package, listing, &records) && ok;
            char name[BUNDLE_NAME_CAPACITY];
            bundle_name(id_of(package.name), name);
            if (!write_bundle(output / name, listing.listing(), records, progress))
                return 1;
            std::printf("bundle %s: package %s, %zu resources\n", name, package.name.c_str(), package.resources.size());
        }
        progress.finish();
    } else {
        BuildProgress progress(tree.resources.size(), tree_bytes(tree));
        test::ExplodedDatabaseWriter writer;
        for (const auto &[key, resource] : tree.resources) {
            u64 hash = 0, stream_hash = 0;
            if (!write_database_resource(output, resource, hash, stream_hash, progress))
                return 1;
            writer.entry(type_id_of(resource.type), id_of(resource.name), hash, stream_hash);
            progress.file_done();
        }
        for (const SourcePackage &package : tree.packages) {
            test::BundleWriter listing;
            ok = package_records(tree, package, listing, nullptr) && ok;
            writer.resource(id_of("package"), id_of(package.name), listing.listing());
        }
        std::string error;
        if (!writer.write(output.string(), 0, &error)) {
            std::fprintf(stderr, "data_tool: cannot write %s\n", error.c_str());
            return 1;
        }
        progress.finish();
        std::printf("database %s: %zu resources\n", output.c_str(), writer.entries().size());
    }
    print_shader_summary(hlsl);
    if (!ok)
        return 1;
    if (!names) {
        remove_id_names(output);
        return 0;
    }
    return write_id_names(output, collect_id_names(tree)) ? 0 : 1;
}

// Ids back to names, from a source tree when one is given.
struct Names {
    std::map<u64, std::string> names;
    std::map<u32, std::string> names32; // IdString32: the upper half of the IdString64
    void add(const std::string &text)
    {
        names[id_of(text)] = text;
        names32[u32(id_of(text) >> 32)] = text;
        // The sound types are known by their own ids.
        names[type_id_of(text)] = text;
    }
    std::string of32(u32 id) const
    {
        auto found = names32.find(id);
        if (found != names32.end())
            return found->second;
        char text[16];
        std::snprintf(text, sizeof(text), "#ID[%08x]", id);
        return text;
    }
    std::string of(u64 id) const
    {
        auto found = names.find(id);
        if (found != names.end())
            return found->second;
        char text[32];
        std::snprintf(text, sizeof(text), "#ID[%016llx]", (unsigned long long)id);
        return text;
    }
};

// Reads the reader to its end in pieces, keeping the bytes in out_bytes when given, and answers how many arrived. A
// record's size is only what the data claims: reading in pieces keeps a claim of gigabytes from sizing anything.
u64 read_through(StreamReader &reader, bool &out_failed, std::vector<u8> *out_bytes = nullptr)
{
    constexpr u32 PIECE = 0x100000;
    std::vector<u8> piece(PIECE);
    const u64 size = reader.size();
    u64 arrived = 0;
    while (arrived < size && !reader.failed()) {
        const u32 n = size - arrived < PIECE ? u32(size - arrived) : PIECE;
        reader.read_bytes(piece.data(), n);
        if (reader.failed())
            break;
        if (out_bytes)
            out_bytes->insert(out_bytes->end(), piece.begin(), piece.begin() + n);
        arrived += n;
    }
    out_failed = reader.failed();
    return arrived;
}

bool is_shader_library_type(u64 type)
{
    return type == SHADER_LIBRARY_RESOURCE_TYPE || type == SHADER_LIBRARY_GROUP_RESOURCE_TYPE;
}

bool inspect_shader_resource(u64 type, const std::vector<u8> &bytes, const Names &names)
{
    if (type == SHADER_LIBRARY_RESOURCE_TYPE)
        return inspect_shader_library(bytes, [&names](u32 id) { return names.of32(id); });
    return inspect_shader_library_group(bytes, [&names](u64 id) { return names.of(id); });
}

bool is_sound_type(u64 type)
{
    return type == SoundMasterResource::RESOURCE_TYPE || type == SoundBankResource::RESOURCE_TYPE;
}

// A master's events and a bank's sounds, read through the engine's checks (which log why they refuse); a streamed
// sound shows its range of the bank's stream_bytes bytes of stream data, and one that reaches past them is refused.
bool inspect_sound_resource(u64 type, std::vector<u8> bytes, const Names &names, u64 stream_bytes)
{
    if (type == SoundMasterResource::RESOURCE_TYPE) {
        if (!check_sound_master_resource(bytes.data(), bytes.size(), "inspected", *default_allocator())) {
            std::printf("    refused by the engine\n");
            return false;
        }
        const SoundMasterResource master(bytes.data());
        std::printf("    %u events, %u buses, %u nodes\n", master.event_count(), master.bus_count(),
                    master.node_count());
        for (u32 i = 0; i < master.event_count(); ++i)
            std::printf("    event %s: %u actions\n", names.of32(master.event_name(i)).c_str(),
                        master.event(i).action_count);
        return true;
    }
    const u64 listed = bytes.size() >= 4 ? SoundBankResource(bytes.data()).sound_count() : 0;
    if (!validate_sound_bank_resource(bytes.data(), bytes.size(), "inspected") ||
        SoundBankResource(bytes.data()).sound_count() != listed) {
        std::printf("    refused by the engine\n");
        return false;
    }
    const SoundBankResource bank(bytes.data());
    bool ok = true;
    for (u32 i = 0; i < bank.sound_count(); ++i) {
        const SoundWaveFormat format = bank.format(i);
        const SoundBankEntry &entry = bank.entry(i);
        std::printf("    sound %s: %s, %u channels, %u Hz, %u frames", names.of(entry.sound()).c_str(),
                    format.format_tag == SOUND_FORMAT_PCM      ? "PCM"
                    : format.format_tag == SOUND_FORMAT_VORBIS ? "Vorbis"
                                                               : "other",
                    format.channels, format.sample_rate, bank.header(i).frame_count);
        if (entry.stream_size == 0) {
            std::printf("\n");
            continue;
        }
        const u64 end = u64(entry.stream_offset) + entry.stream_size;
        std::printf(", %u bytes in the record, streamed from bytes %u to %llu of %llu bytes of stream data%s\n",
                    bank.header(i).data_size, entry.stream_offset, (unsigned long long)end,
                    (unsigned long long)stream_bytes, end > stream_bytes ? " MISSING" : "");
        ok = ok && end <= stream_bytes;
    }
    return ok;
}

bool is_bundle_name(const std::string &name)
{
    if (name.size() < 16 || name.find(".stream") != std::string::npos)
        return false;
    for (size_t i = 0; i < 16; ++i)
        if (!std::isxdigit(u8(name[i])) || (name[i] >= 'A' && name[i] <= 'F'))
            return false;
    return name.size() == 16 || name.compare(16, 7, ".patch_") == 0;
}

// The bundles of a game's folder, or (mod) the one bundle of a mod, named by its file.
// The bytes of a bundle record's stream data that its ".stream" companion holds.
u64 bundle_stream_bytes(const fs::path &companion, const BundleResource &found)
{
    std::error_code error;
    const u64 size = fs::file_size(companion, error);
    if (error || found.stream_offset > size)
        return 0;
    return std::min<u64>(found.stream_size, size - found.stream_offset);
}

int inspect_bundles(const fs::path &output, const std::vector<std::string> &bundles, bool mod, const Names &names)
{
    DiskFileSystem file_system(output.c_str());
    bool ok = true;
    Allocator &allocator = *default_allocator();
    const u64 texture_type = id_of("texture");
    for (const std::string &bundle : bundles) {
        std::string stream = bundle + ".stream";
        BundleReader reader(file_system, bundle.c_str(), fs::exists(output / stream) ? stream.c_str() : "");
        const PackageListing *listing = reader.read_index();
        if (!listing) {
            std::printf("bundle %s: cannot be read\n", bundle.c_str());
            ok = false;
            continue;
        }
        if (mod)
            std::printf("mod %s: %u resources, %u overrides\n", bundle.c_str(), listing->resource_count,
                        listing->override_count);
        else
            std::printf("bundle %s: package %s, %u resources, %u overrides\n", bundle.c_str(),
                        names.of(std::strtoull(bundle.substr(0, 16).c_str(), nullptr, 16)).c_str(),
                        listing->resource_count, listing->override_count);
        std::vector<PackageResourceName> listed(listing->resources(), listing->resources() + listing->resource_count);
        BundleResource found(allocator);
        for (const PackageResourceName &resource : listed) {
            reader.find_resource(resource.type, resource.name, found);
            bool failed = found.failed;
            u64 size = 0;
            const bool unit = resource.type == UnitResource::RESOURCE_TYPE;
            const bool level = resource.type == LevelResource::RESOURCE_TYPE;
            const bool shaders = is_shader_library_type(resource.type);
            const bool flow = resource.type == FlowResource::RESOURCE_TYPE;
            const bool sound = is_sound_type(resource.type);
            const bool texture = resource.type == texture_type;
            std::vector<u8> bytes;
            if (!found.missing)
                size = read_through(found.reader, failed,
                                    unit || level || shaders || flow || sound || texture ? &bytes : nullptr);
            std::printf("  %-10s %-40s %10llu bytes%s\n", names.of(resource.type).c_str(),
                        names.of(resource.name).c_str(), (unsigned long long)size,
                        failed          ? " UNREADABLE"
                        : found.missing ? " MISSING"
                                        : "");
            ok = ok && !found.missing && !failed;
            if (unit && !found.missing && !failed)
                ok = inspect_unit_resource(bytes) && ok;
            if (level && !found.missing && !failed)
                ok = inspect_level_resource(bytes, [&names](u64 id) { return names.of(id); }) && ok;
            if (shaders && !found.missing && !failed)
                ok = inspect_shader_resource(resource.type, bytes, names) && ok;
            if (flow && !found.missing && !failed)
                ok = inspect_flow_resource(bytes) && ok;
            const bool streams = found.stream_size != 0 && found.stream_size != 0xffffffffu;
            const u64 stream_bytes = streams && !found.missing ? bundle_stream_bytes(output / stream, found) : 0;
            if (sound && !found.missing && !failed)
                ok = inspect_sound_resource(resource.type, bytes, names, stream_bytes) && ok;
            if (texture && !found.missing && !failed)
                ok = inspect_texture_resource(bytes, stream_bytes) && ok;
        }
        found.reader.reset(SharedRef<InputStream>(), 0, 0);
    }
    return ok ? 0 : 1;
}

int inspect_database(const fs::path &output, const Names &names)
{
    DiskFileSystem file_system(output.c_str());
    Allocator &allocator = *default_allocator();
    ExplodedDatabase database(file_system, allocator);
    if (database.change_number() == ExplodedDatabase::NO_CHANGE_NUMBER)
        return 1;
    std::printf("database %s: change %u, %u resources\n", output.c_str(), database.change_number(),
                database.entry_count());
    bool ok = true;
    u64 package_type = id_of("package");
    for (u32 i = 0; i < database.entry_count(); ++i) {
        DatabaseEntry entry = database.entries()[i];
        SharedRef<InputStream> stream = database.open_entry_data(&database.entries()[i], allocator);
        StreamReader reader(allocator, stream);
        if (!stream)
            reader.mark_failed();
        bool failed = !stream;
        // Only a listing is looked into; other resources are read through to see that they read.
        std::vector<u8> bytes;
        const bool unit = entry.type_id == UnitResource::RESOURCE_TYPE;
        const bool level = entry.type_id == LevelResource::RESOURCE_TYPE;
        const bool shaders = is_shader_library_type(entry.type_id);
        const bool flow = entry.type_id == FlowResource::RESOURCE_TYPE;
        const bool sound = is_sound_type(entry.type_id);
        const bool texture = entry.type_id == id_of("texture");
        const bool kept = entry.type_id == package_type || unit || level || shaders || flow || sound || texture;
        const u64 size = stream ? read_through(reader, failed, kept ? &bytes : nullptr) : 0;
        std::printf("  %-10s %-40s %10llu bytes%s\n", names.of(entry.type_id).c_str(), names.of(entry.name_id).c_str(),
                    (unsigned long long)size, failed ? " UNREADABLE" : "");
        ok = ok && !failed;
        if (unit && !failed)
            ok = inspect_unit_resource(bytes) && ok;
        if (level && !failed)
            ok = inspect_level_resource(bytes, [&names](u64 id) { return names.of(id); }) && ok;
        if (shaders && !failed)
            ok = inspect_shader_resource(entry.type_id, bytes, names) && ok;
        if (flow && !failed)
            ok = inspect_flow_resource(bytes) && ok;
        u64 stream_size = 0;
        if ((sound || texture) && !failed && database.has_stream(&database.entries()[i]))
            if (SharedRef<InputStream> data = database.open_entry_stream(&database.entries()[i], allocator))
                stream_size = data->size();
        if (sound && !failed)
            ok = inspect_sound_resource(entry.type_id, bytes, names, stream_size) && ok;
        if (texture && !failed)
            ok = inspect_texture_resource(bytes, stream_size) && ok;
        if (entry.type_id != package_type || failed)
            continue;
        // A package resource is a listing: its resources must be in the database too.
        if (bytes.size() < PackageListing::HEADER_SIZE) {
            std::printf("    listing too short\n");
            ok = false;
            continue;
        }
        PackageListing header;
        std::memcpy(&header, bytes.data(), PackageListing::HEADER_SIZE);
        if (PackageListing::byte_size(header.resource_count, header.override_count) > bytes.size()) {
            std::printf("    listing counts more than it holds\n");
            ok = false;
            continue;
        }
        for (u32 r = 0; r < header.resource_count; ++r) {
            PackageResourceName listed;
            std::memcpy(&listed, bytes.data() + PackageListing::HEADER_SIZE + 16 * u64(r), 16);
            bool present = database.find(listed.type, listed.name) != nullptr;
            std::printf("    lists %-10s %s%s\n", names.of(listed.type).c_str(), names.of(listed.name).c_str(),
                        present ? "" : " NOT IN THE DATABASE");
            ok = ok && present;
        }
    }
    return ok ? 0 : 1;
}

int inspect(const fs::path &output, const char *source)
{
    Names names;
    // The engine's resource types have their names whatever the data carries (a mod bundle carries none).
    for (const char *const *type = ENGINE_RESOURCE_TYPES; *type; ++type)
        names.add(*type);
    names.add("package");
    // The names the build wrote beside the data (none beside a mod bundle or data built without them).
    read_id_names(fs::is_regular_file(output) ? (output.has_parent_path() ? output.parent_path() : fs::path("."))
                                              : output,
                  [&names](const std::string &name) { names.add(name); });
    if (source) {
        SourceTree tree;
        HlslCompiler hlsl(source, (fs::is_regular_file(output) ? output.parent_path() : output) / SHADER_CACHE_FOLDER,
                          true);
        if (!scan_source(source, true, tree, false, &hlsl))
            return 1;
        for (const auto &[key, resource] : tree.resources) {
            names.add(resource.type);
            names.add(resource.name);
        }
        for (const SourcePackage &package : tree.packages)
            names.add(package.name);
        for (const std::string &name : tree.names)
            names.add(name);
    }
    if (fs::is_regular_file(output))
        return inspect_bundles(output.has_parent_path() ? output.parent_path() : fs::path("."),
                               {output.filename().string()}, true, names);
    if (fs::exists(output / ExplodedDatabase::INDEX_NAME))
        return inspect_database(output, names);
    std::vector<std::string> bundles;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(output, error))
        if (entry.is_regular_file() && is_bundle_name(entry.path().filename().string()))
            bundles.push_back(entry.path().filename().string());
    if (bundles.empty()) {
        std::printf("%s: no bundles and no exploded_database.db\n", output.c_str());
        return 1;
    }
    std::sort(bundles.begin(), bundles.end());
    return inspect_bundles(output, bundles, false, names);
}

int run(int argc, char **argv)
{
    Command command;
    if (!parse_command_line(argc, argv, command))
        return USAGE_EXIT_CODE;
    switch (command.kind) {
    case CommandKind::Help: print_usage(stdout); return 0;
    case CommandKind::BuildDatabase: return build(false, command.source, command.output, command.mods, true);
    case CommandKind::BuildBundles: return build(true, command.source, command.output, {}, command.names);
    case CommandKind::BuildMod: {
        if (int refused = check_build_folders("build --mod", command.source, command.output, false))
            return refused;
        return build_mod(command.source.c_str(), command.output.c_str());
    }
    case CommandKind::Inspect:
        return inspect(command.output, command.source.empty() ? nullptr : command.source.c_str());
    case CommandKind::Load: return load_package(command.output.c_str(), command.package.c_str());
    }
    return USAGE_EXIT_CODE;
}

} // namespace data_tool
} // namespace ironfern

int main(int argc, char **argv)
{
    ironfern::memory_startup();
    int code = ironfern::data_tool::run(argc, argv);
    ironfern::memory_shutdown();
    return code;
}
