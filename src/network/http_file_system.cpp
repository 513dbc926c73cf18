/*
 * Allocates the file system from the allocator that also holds its URL copy.
 */
#include "network/http_file_system.h"

namespace ironfern {

HttpFileSystem *create_http_file_system(Allocator &allocator, const char *base_url)
{
    return allocator.make_new<HttpFileSystem>(allocator, base_url);
}

} // namespace ironfern
