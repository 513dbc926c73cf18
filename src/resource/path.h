// Building and taking apart paths: UTF-8 texts that the engine writes with '/' and that may arrive with '\\',
// which every function taking a path apart accepts as a separator too. Nothing here touches the disk.
// Functions that build a string take the allocator for it and the caller owns the result; functions answering a
// pointer point into the text they were given. All are pure and may be called from any thread. Nothing fails.
//   path_join("data", "a/b.txt", a)   -> "data/a/b.txt"     path_directory("a\\b.txt", a) -> "a"
//   path_extension("Data/Model.PNG")  -> "png"              path_relative("data", "data/x") -> "x"
#pragma once

#include "foundation/dynamic_string.h"

namespace ironfern {

// directory + "/" + name; the "/" is left out when either is empty or the directory is exactly "/". A separator
// that already ends the directory is not looked at ("data/" and "x" give "data//x").
DynamicString path_join(const char *directory, const char *name, Allocator &allocator);
// Appends path_join(directory, name) of every name to out, in order.
void join_each(const char *directory, const Array<DynamicString> &names, Array<DynamicString> &out);
// path + "." + extension; the dot is always added.
DynamicString path_add_extension(const char *path, const char *extension, Allocator &allocator);
// path_strip_extension(path), then "." + extension unless the extension is empty.
DynamicString path_replace_extension(const char *path, const char *extension, Allocator &allocator);
// out = base + "." + extension.
void path_join_extension(const char *base, const char *extension, DynamicString &out);

// The text before the last separator; empty when there is none ("/x" gives "", "a/" gives "a").
DynamicString path_directory(const char *path, Allocator &allocator);
// The text after the last separator; the whole path when there is none.
DynamicString path_file_name(const char *path, Allocator &allocator);
const char *path_file_name_start(const char *path);
u32 path_file_name_length(const char *path);
// Index of the last separator; 0 when there is none.
u32 path_last_separator(const char *path);

// The extension is the text after the last '.' of the file-name part; a '.' that starts the whole path is not an
// extension dot (".profile" has none).
// The extension, lower-cased; empty when there is none.
DynamicString path_extension(const char *path, Allocator &allocator);
// The character after the extension's dot, or the terminator when there is no extension.
const char *path_extension_start(const char *path);
bool path_has_any_extension(const char *path);
// Whether the extension equals extension ignoring ASCII case; without an extension, whether extension is empty.
bool path_has_extension(const char *path, const char *extension);
// A copy without the extension and its dot.
DynamicString path_strip_extension(const char *path, Allocator &allocator);
void strip_extension(DynamicString &path);
// out_base = the path without its extension; out_extension = the extension, lower-cased. Without an extension
// out_base is the whole path and out_extension is left as it was.
void path_split_extension(const char *path, DynamicString &out_base, DynamicString &out_extension);

// The part of path below prefix, or nullptr when path does not lie under it: an empty prefix gives the path; a
// prefix ending in a separator gives the text after it; otherwise the text after the prefix must start with a
// separator, which is skipped ("data" and "data/x" give "x"; "data" and "database" give nullptr).
const char *path_relative(const char *prefix, const char *path);
// Appends path_relative(prefix, path) of every path that lies under prefix.
void paths_relative(const char *prefix, const Array<DynamicString> &paths, Array<DynamicString> &out);

// Empties out, then fills it with the components of path from first to last. A path that starts with a separator
// begins with the component "/"; "//server" (two separators and a name, nothing after) is one component, so
// "//server/share" gives "//server" and "share". Empty pieces between doubled separators are left out.
void path_components(const char *path, Array<DynamicString> &out);
// Every '/' and '\\' of path becomes '\\', in place.
void path_to_backslashes(char *path);

} // namespace ironfern
