// A kept result of the data tool's HLSL compiles, read back from its cache folder: the input is one entry. An entry
// the reader takes must hold a container that reads back, and write back to the very same bytes; a refused one
// leaves nothing behind.
#include "fuzz_target.h"
#include "hlsl_stage.h"

#include <vector>

IRONFERN_FUZZ_TARGET(hlsl_cache_entry)
{
    using namespace ironfern;
    const std::vector<u8> bytes(data, data + size);
    data_tool::HlslCacheEntry entry;
    if (!data_tool::read_hlsl_cache_entry(bytes, entry))
        return;
    FUZZ_CHECK("hlsl_cache_entry", !entry.container.empty());
    FUZZ_CHECK("hlsl_cache_entry", data_tool::write_hlsl_cache_entry(entry) == bytes);
}
