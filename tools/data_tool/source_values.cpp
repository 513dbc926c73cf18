/*
 * Parses a source's config text and reads typed values out of it, reporting each refused value
 * with its file, line and key. The SourceText constructor builds the value tree and the line table
 * from the same text; the readers then take an object of that tree with its path, and the path
 * serves only to name the place in messages. Faults go through fail, which clears m_ok and lets
 * the caller read on, so one run can show several. The matrix helpers and read_pose build on this
 * to turn a node's placement into position, rotation and scale. Matrices here are row-major with
 * the translation in the fourth row.
 */
#include "source_values.h"

#include "foundation/config_reader.h"
#include "foundation/memory.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace ironfern::data_tool {

// Joins keys the way the line scan does, "nodes[1]" and "parent" giving "nodes[1].parent"; a
// different form would miss the recorded line.
std::string key_path(const std::string &path, const char *key)
{
    return path.empty() ? std::string(key) : path + "." + key;
}

SourceText::SourceText(const std::string &relative, const std::string &text)
    : m_relative(relative), m_lines(text), m_root(*default_allocator())
{
    m_root.set_object(0);
    // Has to come before the parse, whose length argument is a u32 and would otherwise be cut
    // short.
    if (text.size() > UINT32_MAX) {
        std::fprintf(stderr, "data_tool: %s: a source cannot hold 4 GB or more\n", relative.c_str());
        m_ok = false;
        m_root.release();
        return;
    }
    if (const char *error = config_text_parse(text.data(), u32(text.size()), m_root)) {
        std::fprintf(stderr, "data_tool: %s: %s\n", relative.c_str(), error);
        m_ok = false;
        m_root.release();
        return;
    }
    if (!m_root.is_object()) {
        std::fprintf(stderr, "data_tool: %s:1: the source is not an object of keys\n", relative.c_str());
        m_ok = false;
        m_root.release();
    }
}

// Never stops the caller; m_ok stays false from here on, whatever is read afterwards.
void SourceText::fail(const std::string &key, const std::string &why)
{
    std::fprintf(stderr, "data_tool: %s:%u: %s: %s\n", m_relative.c_str(), m_lines.line_of(key), key.c_str(),
                 why.c_str());
    m_ok = false;
}

// An absent or null key answers true when it is optional and leaves out untouched, so the caller's
// default stands.
bool SourceText::text(const ConfigValue &object, const std::string &path, const char *key, bool required,
                      std::string &out)
{
    const ConfigValue *value = object.find_member(key);
    if (!value || value->is_nil()) {
        // The missing key has no line of its own, so the message names the object that lacks it,
        // or the key itself at the root.
        if (required)
            fail(path.empty() ? key : path, std::string("\"") + key + "\" is missing");
        return !required;
    }
    // An embedded zero character is refused because code reading the name as a C string would see
    // only the part before it.
    if (!value->is_string() || value->string_length() == 0 || std::memchr(value->c_str(), 0, value->string_length())) {
        fail(key_path(path, key), "not a text (a name in quotes)");
        return false;
    }
    out.assign(value->c_str(), value->string_length());
    return true;
}

// Absent or null answers true without writing, so out must already hold the defaults. After a
// failure out may be partly written: a bad third number leaves the first two stored.
bool SourceText::numbers(const ConfigValue &object, const std::string &path, const char *key, u32 n, f32 *out)
{
    const ConfigValue *value = object.find_member(key);
    if (!value || value->is_nil())
        return true;
    const std::string at = key_path(path, key);
    if (!value->is_array() || value->array_size() != n) {
        fail(at, "holds " + std::to_string(n) + " numbers, not " +
                     (value->is_array() ? std::to_string(value->array_size()) : std::string("a single value")));
        return false;
    }
    for (u32 i = 0; i < n; ++i) {
        const ConfigValue &element = (*value->array())[i];
        const f32 x = f32(element.number());
        // Tested after narrowing to f32, so a number too large for that type is refused as well.
        if (!element.is_number() || !std::isfinite(x)) {
            fail(at + "[" + std::to_string(i) + "]", "not a finite number");
            return false;
        }
        out[i] = x;
    }
    return true;
}

// Null means either absent, which is no fault, or of the wrong kind, which has been reported; only
// m_ok tells the two apart.
const ConfigValue *SourceText::object(const ConfigValue &object, const std::string &path, const char *key)
{
    const ConfigValue *value = object.find_member(key);
    if (!value || value->is_nil())
        return nullptr;
    if (!value->is_object()) {
        fail(key_path(path, key), "not an object ({ key = value })");
        return nullptr;
    }
    return value;
}

const ConfigValue *SourceText::array(const ConfigValue &object, const std::string &path, const char *key)
{
    const ConfigValue *value = object.find_member(key);
    if (!value || value->is_nil())
        return nullptr;
    if (!value->is_array()) {
        fail(key_path(path, key), "not a list ([ ... ])");
        return nullptr;
    }
    return value;
}

