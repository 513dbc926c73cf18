// One list of state-reflection messages: game-side writers append, the render thread later walks them from the first
// message through each next pointer. Messages come from the list's allocator (the frame's memory, 8-byte aligned)
// and are never freed one by one: the allocator's memory goes as a whole once the frame is done. One writer per list
// (each parallel job reserves its own); an allocation the allocator refuses ends the process through
// allocation_failed, as every Array does.
//
// Message layout, little-endian: 0 next message (8 bytes), 8 sub-operation, 12 size of the whole message, 16 payload
// offset (always 24), 20 padding; payload from 24: render-object type id, render handle, then the kind's data.
#pragma once

#include "foundation/allocator.h"

namespace ironfern {

struct MessageHeader {
    MessageHeader *next;
    u32 operation;
    u32 size;
    u32 payload_offset;
    u32 pad;
};
static_assert(sizeof(MessageHeader) == 24, "the payload starts at byte 24");

inline constexpr u32 MESSAGE_PAYLOAD_OFFSET = 24;
// Type id and handle, the first two words of every payload.
inline constexpr u32 MESSAGE_PAYLOAD_HEADER = 8;

struct MessageList {
    Allocator *allocator = nullptr;
    MessageHeader *first = nullptr;
    MessageHeader *read_cursor = nullptr;
    MessageHeader *last = nullptr;

    // Appends a message of 24 + 8 + data_size bytes with its header and the payload's type id and handle written;
    // the caller fills the data that follows (at byte 32).
    MessageHeader *append(u32 type_id, u32 handle, u32 operation, u32 data_size)
    {
        const u64 size = u64(MESSAGE_PAYLOAD_OFFSET) + MESSAGE_PAYLOAD_HEADER + data_size;
        MemoryBlock block = allocator->allocate(size, 8);
        if (!block.pointer)
            allocation_failed(*allocator, size, 8);
        MessageHeader *message = static_cast<MessageHeader *>(block.pointer);
        message->next = nullptr;
        message->operation = operation;
        message->size = u32(size);
        message->payload_offset = MESSAGE_PAYLOAD_OFFSET;
        u32 *payload = reinterpret_cast<u32 *>(reinterpret_cast<char *>(message) + MESSAGE_PAYLOAD_OFFSET);
        payload[0] = type_id;
        payload[1] = handle;
        if (!first) {
            first = message;
            read_cursor = message;
        } else {
            last->next = message;
        }
        last = message;
        return message;
    }

    // Drops every message (their memory goes with the frame's allocator).
    void clear()
    {
        first = nullptr;
        read_cursor = nullptr;
        last = nullptr;
    }

    bool empty() const { return first == nullptr; }
};

inline char *message_payload(MessageHeader *message)
{
    return reinterpret_cast<char *>(message) + message->payload_offset;
}

inline const char *message_payload(const MessageHeader *message)
{
    return reinterpret_cast<const char *>(message) + message->payload_offset;
}

} // namespace ironfern
