// The data tool's unit and level sources: the first byte picks a ".unit" or a ".level" source (whose units may name
// "units/crate", a unit of the imagined tree), the rest is its config text. Any text must end in a reported error
// or in a resource the engine's own readers take whole, never a crash or a read past the text.
#include "fuzz_target.h"
#include "level_source.h"
#include "source_lines.h"
#include "unit_source.h"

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
    const bool level = data[0] & 1;
    std::vector<u8> bytes(data + 1, data + size);
    // Any path of any text has some line.
    data_tool::SourceLines lines(std::string(bytes.begin(), bytes.end()));
    FUZZ_CHECK("unit_level_source", lines.line_of("units[0].position[2]") >= 1);
    if (!level) {
        if (data_tool::compile_unit_source("fuzz.unit", bytes))
            FUZZ_CHECK("unit_level_source", engine_reads_unit(bytes));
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
