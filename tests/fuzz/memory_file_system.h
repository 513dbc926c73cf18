// A read-only file system over buffers in memory, for the fuzz targets: names ("dir/file") map to byte blocks that
// the caller keeps alive; open_input serves them through MemoryInputStream, list answers the names one level below
// a directory, and a directory is any prefix of a name. Everything else answers "absent". One thread.
#pragma once

#include "foundation/array.h"
#include "foundation/dynamic_string.h"
#include "resource/file_system.h"
#include "resource/memory_input_stream.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ironfern::fuzz {

// Keeps one flat vector of names with borrowed pointers and sizes, and answers each query by a
// linear walk over it. Exact-name queries go through find; directory tests and listing compare
// against the name plus a slash, so directories exist only through the entries below them. Adding
// comes first, then lookups, which leave the vector unchanged.
class MemoryFileSystem : public FileSystem {
public:
    // Duplicates are not rejected: find returns the earliest entry, so a second add under the same
    // name never replaces the first.
    void add(const char *name, const void *data, u64 size) { m_files.push_back({name, {data, size}}); }

    void list(const char *name, Array<DynamicString> &out) override
    {
        // The slash keeps a sibling out: listing "a" matches "a/x" but not "ab/x".
        const std::string prefix = std::string(name) + "/";
        std::vector<std::string> seen;
        for (const Entry &entry : m_files) {
            if (entry.first.compare(0, prefix.size(), prefix) != 0)
                continue;
            std::string child = entry.first.substr(prefix.size());
            // With no further slash, find gives npos and the whole rest is kept. Listing "a" over
            // "a/b/c" and "a/b/d" yields "b" twice, hence the check against seen.
            child = child.substr(0, child.find('/'));
            bool again = false;
            for (const std::string &s : seen)
                again = again || s == child;
            if (again)
                continue;
            seen.push_back(child);
            // Results are appended; whatever out already held stays.
            out.resize(out.size() + 1);
            out.back().assign(child.c_str());
        }
    }
    bool exists(const char *name) override { return find(name) != nullptr || directory(name); }
    U64OrError last_modified_time(const char *name) override { return {find(name) ? 1u : 0u, nullptr}; }
    BoolOrError is_directory(const char *name) override { return {directory(name), nullptr}; }
    U64OrError size(const char *name) override
    {
        const Entry *entry = find(name);
        // The error string, not the zero, tells an absent name from an empty file.
        return {entry ? entry->second.second : 0, entry ? nullptr : "absent"};
    }
    InputStreamOrError open_input(const char *name, Allocator &allocator, bool) override
    {
        const Entry *entry = find(name);
        if (!entry)
            return {SharedRef<InputStream>(), "absent"};
        return {SharedRef<InputStream>::adopt(
                    allocator.make_new<MemoryInputStream>(entry->second.first, entry->second.second), allocator),
                nullptr};
    }
    DynamicString full_path(const char *name, Allocator &allocator) override { return DynamicString(allocator, name); }
    bool local_path(const char *, DynamicString &) override { return false; }

private:
    using Entry = std::pair<std::string, std::pair<const void *, u64>>;
    // The pointer is into m_files, so a later add may invalidate it.
    const Entry *find(const char *name) const
    {
        for (const Entry &entry : m_files)
            if (entry.first == name)
                return &entry;
        return nullptr;
    }
    bool directory(const char *name) const
    {
        const std::string prefix = std::string(name) + "/";
        for (const Entry &entry : m_files)
            if (entry.first.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }
    std::vector<Entry> m_files;
};

} // namespace ironfern::fuzz
