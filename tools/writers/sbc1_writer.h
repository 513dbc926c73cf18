// Writes the test shader bytecode "SBC1" the CPU render device understands (layout in
// src/platform/d3d11/shader_bytecode.h): a stage, a name, the optional fail marker and optional declared inputs.
// Header-only, for tests, fuzz seeds and the data tool; answers a std::vector of the bytes. Any thread.
#pragma once

#include "platform/d3d11/shader_bytecode.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ironfern::test {

struct Sbc1Input {
    std::string semantic;
    std::uint8_t index = 0;
};

inline std::vector<std::uint8_t> sbc1_bytecode(ShaderStage stage, const std::string &name,
                                               const std::vector<Sbc1Input> &inputs = {}, bool fail_marker = false)
{
    std::vector<std::uint8_t> out = {'S',
                                     'B',
                                     'C',
                                     '1',
                                     std::uint8_t(stage),
                                     std::uint8_t(fail_marker ? SBC1_FLAG_FAIL : 0),
                                     std::uint8_t(name.size() & 0xff),
                                     std::uint8_t(name.size() >> 8)};
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(std::uint8_t(inputs.size()));
    for (const Sbc1Input &input : inputs) {
        out.push_back(std::uint8_t(input.semantic.size()));
        out.insert(out.end(), input.semantic.begin(), input.semantic.end());
        out.push_back(input.index);
    }
    return out;
}

} // namespace ironfern::test
