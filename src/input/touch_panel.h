// A touch panel's contacts as the flow touch listeners and nodes read them: 64 contact slots, each active or not,
// with began-this-frame and ended-this-frame flags, a location and its change since the last frame, a pressure and
// the edge the contact started from (1 top, 2 bottom, 4 left, 8 right, 0 none); and the primary contact's index.
// The virtual touch panel is the one that mouse input simulates; disabling it lets go of every contact. The device
// layer writes the contacts once per frame before the worlds update. A panel is a controller too (one without
// buttons or axes of its own here), so that flow nodes naming it as a controller find it. Main thread only.
#pragma once

#include "input/input_device.h"

namespace ironfern {

struct TouchContact {
    bool active = false;
    i32 began = 0;
    i32 ended = 0;
    f32 location[2] = {0, 0};
    f32 delta[2] = {0, 0};
    f32 pressure = 0;
    u32 edge = 0;
};

class TouchPanel : public InputDevice {
public:
    TouchPanel(Allocator &allocator, const char *name) : InputDevice(allocator, name, nullptr, 0, nullptr, 0) {}

    static constexpr u32 CONTACT_SLOTS = 64;
    static constexpr u32 EDGE_TOP = 1, EDGE_BOTTOM = 2, EDGE_LEFT = 4, EDGE_RIGHT = 8;

    // The ids (0 to 63) of the active contacts, in slot order, appended to out.
    void active_contacts(Array<u32> &out) const;
    u32 contact_count() const;
    // The contact in slot i; i must be below CONTACT_SLOTS.
    const TouchContact &contact(u32 i) const { return m_contacts[i]; }
    TouchContact &contact(u32 i) { return m_contacts[i]; }
    i32 primary_contact() const { return m_primary; }
    void set_primary_contact(i32 index) { m_primary = index; }
    // Every slot inactive, no primary contact.
    void reset();

private:
    TouchContact m_contacts[CONTACT_SLOTS];
    i32 m_primary = -1;
};

class VirtualTouchPanel : public TouchPanel {
public:
    using TouchPanel::TouchPanel;
    bool enabled() const { return m_enabled; }
    // Disabling resets the panel.
    void set_enabled(bool enabled)
    {
        m_enabled = enabled;
        if (!enabled)
            reset();
    }

private:
    bool m_enabled = false;
};

} // namespace ironfern
