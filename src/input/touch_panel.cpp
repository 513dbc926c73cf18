/*
 * Scans and clears the fixed contact slots; a contact's id is its slot number.
 */
#include "input/touch_panel.h"

namespace ironfern {

void TouchPanel::active_contacts(Array<u32> &out) const
{
    for (u32 i = 0; i < CONTACT_SLOTS; ++i)
        if (m_contacts[i].active)
            out.push_back(i);
}

u32 TouchPanel::contact_count() const
{
    u32 count = 0;
    for (const TouchContact &contact : m_contacts)
        count += contact.active ? 1 : 0;
    return count;
}

void TouchPanel::reset()
{
    // Assigning a default contact also clears flags, location and pressure, not just active.
    for (TouchContact &contact : m_contacts)
        contact = TouchContact{};
    m_primary = -1;
}

} // namespace ironfern
