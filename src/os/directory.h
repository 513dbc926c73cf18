// Directories of the local disk: listing and creation. Names are bytes as the system stores them (UTF-8 by
// convention); the listing comes in the system's order, which callers sort when they promise an order.
// Every function may be called from any thread. Failures answer the errno; nothing is logged.
#pragma once

namespace ironfern {

using DirectoryVisitor = void (*)(const char *name, void *user);

// Calls visit for every entry of the directory except "." and "..": files, directories and links alike.
// 0 on success; the errno when the directory cannot be opened (then visit is never called).
int list_directory(const char *path, DirectoryVisitor visit, void *user);

// Creates one directory (its parent must exist); EEXIST when the path exists already.
int create_directory_path(const char *path);

} // namespace ironfern
