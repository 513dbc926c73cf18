// Checks of programmer errors: a broken threading rule, a call out of order, an argument no caller may pass. A failed
// check calls the assert handler with a category, a text, the condition and the place; the default handler logs an
// error under the category and aborts the process. Tests install a handler that records the failure and returns, so
// every check is followed by the safe fallback of the code that made it. Checks stay compiled in; keep them cheap.
// Any thread may fail a check; set_assert_handler belongs to start-up and tests.
//
//     IRONFERN_ASSERT(thread_id != current_thread_id(), "ThreadRegistry", "a thread cannot join itself");
#pragma once

namespace ironfern {

struct AssertFailure {
    const char *category;
    const char *text;
    const char *condition;
    const char *file;
    int line;
};

using AssertHandler = void (*)(const AssertFailure &failure, void *user);

// nullptr restores the default handler (log and abort).
void set_assert_handler(AssertHandler handler, void *user);
void assert_failed(const char *category, const char *text, const char *condition, const char *file, int line);

} // namespace ironfern

#define IRONFERN_ASSERT(condition, category, text)                                                                     \
    ((condition) ? (void)0 : ::ironfern::assert_failed((category), (text), #condition, __FILE__, __LINE__))
