/*
 * Reports a fatal error on standard error and then through an optional presenter callback. The
 * callback and its user pointer are published together through one atomic pointer, which the
 * showing thread loads once.
 */
#include "platform/crash/fatal_message_box.h"

#include <atomic>
#include <cstdio>

namespace ironfern {

namespace fatal_message_box_detail {

struct Presenter {
    FatalMessageBoxPresenter function;
    void *user;
};

// Two slots taken in turn, so a thread showing a box never reads a half-written presenter.
Presenter g_slots[2];
std::atomic<unsigned> g_next_slot{0};
std::atomic<Presenter *> g_presenter{nullptr};

} // namespace fatal_message_box_detail

void set_fatal_message_box_presenter(FatalMessageBoxPresenter presenter, void *user)
{
    namespace d = fatal_message_box_detail;
    if (!presenter) {
        d::g_presenter.store(nullptr);
        return;
    }
    // The counter's low bit picks the slot: installs 0, 1, 2 use slots 0, 1, 0. The slot is filled
    // before its address is stored.
    d::Presenter &slot = d::g_slots[d::g_next_slot.fetch_add(1) & 1];
    slot = {presenter, user};
    d::g_presenter.store(&slot);
}

FatalMessageBoxPresenter fatal_message_box_presenter()
{
    fatal_message_box_detail::Presenter *presenter = fatal_message_box_detail::g_presenter.load();
    return presenter ? presenter->function : nullptr;
}

void show_fatal_message_box(const char *caption, const char *message)
{
    // Standard error is written and flushed first, so the text is out even if the presenter
    // blocks. Null strings print as empty here but reach the presenter as null.
    std::fprintf(stderr, "%s: %s\n", caption ? caption : "", message ? message : "");
    std::fflush(stderr);
    if (fatal_message_box_detail::Presenter *presenter = fatal_message_box_detail::g_presenter.load())
        presenter->function(caption, message, presenter->user);
}

} // namespace ironfern
