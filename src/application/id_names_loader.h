// Reads the names the data tool wrote beside the game's data (ID_STRING_NAMES_FILE of id_string_names.h) into the
// stored id texts, so that the run's messages name resources, types, nodes and packages. Data built without names
// (bundles for release) has no such file and the ids print as "#ID[...]". Main thread, at start-up, before the
// threads that print are many; see id_string_names.h for the lifetime of what it stores.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class FileSystem;

// A names file larger than this is not the data tool's: it is ignored with a warning. A game's names take a few
// hundred kilobytes; the bound keeps the table of a file of one-letter lines (24 bytes a line) under 100 MiB.
inline constexpr u64 ID_NAMES_FILE_MAX_BYTES = 8ull << 20;

// Answers how many names were stored; 0 when the file is absent, unreadable or too large (the last two warned of).
u32 load_id_string_names(FileSystem &file_system, Allocator &allocator);

} // namespace ironfern
