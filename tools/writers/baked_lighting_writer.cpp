/*
 * Serialises baked lighting by walking units, meshes, textures and vectors in nested order and
 * appending each field to one buffer. Alignment is counted from the start of that buffer, and
 * values are copied in the host's byte order.
 */
#include "writers/baked_lighting_writer.h"

#include <cstring>

namespace ironfern::test {

namespace baked_lighting_writer_detail {

void align(std::vector<u8> &out, size_t alignment)
{
    while (out.size() % alignment)
        out.push_back(0);
}

template <class T> void put(std::vector<u8> &out, T value)
{
    const size_t at = out.size();
    out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}

} // namespace baked_lighting_writer_detail

std::vector<u8> write_baked_lighting(const std::vector<BakedUnitDesc> &units)
{
    using namespace baked_lighting_writer_detail;
    std::vector<u8> out;
    put(out, u32(units.size()));
    for (const BakedUnitDesc &unit : units) {
        // The unit count takes 4 bytes, so the first unit starts at offset 8.
        align(out, 8);
        put(out, unit.id);
        put(out, u32(unit.meshes.size()));
        put(out, u32(0));
        for (const BakedMeshDesc &mesh : unit.meshes) {
            align(out, 4);
            put(out, mesh.name);
            put(out, mesh.value);
            put(out, u32(mesh.textures.size()));
            put(out, u32(mesh.vectors.size()));
            // Runs even for a mesh without textures, so its vectors also start after this padding.
            align(out, 8);
            for (const BakedTextureDesc &t : mesh.textures) {
                put(out, t.variable);
                put(out, t.flags);
                put(out, t.texture);
            }
            align(out, 4);
            for (const BakedVectorDesc &v : mesh.vectors) {
                put(out, v.variable);
                put(out, v.x);
                put(out, v.y);
            }
        }
    }
    return out;
}

} // namespace ironfern::test
