// The build's identity: the version and the source revision come from the build (build_revision.cpp, generated
// when the build is configured), so only that one small file changes from one revision to the next.
#include "application/application.h"

namespace ironfern {

extern const char *const build_version_text;
extern const char *const build_revision_text;

const char *Application::build_configuration() { return build_version_text; }

const char *Application::source_revision() { return build_revision_text; }

const char *Application::build_revision() const
{
    return source_revision();
}

} // namespace ironfern
