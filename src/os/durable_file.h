// The steps that make a replaced file survive a crash or power loss: flushing a file's bytes to the device,
// flushing a directory's entries, a second name for a file (hard link) and a rename that atomically replaces its
// target. Together they let a writer put a new file in place with no moment where neither the old nor the new one
// exists. Every function answers 0 or the errno of the failure; nothing is logged. Any thread may call them.
#pragma once

namespace ironfern {

// Writes the file's data and metadata through to the device (fsync).
int sync_descriptor(int descriptor);
// Writes a directory's entries (created, renamed and removed names) through to the device.
int sync_directory_path(const char *path);
// Gives the file at from the second name to; an existing to is refused (EEXIST).
int link_path(const char *from, const char *to);
// Renames from to to in one step, replacing a file at to: an observer sees either the old to or the new one.
int replace_path(const char *from, const char *to);

} // namespace ironfern
