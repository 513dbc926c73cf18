/*
 * Reads OBJ text into flat number lists and per-batch corners, then merges equal corners into the
 * vertex and index bytes the unit writer takes. The two steps meet in MeshSource: mesh_from_obj
 * fills one, and geometry_from_mesh accepts that or one the caller built by hand, so it checks the
 * corners itself. Corners travel as 0-based indices with -1 for a channel not given, and both
 * steps read the sign that way. A failure answers false with the reason in why, and out may then
 * be half filled.
 */
#include "mesh_source.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <tuple>

namespace ironfern::data_tool {

namespace mesh_source_detail {

bool finite_numbers(std::istringstream &words, u32 n, std::vector<f32> &out)
{
    for (u32 k = 0; k < n; ++k) {
        f32 x;
        if (!(words >> x) || !std::isfinite(x))
            return false;
        out.push_back(x);
    }
    return true;
}

// One number of a corner: 1-based, or negative from the end of what was given so far; empty is none.
bool corner_number(const std::string &text, size_t count, i64 &out, std::string &why, const char *what)
{
    if (text.empty()) {
        out = -1;
        return true;
    }
    char *end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || v == 0) {
        why = "\"" + text + "\" is not a " + what + " number";
        return false;
    }
    // With count 8, "3" gives 2 and "-1" gives 7, while "-9" gives -1 and is refused below. A
    // number too big for the type is clamped by strtoll and falls out of range the same way.
    const long long index = v < 0 ? (long long)count + v : v - 1;
    if (index < 0 || index >= (long long)count) {
        why = "a face names " + std::string(what) + " " + text + " the file has not given (it has " +
              std::to_string(count) + ", counted from 1)";
        return false;
    }
    out = index;
    return true;
}

void put_floats(std::vector<u8> &out, const f32 *values, u32 n)
{
    const u8 *p = reinterpret_cast<const u8 *>(values);
    out.insert(out.end(), p, p + 4 * n);
}

} // namespace mesh_source_detail

namespace meshsd = mesh_source_detail;

// Works in one pass: a face is resolved against the lists as they stand at its line, so it cannot
// name a vertex given further down. Other kinds of line are skipped without a message. out must
// come in empty, because the lists are appended to and the unnamed batch is taken to be number 0.
bool mesh_from_obj(const std::string &text, MeshSource &out, std::string &why)
{
    std::istringstream lines(text);
    std::string line;
    std::map<std::string, size_t> batch_of;
    size_t batch = 0;
    bool has_batch = false;
    for (u32 number = 1; std::getline(lines, line); ++number) {
        // Files written on Windows end their lines in CR LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (kind == "v" || kind == "vn" || kind == "vt") {
            std::vector<f32> &list = kind == "v" ? out.positions : kind == "vn" ? out.normals : out.uvs;
            const u32 n = kind == "vt" ? 2 : 3;
            if (!meshsd::finite_numbers(words, n, list)) {
                why = where + "\"" + kind + "\" takes " + std::to_string(n) + " finite numbers";
                return false;
            }
        } else if (kind == "usemtl") {
            std::string name;
            words >> name;
            // The map keeps the batch's index, so a material named again goes on filling its first
            // batch. The indices stay right because empty batches are erased after the last line,
            // not during the loop.
            auto [at, added] = batch_of.insert({name, out.batches.size()});
            if (added)
                out.batches.emplace_back();
            batch = at->second;
            has_batch = true;
        } else if (kind == "f") {
            if (!has_batch) {
                batch_of.insert({"", 0});
                out.batches.emplace_back();
                batch = 0;
                has_batch = true;
            }
            std::vector<MeshCorner> corners;
            std::string word;
            while (words >> word) {
                std::string parts[3];
                size_t part = 0;
                for (char c : word) {
                    if (c == '/') {
                        // A third slash ends the split before parts[3] could be written, and part
                        // == 3 then gets the word refused.
                        if (++part == 3)
                            break;
                    } else {
                        parts[part] += c;
                    }
                }
                MeshCorner corner;
                std::string problem;
                // An empty position must be caught here, since corner_number accepts empty text as
                // "none". problem stays empty for a badly shaped word, which picks the general
                // message.
                if (part == 3 || parts[0].empty() ||
                    !meshsd::corner_number(parts[0], out.positions.size() / 3, corner.position, problem, "vertex") ||
                    !meshsd::corner_number(parts[1], out.uvs.size() / 2, corner.uv, problem, "texture coordinate") ||
                    !meshsd::corner_number(parts[2], out.normals.size() / 3, corner.normal, problem, "normal")) {
                    why = where + (problem.empty() ? "\"" + word + "\" is not a corner (v, v/vt, v//vn or v/vt/vn)"
                                                   : problem);
                    return false;
                }
                // This compares corners within one face; agreement between faces is checked in
                // geometry_from_mesh.
                if (!corners.empty() &&
                    ((corner.uv < 0) != (corners[0].uv < 0) || (corner.normal < 0) != (corners[0].normal < 0))) {
                    why = where + "a face's corners all give texture coordinates and normals, or all do not";
                    return false;
                }
                corners.push_back(corner);
            }
            if (corners.size() < 3) {
                why = where + "a face has at least three corners";
                return false;
            }
            std::vector<MeshCorner> &triangles = out.batches[batch];
            // Corners 0 1 2 3 give the triangles 0 1 2 and 0 2 3, so n corners make n - 2
            // triangles, wound as the face is.
            for (size_t k = 1; k + 1 < corners.size(); ++k) {
                triangles.push_back(corners[0]);
                triangles.push_back(corners[k]);
                triangles.push_back(corners[k + 1]);
            }
        }
    }
    // A material named before any face, and never drawn with, makes no batch.
    for (auto it = out.batches.begin(); it != out.batches.end();)
        it = it->empty() ? out.batches.erase(it) : it + 1;
    if (out.batches.empty()) {
        why = "the file has no faces";
        return false;
    }
    return true;
}

