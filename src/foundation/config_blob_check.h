// The one check a compiled config blob from outside (game data, bundles, mods) gets before ConstConfigValue reads
// it: every record and text inside the blob's bytes, texts terminated, types known, nesting no deeper than
// CONFIG_MAX_DEPTH, and no more values than a blob of that size can hold (shared or looping records cannot make a
// reader walk more than the bytes allow). Pure function of the bytes: any thread, nothing allocated or logged.
// A blob that passes can be read with ConstConfigValue without leaving its bytes.
#pragma once

#include "foundation/types.h"

namespace ironfern {

// Null when sound; else a short reason (static text) for the caller's message.
const char *check_config_blob(const void *blob, u64 size);

} // namespace ironfern
