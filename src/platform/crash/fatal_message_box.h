// The box that shows a fatal error before the process ends. The message always goes to standard error; a graphical
// box is shown only when a presenter has been installed (the window layer installs one when a display exists; CI and
// tests never do), so nothing here can block on a dialog by itself. Tests install a recording presenter.
// Any thread may show a box; install the presenter before other threads may fail. Nothing here fails.
#pragma once

namespace ironfern {

// Shows the box and returns when the user has closed it.
using FatalMessageBoxPresenter = void (*)(const char *caption, const char *message, void *user);

// Null removes the presenter: standard error only.
void set_fatal_message_box_presenter(FatalMessageBoxPresenter presenter, void *user);
// The presenter installed now, or null.
FatalMessageBoxPresenter fatal_message_box_presenter();
// Writes "caption: message" to standard error, then hands both to the presenter, if any.
void show_fatal_message_box(const char *caption, const char *message);

} // namespace ironfern