bool geometry_from_mesh(const MeshSource &mesh, test::UnitGeometryDesc &out, std::string &why)
{
    const size_t positions = mesh.positions.size() / 3, normals = mesh.normals.size() / 3, uvs = mesh.uvs.size() / 2;
    bool with_normals = false, with_uvs = false, first = true;
    // The first corner of the mesh decides which channels exist, and the others must match it,
    // because all vertices share one layout and stride.
    for (const std::vector<MeshCorner> &batch : mesh.batches)
        for (const MeshCorner &c : batch) {
            if (first) {
                with_normals = c.normal >= 0;
                with_uvs = c.uv >= 0;
                first = false;
            }
            if (c.position < 0 || size_t(c.position) >= positions || (c.normal >= 0) != with_normals ||
                (c.uv >= 0) != with_uvs || (with_normals && size_t(c.normal) >= normals) ||
                (with_uvs && size_t(c.uv) >= uvs)) {
                why = "every corner names a position, and a normal and texture coordinate when any corner does";
                return false;
            }
        }
    out = {};
    // Channels are listed in the order their floats are written below. stride adds up their bytes:
    // 12 for a position, 24 with normals, 32 with texture coordinates as well.
    out.channels.push_back({0, 2, 0, 0, 0});
    u32 stride = 12;
    if (with_normals) {
        out.channels.push_back({1, 2, 0, 0, 0});
        stride += 12;
    }
    if (with_uvs) {
        out.channels.push_back({4, 1, 0, 0, 0});
        stride += 8;
    }
    out.stride = stride;
    std::map<std::tuple<i64, i64, i64>, u32> vertex_of;
    std::vector<u32> indices;
    f32 lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    u32 first_triangle = 0;
    for (size_t b = 0; b < mesh.batches.size(); ++b) {
        const std::vector<MeshCorner> &batch = mesh.batches[b];
        if (batch.empty() || batch.size() % 3) {
            why = "batch " + std::to_string(b) + " has no whole triangles";
            return false;
        }
        for (const MeshCorner &c : batch) {
            // The size is taken before the insert, so a new combination gets the next free number
            // and a repeated one its old number. The map spans all batches: two triangles sharing
            // an edge with equal corners have 6 indices but 4 vertices.
            auto [at, added] = vertex_of.insert({{c.position, c.uv, c.normal}, u32(vertex_of.size())});
            if (added) {
                const f32 *p = &mesh.positions[3 * size_t(c.position)];
                for (u32 k = 0; k < 3; ++k) {
                    // Vertex 0 sets both ends, so the starting zeros do not stretch the box to the
                    // origin: x from 2 to 5 gives a low end of 2.
                    lo[k] = at->second == 0 ? p[k] : std::min(lo[k], p[k]);
                    hi[k] = at->second == 0 ? p[k] : std::max(hi[k], p[k]);
                }
                meshsd::put_floats(out.vertex_data, p, 3);
                if (with_normals)
                    meshsd::put_floats(out.vertex_data, &mesh.normals[3 * size_t(c.normal)], 3);
                if (with_uvs)
                    meshsd::put_floats(out.vertex_data, &mesh.uvs[2 * size_t(c.uv)], 2);
            }
            indices.push_back(at->second);
        }
        const u32 triangles = u32(batch.size() / 3);
        out.batches.push_back({u32(b), first_triangle, triangles, 0});
        first_triangle += triangles;
    }
    out.vertex_count = u32(vertex_of.size());
    // With 65535 vertices the highest index is 65534, so 0xffff does not occur as a 16-bit index;
    // one more vertex switches to 32 bits.
    const bool wide = out.vertex_count > 0xffff;
    out.index_format = wide ? 1 : 0;
    out.index_count = u32(indices.size());
    for (u32 i : indices)
        for (u32 k = 0; k < (wide ? 4u : 2u); ++k)
            out.index_data.push_back(u8(i >> (8 * k)));
    const f32 half[3] = {(hi[0] - lo[0]) / 2, (hi[1] - lo[1]) / 2, (hi[2] - lo[2]) / 2};
    // The last number is half the box's diagonal: a box of 2 by 4 by 4 has halves 1, 2 and 2,
    // which gives 3.
    out.bounding_volume = {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2],
                           std::sqrt(half[0] * half[0] + half[1] * half[1] + half[2] * half[2])};
    return true;
}

} // namespace ironfern::data_tool
