// The flow-control group: branches and comparisons, loops capped at FLOW_LOOP_CAP iterations a trigger, `Delay` and
// `Timer` on the world's timed flow events, one-shot, flip-flop, sequence and random fan-out of output events, a
// float accumulator, string helpers, the world's frame delta time, a print node and two inert types. All state lives
// in the nodes' written slots; loop caps and bad timer periods are logged as "Flow" errors and the graph goes on.
// Texts are read within their 128 bytes whether or not they hold a terminator. Main thread only, as every node.
#pragma once

#include "foundation/types.h"

namespace ironfern {

inline constexpr u32 FLOW_LOOP_CAP = 16384;

namespace flow_control_node_types {
inline constexpr u32 BRANCH = 0xebba5371u;
inline constexpr u32 COMPARE_FLOATS = 0x09adf004u;
inline constexpr u32 COMPARE_VALUES = 0x5430ebb9u;
inline constexpr u32 STRING_CONCAT = 0xd032c65eu;
inline constexpr u32 FLOAT_ACCUMULATOR = 0x8b479e77u;
inline constexpr u32 PRINT = 0xae840f23u;
inline constexpr u32 DELAY = 0x6d78e5dbu;
inline constexpr u32 FOR_LOOP = 0x521907a3u;
inline constexpr u32 WHILE_LOOP = 0x41504a39u;
inline constexpr u32 TIMER = 0xb3fe33c6u;
inline constexpr u32 ONCE = 0xb56750fbu;
inline constexpr u32 FLIP_FLOP = 0xd255501eu;
inline constexpr u32 SEQUENCE = 0x5b2a1db5u;
inline constexpr u32 RANDOM_EVENT = 0x0edd0297u;
inline constexpr u32 DELTA_TIME = 0x6f06703eu;
inline constexpr u32 STRING_EQUALS = 0xa6213f2bu;
inline constexpr u32 STRING_NOT_EQUALS = 0xcf4ef4e3u;
inline constexpr u32 STRING_LENGTH = 0x04dae591u;
// One behaviour under five ids.
inline constexpr u32 STRING_COPY[5] = {0xfa0953c9u, 0xfa515a9eu, 0xb9c1cd5eu, 0x1c9e7b03u, 0x50a05d29u};
inline constexpr u32 NO_OP_A = 0x600d33a1u;
inline constexpr u32 NO_OP_B = 0x5a7864a0u;
} // namespace flow_control_node_types

// Installs the group's triggers and the events of `Delay` and `Timer` in the node-type table.
void register_flow_control_nodes();
// Nothing to undo: the table goes as a whole.
void unregister_flow_control_nodes();

// The group's parts, each installed by register_flow_control_nodes.
namespace flow_control_nodes_detail {
void register_flow_text_nodes();
void register_flow_timed_nodes();
} // namespace flow_control_nodes_detail

} // namespace ironfern
