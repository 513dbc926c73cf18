/*
 * Builds the string value zeroed in a local, then copies it whole over the slot; a null text
 * therefore stores an empty string.
 */
#include "flow_nodes/flow_slot_bounds.h"

#include <cstring>

namespace ironfern {

void write_flow_text(const FlowInstance *instance, void *slot, const char *text)
{
    if (!flow_slot_fits(instance, slot, sizeof(FlowString)))
        return;
    FlowString value{};
    if (text) {
        std::strncpy(value.text, text, FLOW_STRING_CAPACITY - 1);
        value.text[FLOW_STRING_CAPACITY - 1] = 0;
    }
    std::memcpy(slot, &value, sizeof value);
}

} // namespace ironfern
