// The application's Window and CommandWindow tables of the C API (plugin/window_c_api.h): each entry acts on the
// bound application's window list and on the process's console (command_window()). The application binds itself
// while it lives. Main thread only.
#pragma once

namespace ironfern {

class Application;

// Binds the tables to application, or unbinds them (null) when application is the one bound.
void bind_application_window_c_api(Application *application);
void unbind_application_window_c_api(Application *application);

} // namespace ironfern
