/*
 * Keeps windows and swap chains paired by position in two arrays. The swap-chain array may be
 * shorter than the window array but never longer; a position past its end and a stored -1 both
 * mean that the window has no swap chain yet.
 */
#include "application/window_list.h"

#include "application/window.h"

namespace ironfern {

void WindowList::add(Window *window, i32 swap_chain)
{
    // With one window still waiting, adding a second with swap chain 3 gives -1, 3; without the
    // padding the 3 would land at the first window's position.
    while (m_swap_chains.size() < m_windows.size())
        m_swap_chains.push_back(-1);
    m_swap_chains.push_back(swap_chain);
    m_windows.push_back(window);
}

bool WindowList::set_swap_chain(const Window *window, i32 swap_chain)
{
    i32 index = index_of(window);
    if (index < 0)
        return false;
    while (m_swap_chains.size() <= u32(index))
        m_swap_chains.push_back(-1);
    m_swap_chains[u32(index)] = swap_chain;
    return true;
}

bool WindowList::remove(Window *window, i32 &out_swap_chain)
{
    out_swap_chain = -1;
    i32 index = index_of(window);
    if (index < 0)
        return false;
    u32 i = u32(index);
    for (u32 j = i + 1; j < m_windows.size(); ++j)
        m_windows[j - 1] = m_windows[j];
    m_windows.resize(m_windows.size() - 1);
    // A window past the end of the shorter array has no entry to take out.
    if (i < m_swap_chains.size()) {
        out_swap_chain = m_swap_chains[i];
        for (u32 j = i + 1; j < m_swap_chains.size(); ++j)
            m_swap_chains[j - 1] = m_swap_chains[j];
        m_swap_chains.resize(m_swap_chains.size() - 1);
    }
    return true;
}

void WindowList::clear()
{
    m_windows.resize(0);
    m_swap_chains.resize(0);
}

i32 WindowList::index_of(const Window *window) const
{
    for (u32 i = 0; i < m_windows.size(); ++i)
        if (m_windows[i] == window)
            return i32(i);
    return -1;
}

i32 WindowList::swap_chain_of(const Window *window) const
{
    i32 index = index_of(window);
    return index >= 0 && u32(index) < m_swap_chains.size() ? m_swap_chains[u32(index)] : -1;
}

i32 WindowList::largest_swap_chain() const
{
    i64 largest = -1;
    i32 swap_chain = 0;
    // Only windows that have a swap chain can answer one.
    for (u32 i = 0; i < m_windows.size() && i < m_swap_chains.size(); ++i) {
        if (m_swap_chains[i] < 0)
            continue;
        // Multiplied in 64 bits, as the product of two i32 sides can exceed 32. An area of 0 still
        // beats the starting -1.
        i64 area = i64(m_windows[i]->width()) * i64(m_windows[i]->height());
        if (area > largest) {
            largest = area;
            swap_chain = m_swap_chains[i];
        }
    }
    return swap_chain;
}

} // namespace ironfern
