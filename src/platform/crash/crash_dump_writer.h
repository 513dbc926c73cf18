// Our crash dump: a text file written from inside the crash signal handler, holding the signal, the registers, the
// return addresses found by walking the frame pointers, 2 KiB of raw stack, the executable mappings of the process (to map addresses to
// modules and offsets offline), the build id and a comment. The file is "<directory>/crash_<pid>.dmp"; the
// directory and the comment are set ahead of time (any thread, not concurrently with a crash), because the writer
// may not allocate or format through the C library. write_crash_dump is async-signal-safe and reads memory only
// through process_vm_readv, so a corrupt stack ends the walk instead of faulting again.
// Failure: write_crash_dump answers false when the file cannot be created or written; what was written stays.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct CrashSignal;

inline constexpr u32 CRASH_DUMP_PATH_CAPACITY = 1024;
inline constexpr u32 CRASH_DUMP_COMMENT_CAPACITY = 256;
inline constexpr u32 CRASH_DUMP_MAX_FRAMES = 64;

// Where dumps go; null or empty is the working directory. False (and nothing changes) for a directory too long to
// hold with the file name.
bool set_crash_dump_directory(const char *directory);
// The comment of the next dump, cut to CRASH_DUMP_COMMENT_CAPACITY - 1 bytes; null clears it. Signal-safe.
void set_crash_dump_comment(const char *comment);
// Writes the dump of the fault. Signal-safe.
bool write_crash_dump(const CrashSignal &signal, u32 build_id);
// The path the dump of this process is written to.
const char *crash_dump_path();

} // namespace ironfern