// names is a list that ends with a null pointer. Each unknown key gets its own message, so
// misspelled optional keys do not silently fall back to defaults.
void SourceText::only_keys(const ConfigValue &object, const std::string &path, const char *what,
                           const char *const *names)
{
    if (!object.is_object())
        return;
    for (const auto &member : *object.object()) {
        bool known = false;
        for (const char *const *name = names; *name && !known; ++name)
            known = std::strcmp(member.key.c_str(), *name) == 0;
        if (!known) {
            std::string allowed;
            for (const char *const *name = names; *name; ++name)
                allowed += std::string(allowed.empty() ? "" : ", ") + *name;
            fail(key_path(path, member.key.c_str()), std::string("unknown key; ") + what + " takes " + allowed);
        }
    }
}

// With row vectors the product applies a first and then b, so a child's local matrix goes on the
// left of its parent's. Moving by (1, 0, 0) and then by (0, 2, 0) gives a fourth row of 1, 2, 0,
// 1.
Matrix4x4 multiply(const Matrix4x4 &a, const Matrix4x4 &b)
{
    Matrix4x4 out;
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c)
            out.m[4 * r + c] = a.m[4 * r] * b.m[c] + a.m[4 * r + 1] * b.m[4 + c] + a.m[4 * r + 2] * b.m[8 + c] +
                               a.m[4 * r + 3] * b.m[12 + c];
    return out;
}

Matrix4x4 pose_matrix(const SourcePose &pose)
{
    const Matrix3x3 r = Matrix3x3::from_quaternion(pose.rotation);
    const f32 s[3] = {pose.scale.x, pose.scale.y, pose.scale.z};
    Matrix4x4 m = Matrix4x4::identity();
    // Each row is one rotated axis, so scaling whole rows scales before rotating: a scale of (2,
    // 1, 1) doubles the first row only. The position is written afterwards, unscaled.
    for (u32 row = 0; row < 3; ++row)
        for (u32 c = 0; c < 3; ++c)
            m.m[4 * row + c] = r.m[3 * row + c] * s[row];
    m.m[12] = pose.position.x;
    m.m[13] = pose.position.y;
    m.m[14] = pose.position.z;
    return m;
}

// Takes either a 16-number matrix or separate parts. out is reset first and filled only once all
// checks pass, so on failure it holds a default SourcePose.
bool read_pose(SourceText &source, const ConfigValue &object, const std::string &path, SourcePose &out)
{
    out = SourcePose();
    const ConfigValue *pose = object.find_member("pose");
    if (pose && !pose->is_nil()) {
        // These keys are tested for presence alone, so even a null position beside a pose is
        // refused.
        if (object.find_member("position") || object.find_member("rotation") || object.find_member("scale")) {
            source.fail(key_path(path, "pose"), "give either a pose or a position, rotation and scale, not both");
            return false;
        }
        Matrix4x4 m;
        if (!source.numbers(object, path, "pose", 16, m.m))
            return false;
        if (m.m[3] != 0 || m.m[7] != 0 || m.m[11] != 0 || m.m[15] != 1) {
            source.fail(key_path(path, "pose"), "the fourth number of each row must be 0, 0, 0 and 1");
            return false;
        }
        // A mirroring matrix has a negative determinant, which a rotation quaternion cannot
        // express, so the sign goes onto all three scales. Rows of length 2, 3 and 4 with a
        // negative determinant give (-2, -3, -4).
        const f32 sign = Matrix4x4::determinant(m) < 0 ? -1.0f : 1.0f;
        f32 scale[3];
        for (u32 r = 0; r < 3; ++r)
            scale[r] = sign * std::sqrt(m.m[4 * r] * m.m[4 * r] + m.m[4 * r + 1] * m.m[4 * r + 1] +
                                        m.m[4 * r + 2] * m.m[4 * r + 2]);
        out.position = {m.m[12], m.m[13], m.m[14]};
        out.rotation = Matrix4x4::rotation(m);
        out.scale = {scale[0], scale[1], scale[2]};
        return true;
    }
    // No offset, no turn and unit scale, kept for whichever keys are absent.
    f32 position[3] = {0, 0, 0}, rotation[4] = {0, 0, 0, 1}, scale[3] = {1, 1, 1};
    bool ok = source.numbers(object, path, "position", 3, position);
    // The call stands before "&& ok" so that it runs even after an earlier failure and every bad
    // part is reported.
    ok = source.numbers(object, path, "rotation", 4, rotation) && ok;
    ok = source.numbers(object, path, "scale", 3, scale) && ok;
    const f32 length = std::sqrt(rotation[0] * rotation[0] + rotation[1] * rotation[1] + rotation[2] * rotation[2] +
                                 rotation[3] * rotation[3]);
    // Guards the division below. Squares that overflow make the length infinite, which is refused
    // like a zero one.
    if (ok && !(length > 1e-6f && std::isfinite(length))) {
        source.fail(key_path(path, "rotation"), "a rotation quaternion cannot be zero");
        ok = false;
    }
    if (!ok)
        return false;
    out.position = {position[0], position[1], position[2]};
    // Normalised, so a source may give any usable length: (0, 0, 0, 2) becomes (0, 0, 0, 1).
    out.rotation = {rotation[0] / length, rotation[1] / length, rotation[2] / length, rotation[3] / length};
    out.scale = {scale[0], scale[1], scale[2]};
    return true;
}

} // namespace ironfern::data_tool
