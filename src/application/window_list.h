// The Application's open windows and their swap chains, as two parallel lists: the swap chain of window i is swap
// chain i. The main window, when there is one, is window 0; its swap chain comes later (once the render
// configuration has loaded), so until then the swap-chain list may be one shorter; a window added meanwhile gets
// its own position all the same (the gap holds -1), so no window is ever paired with another's swap chain. The list
// holds the pointers, never owns the windows: the Application makes and frees them. Main thread only. Removing a
// window that is not listed, and asking for its swap chain, answer false / -1 without touching another entry.
#pragma once

#include "foundation/array.h"

namespace ironfern {

class Window;

class WindowList {
public:
    explicit WindowList(Allocator &allocator) : m_windows(allocator), m_swap_chains(allocator) {}

    // A window with its swap chain.
    void add(Window *window, i32 swap_chain);
    // The main window, before its swap chain exists; set_swap_chain gives it one.
    void add_without_swap_chain(Window *window) { m_windows.push_back(window); }
    // The listed window's swap chain; false when the window is not listed.
    bool set_swap_chain(const Window *window, i32 swap_chain);
    // Takes the window and its swap chain out, keeping the others in their order. out_swap_chain is -1 when the
    // window had none yet; false when the window is not listed.
    bool remove(Window *window, i32 &out_swap_chain);
    void clear();

    // -1 when not listed.
    i32 index_of(const Window *window) const;
    // The swap chain at the window's position; -1 when it is not listed or has none yet.
    i32 swap_chain_of(const Window *window) const;
    // The swap chain of the window with the largest client area, the earliest on equal areas; 0 with no windows.
    i32 largest_swap_chain() const;

    u32 window_count() const { return m_windows.size(); }
    Window *window(u32 i) const { return m_windows[i]; }
    u32 swap_chain_count() const { return m_swap_chains.size(); }
    i32 swap_chain(u32 i) const { return m_swap_chains[i]; }

private:
    Array<Window *> m_windows;
    Array<i32> m_swap_chains;
};

} // namespace ironfern
