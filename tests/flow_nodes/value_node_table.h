// Rows of value-node cases: the type, the input slots' raw 32-bit values (floats through F, bools as 0 and 1),
// which inputs are connected, the result slot's expected value and how to compare it, and the error the case logs.
#pragma once

#include "support/log_lines.h"
#include "value_node_fixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>

namespace ironfern::test {

inline u32 F(f32 value)
{
    return std::bit_cast<u32>(value);
}

enum class Match { Exact, Ulps4, Nan };

struct ScalarRow {
    u32 type;
    std::vector<u32> inputs;
    // '1' connected, '0' unconnected, per input slot; empty: all connected.
    const char *connected;
    u32 expected;
    Match match;
    const char *error;
};

// Distance in units of the last place between two finite floats.
inline u32 ulp_distance(f32 a, f32 b)
{
    auto ordered = [](f32 v) {
        const i32 bits = std::bit_cast<i32>(v);
        return bits < 0 ? i64(i32(0x80000000u)) - bits : i64(bits);
    };
    return u32(std::llabs(ordered(a) - ordered(b)));
}

// Runs each row on a fresh one-node flow; the result is the slot after the inputs.
inline void run_scalar_rows(FlowNodeRig &rig, const std::vector<ScalarRow> &rows)
{
    for (size_t i = 0; i < rows.size(); ++i) {
        const ScalarRow &row = rows[i];
        SCOPED_TRACE(testing::Message() << "row " << i << " type 0x" << std::hex << row.type);
        const u32 inputs = u32(row.inputs.size());
        std::vector<bool> connected(inputs + 1, true);
        for (u32 s = 0; row.connected[0] && s < inputs; ++s)
            connected[s] = row.connected[s] == '1';
        ValueNodeFixture node(rig, row.type, inputs + 1, connected);
        for (u32 s = 0; s < inputs; ++s)
            node.set(s, row.inputs[s]);
        node.set(inputs, 0xdeadbeefu);
        LogLines log;
        node.pull();
        const u32 got = node.get<u32>(inputs);
        switch (row.match) {
        case Match::Exact:
            EXPECT_EQ(got, row.expected) << std::bit_cast<f32>(got) << " vs " << std::bit_cast<f32>(row.expected);
            break;
        case Match::Ulps4:
            EXPECT_LE(ulp_distance(std::bit_cast<f32>(got), std::bit_cast<f32>(row.expected)), 4u)
                << std::bit_cast<f32>(got) << " vs " << std::bit_cast<f32>(row.expected);
            break;
        case Match::Nan: EXPECT_TRUE(std::isnan(std::bit_cast<f32>(got))) << std::bit_cast<f32>(got); break;
        }
        if (row.error[0])
            EXPECT_EQ(log.errors, std::vector<std::string>{std::string("Flow: ") + row.error});
        else
            EXPECT_TRUE(log.errors.empty()) << log.errors.front();
    }
}

} // namespace ironfern::test
