// Opens a web address in the user's browser. The desktop's opener program ("xdg-open", looked up on PATH) is
// started with the address as its one and only argument, never through a shell, so nothing in the address is
// interpreted. Only texts starting with "http://" or "https://" (exact case) are opened; any other text, and an
// address holding control characters, is refused. open_url returns as soon as the opener has started; a watcher
// thread collects it when it exits, so no finished opener lingers. Any thread may call these functions.
#pragma once

#include <cstdint>

namespace ironfern {

// True when the opener was started; false for a refused text or when the opener could not be started.
bool open_url(const char *text);

// The program started in place of "xdg-open" (a name looked up on PATH, or a path); nullptr restores "xdg-open".
// The text is not copied: pass a literal or keep it alive while URLs may be opened.
void set_url_opener_program(const char *program);

// Waits until every opener started so far has exited; false when some still run after timeout_ms.
bool wait_for_url_openers(std::uint32_t timeout_ms);

} // namespace ironfern
