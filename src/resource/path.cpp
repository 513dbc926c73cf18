/*
 * Takes paths apart and builds them as plain byte strings, without looking at the disk. Two scans
 * carry the work of finding a cut: one gives the index of the last separator, the other that of
 * the extension's dot, both as -1 when there is none. The public functions turn that index into a
 * pointer into the caller's text, a length or a new string. Scanning by byte suits UTF-8, whose
 * multi-byte sequences never contain '/', '\\' or '.'.
 */
#include "resource/path.h"

#include "foundation/string_utils.h"

#include <cctype>
#include <cstring>

namespace ironfern {

namespace path_detail {

inline bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// Index of the last separator, or -1.
i64 last_separator(const char *path)
{
    i64 found = -1;
    for (i64 i = 0; path[i]; ++i)
        if (is_separator(path[i]))
            found = i;
    return found;
}

// Index of the extension's dot, or -1: the last '.' after the last separator, not at index 0 of the path.
i64 extension_dot(const char *path)
{
    // A separator drops any dot seen so far, so "a.b/c" has no extension. Only index 0 of the
    // whole path is exempt: ".profile" gives -1, but "dir/.profile" gives 4, and stripping it
    // leaves "dir/".
    i64 dot = -1;
    for (i64 i = 0; path[i]; ++i) {
        if (is_separator(path[i]))
            dot = -1;
        else if (path[i] == '.' && i > 0)
            dot = i;
    }
    return dot;
}

void assign_range(DynamicString &out, const char *text, u32 n)
{
    if (n == 0) {
        out.assign("");
        return;
    }
    // The length is passed in because text usually runs on past the range; nothing here looks for
    // a terminator.
    out.resize(n);
    std::memmove(out.data(), text, n);
}

DynamicString make_range(const char *text, u32 n, Allocator &allocator)
{
    DynamicString s(allocator);
    assign_range(s, text, n);
    return s;
}

void lower_in_place(DynamicString &s)
{
    // tolower is undefined for negative values, and bytes of 0x80 and above are negative where
    // char is signed, hence the cast.
    for (u32 i = 0; i < s.length(); ++i)
        s[i] = char(std::tolower(static_cast<unsigned char>(s[i])));
}

} // namespace path_detail

DynamicString path_join(const char *directory, const char *name, Allocator &allocator)
{
    u32 ld = u32(std::strlen(directory));
    u32 ln = u32(std::strlen(name));
    // "data" and "x" need 4 + 1 + 1 = 6 bytes; "/" and "x" need 2, since the directory already is
    // the separator.
    bool separator = ld > 0 && ln > 0 && std::strcmp(directory, "/") != 0;
    DynamicString out(allocator);
    u32 total = ld + (separator ? 1 : 0) + ln;
    if (total == 0)
        return out;
    out.resize(total);
    std::memcpy(out.data(), directory, ld);
    if (separator)
        out[ld] = '/';
    std::memcpy(out.data() + ld + (separator ? 1 : 0), name, ln);
    return out;
}

void join_each(const char *directory, const Array<DynamicString> &names, Array<DynamicString> &out)
{
    // names must not be out itself, because out grows while names is being walked.
    for (const DynamicString &name : names) {
        DynamicString joined = path_join(directory, name.c_str(), out.allocator());
        out.resize(out.size() + 1);
        out.back().assign(joined);
    }
}

DynamicString path_add_extension(const char *path, const char *extension, Allocator &allocator)
{
    DynamicString out(allocator, path);
    out.resize(out.length()); // a NUL even when path is empty, so the appends below extend a text
    u32 n = out.length();
    u32 le = u32(std::strlen(extension));
    // For "a" and "txt" the length becomes 1 + 1 + 3 = 5, with the dot at 1 and the extension from
    // 2. An empty extension still leaves the dot: "a.".
    out.resize(n + 1 + le);
    out[n] = '.';
    std::memcpy(out.data() + n + 1, extension, le);
    return out;
}

DynamicString path_replace_extension(const char *path, const char *extension, Allocator &allocator)
{
    DynamicString stripped = path_strip_extension(path, allocator);
    // path_add_extension would leave a trailing dot for an empty extension.
    if (!*extension)
        return stripped;
    return path_add_extension(stripped.c_str(), extension, allocator);
}

void path_join_extension(const char *base, const char *extension, DynamicString &out)
{
    // Built apart from out, so base may be out's own text.
    DynamicString joined = path_add_extension(base, extension, out.allocator());
    out.assign(joined);
}

DynamicString path_directory(const char *path, Allocator &allocator)
{
    i64 s = path_detail::last_separator(path);
    return path_detail::make_range(path, s < 0 ? 0 : u32(s), allocator);
}

DynamicString path_file_name(const char *path, Allocator &allocator)
{
    return DynamicString(allocator, path_file_name_start(path));
}

const char *path_file_name_start(const char *path)
{
    i64 s = path_detail::last_separator(path);
    // With no separator s is -1 and the sum is 0, the whole path; "a/" gives the terminator.
    return path + (s + 1);
}

u32 path_file_name_length(const char *path)
{
    return u32(std::strlen(path_file_name_start(path)));
}

u32 path_last_separator(const char *path)
{
    i64 s = path_detail::last_separator(path);
    // "/x" and "x" both answer 0, so the result alone does not tell whether there is a separator.
    return s < 0 ? 0 : u32(s);
}

DynamicString path_extension(const char *path, Allocator &allocator)
{
    DynamicString out(allocator, path_extension_start(path));
    path_detail::lower_in_place(out);
    return out;
}

const char *path_extension_start(const char *path)
{
    i64 dot = path_detail::extension_dot(path);
    // "a." and "a" both give an empty text here; path_has_any_extension tells them apart.
    return dot < 0 ? path + std::strlen(path) : path + dot + 1;
}

bool path_has_any_extension(const char *path)
{
    return path_detail::extension_dot(path) >= 0;
}

bool path_has_extension(const char *path, const char *extension)
{
    i64 dot = path_detail::extension_dot(path);
    if (dot < 0)
        return !*extension;
    return string_equal_nocase(path + dot + 1, extension);
}

DynamicString path_strip_extension(const char *path, Allocator &allocator)
{
    i64 dot = path_detail::extension_dot(path);
    return path_detail::make_range(path, dot < 0 ? u32(std::strlen(path)) : u32(dot), allocator);
}

void strip_extension(DynamicString &path)
{
    i64 dot = path_detail::extension_dot(path.c_str());
    if (dot >= 0)
        path.resize(u32(dot));
}

void path_split_extension(const char *path, DynamicString &out_base, DynamicString &out_extension)
{
    // path may be one of the outputs' own texts: work from a copy.
    DynamicString copy(out_base.allocator(), path);
    i64 dot = path_detail::extension_dot(copy.c_str());
    if (dot < 0) {
        // out_extension keeps its old text, so a caller reusing it over several paths must clear
        // it first.
        out_base.assign(copy);
        return;
    }
    out_extension.assign(copy.c_str() + dot + 1);
    path_detail::lower_in_place(out_extension);
    path_detail::assign_range(out_base, copy.c_str(), u32(dot));
}

const char *path_relative(const char *prefix, const char *path)
{
    u64 lp = std::strlen(prefix);
    if (lp == 0)
        return path;
    // The comparison is exact: case counts, and '/' does not match '\\'. It stops at path's
    // terminator, so a path shorter than the prefix is a mismatch.
    if (std::strncmp(path, prefix, lp) != 0)
        return nullptr;
    const char *rest = path + lp;
    if (path_detail::is_separator(prefix[lp - 1]))
        return rest;
    if (path_detail::is_separator(*rest))
        return rest + 1;
    // Reached by "data" against "database", and also by a path equal to the prefix.
    return nullptr;
}

void paths_relative(const char *prefix, const Array<DynamicString> &paths, Array<DynamicString> &out)
{
    for (const DynamicString &path : paths) {
        const char *relative = path_relative(prefix, path.c_str());
        // Skipped paths leave no gap, so indices in out need not match those in paths.
        if (!relative)
            continue;
        out.resize(out.size() + 1);
        out.back().assign(relative);
    }
}

void path_components(const char *path, Array<DynamicString> &out)
{
    using path_detail::is_separator;
    // path must not be text held by out, which is emptied before path is read.
    out.clear();
    // Collected last to first, then reversed.
    u32 end = u32(std::strlen(path));
    while (end > 0) {
        // Tested anew on each shortened path: "//server/share" fails on the separator at 8, gives
        // "share" and cuts end to 8; the remaining "//server" then passes and is kept whole, with
        // its separators as written.
        bool network_root = end > 2 && is_separator(path[0]) && is_separator(path[1]);
        for (u32 i = 2; network_root && i < end; ++i)
            network_root = !is_separator(path[i]);
        if (network_root) {
            out.resize(out.size() + 1);
            path_detail::assign_range(out.back(), path, end);
            break;
        }
        i64 s = -1;
        for (u32 i = 0; i < end; ++i)
            if (is_separator(path[i]))
                s = i;
        u32 start = u32(s + 1);
        // Nothing lies between doubled separators or after a trailing one, so no component is
        // added.
        if (end > start) {
            out.resize(out.size() + 1);
            path_detail::assign_range(out.back(), path + start, end - start);
        }
        if (s < 0)
            break;
        // A separator at index 0 is the root; it is stored as "/" even when the path has '\\'
        // there.
        if (s == 0) {
            out.resize(out.size() + 1);
            out.back().assign("/");
            break;
        }
        end = u32(s);
    }
    // j is one past the element to swap, which keeps the unsigned indices from wrapping when out
    // is empty.
    for (u32 i = 0, j = out.size(); i + 1 < j; ++i, --j)
        out[i].swap(out[j - 1]);
}

void path_to_backslashes(char *path)
{
    for (; *path; ++path)
        if (*path == '/')
            *path = '\\';
}

} // namespace ironfern
