#include "os/directory.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace ironfern {

int list_directory(const char *path, DirectoryVisitor visit, void *user)
{
    DIR *dir = ::opendir(path);
    if (!dir)
        return errno;
    // readdir's errors are not separable from the end of the listing without this reset.
    errno = 0;
    while (dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            visit(name, user);
        errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    return error;
}

int create_directory_path(const char *path)
{
    return ::mkdir(path, 0777) == 0 ? 0 : errno;
}

} // namespace ironfern
