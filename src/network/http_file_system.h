// The file system over a file server, as the engine has it without networking: every read fails with the error
// text HTTP_UNAVAILABLE and nothing is reached over the network, so a game started from a URL stops at its first
// read with that reason. It keeps its base URL (a copy). Made from an allocator and destroyed with the same
// allocator's make_delete, on the main thread; its operations may be called from any thread.
// The networking subsystem that replaces this keeps these names.
#pragma once

#include "foundation/dynamic_string.h"
#include "resource/file_system.h"

namespace ironfern {

inline constexpr const char HTTP_UNAVAILABLE[] = "networking is not available in this build";

class HttpFileSystem : public FileSystem {
public:
    HttpFileSystem(Allocator &allocator, const char *base_url) : m_base_url(allocator, base_url ? base_url : "") {}

    void list(const char *, Array<DynamicString> &) override {}
    bool exists(const char *) override { return false; }
    U64OrError last_modified_time(const char *) override { return {0, HTTP_UNAVAILABLE}; }
    BoolOrError is_directory(const char *) override { return {false, HTTP_UNAVAILABLE}; }
    U64OrError size(const char *) override { return {0, HTTP_UNAVAILABLE}; }
    InputStreamOrError open_input(const char *, Allocator &, bool) override { return {{}, HTTP_UNAVAILABLE}; }
    DynamicString full_path(const char *name, Allocator &allocator) override
    {
        return DynamicString(allocator, name ? name : "");
    }
    bool local_path(const char *, DynamicString &) override { return false; }

    const char *base_url() const { return m_base_url.c_str(); }

private:
    DynamicString m_base_url;
};

HttpFileSystem *create_http_file_system(Allocator &allocator, const char *base_url);

} // namespace ironfern
