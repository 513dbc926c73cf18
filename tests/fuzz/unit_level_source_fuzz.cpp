// The data tool's unit, level and clip sources: the first byte picks a ".unit", a ".level" or an ".animation" source
// (whose units may name "units/crate", a unit of the imagined tree with the bones "r" and "lid"), the rest is its
// config text; a first byte of 0xff makes the rest the Wavefront OBJ file a fixed level names for its navigation mesh,
// and 0xfe the OBJ file a fixed unit's mesh is made of. Any text must end in a reported error or in resources the
// engine's own readers and checks take
// whole (a unit's bones resource too), never a crash or a read past the text.
#include "animation_source.h"
#include "fuzz_target.h"
#include "level_source.h"
#include "source_lines.h"
#include "unit_source.h"

#include "animation/animation_resource.h"
#include "animation/bones_resource.h"
#include "foundation/memory.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "world/level_resource.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

bool engine_reads_unit(const std::vector<ironfern::u8> &bytes)
{
    using namespace ironfern;
    Allocator &allocator = *default_allocator();
    SharedRef<InputStream> stream =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
    StreamReader reader(allocator, stream);
    UnitResource *unit = allocator.make_new<UnitResource>(allocator);
    const char *error = nullptr;
    const bool ok = unit->read(reader, error);
    allocator.make_delete(unit);
    return ok;
}

bool engine_takes_level(const std::vector<ironfern::u8> &bytes)
{
    using namespace ironfern;
    Allocator &allocator = *default_allocator();
    MemoryBlock copy = allocator.allocate(bytes.size(), 16);
    std::memcpy(copy.pointer, bytes.data(), bytes.size());
    const bool ok = LevelResource::validate(static_cast<const u8 *>(copy.pointer), bytes.size(), allocator) == nullptr;
    allocator.deallocate(copy.pointer);
    return ok;
}

} // namespace

IRONFERN_FUZZ_TARGET(unit_level_source)
{
    using namespace ironfern;
    if (size == 0)
        return;
    const u8 kind = data[0] % 3;
    std::vector<u8> bytes(data + 1, data + size);
    // Any path of any text has some line.
    data_tool::SourceLines lines(std::string(bytes.begin(), bytes.end()));
    FUZZ_CHECK("unit_level_source", lines.line_of("units[0].position[2]") >= 1);
    if (data[0] == 0xff) {
        const std::string level = "navigation = { obj = \"mesh.obj\" }";
        std::vector<u8> source(level.begin(), level.end());
        const data_tool::FindUnit no_units = [](const std::string &) -> const std::vector<u8> * { return nullptr; };
        const data_tool::ReadSourceFile obj = [&bytes](const std::string &path, std::string &out) {
            out.assign(bytes.begin(), bytes.end());
            return path == "mesh.obj";
        };
        if (data_tool::compile_level_source("fuzz.level", no_units, source, obj))
            FUZZ_CHECK("unit_level_source", engine_takes_level(source));
        return;
    }
    if (data[0] == 0xfe) {
        const std::string unit = "nodes = [{ name = \"r\" }]\n"
                                 "meshes = [{ name = \"m\", obj = \"mesh.obj\", materials = [\"a\", \"b\"] }]";
        std::vector<u8> source(unit.begin(), unit.end());
        const data_tool::ReadSourceFile obj = [&bytes](const std::string &path, std::string &out) {
            out.assign(bytes.begin(), bytes.end());
            return path == "mesh.obj";
        };
        if (data_tool::compile_unit_source("fuzz.unit", source, nullptr, obj))
            FUZZ_CHECK("unit_level_source", engine_reads_unit(source));
        return;
    }
    if (kind == 0) {
        std::vector<data_tool::UnitBone> bones;
        if (data_tool::compile_unit_source("fuzz.unit", bytes, &bones)) {
            FUZZ_CHECK("unit_level_source", engine_reads_unit(bytes));
            const std::vector<u8> resource = data_tool::write_bones_resource(bones);
            FUZZ_CHECK("unit_level_source",
                       bones.empty() || check_bones_resource(resource.data(), resource.size(), "fuzz"));
        }
        return;
    }
    if (kind == 2) {
        const std::string text =
            "nodes = [{ name = \"r\" }, { name = \"lid\", parent = \"r\" }]\nbones = [\"r\", \"lid\"]";
        std::vector<u8> crate(text.begin(), text.end());
        std::vector<data_tool::UnitBone> bones;
        FUZZ_CHECK("unit_level_source", data_tool::compile_unit_source("units/crate.unit", crate, &bones));
        const data_tool::FindBones find_bones = [&bones](const std::string &name) {
            return name == "units/crate" ? &bones : nullptr;
        };
        if (data_tool::compile_animation_source("fuzz.animation", find_bones, bytes))
            FUZZ_CHECK("unit_level_source", check_animation_resource(bytes.data(), bytes.size(), "fuzz"));
        return;
    }
    std::vector<u8> crate = {'n', 'o', 'd', 'e', 's', '=', '[', '{', 'n', 'a', 'm', 'e', '=', '"', 'r', '"', '}', ']'};
    FUZZ_CHECK("unit_level_source", data_tool::compile_unit_source("crate.unit", crate));
    const data_tool::FindUnit find_unit = [&crate](const std::string &name) -> const std::vector<u8> * {
        return name == "units/crate" ? &crate : nullptr;
    };
    if (data_tool::compile_level_source("fuzz.level", find_unit, bytes))
        FUZZ_CHECK("unit_level_source", engine_takes_level(bytes));
}
