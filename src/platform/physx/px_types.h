// Value types of the PhysX-shaped layer: scalars, vectors, quaternions, rigid transforms, bounds, flag sets, the
// four-word filter data and the tolerance scale. Plain values, no allocation, usable on any thread. Quaternions are
// stored x, y, z, w and multiply as Hamilton products; a PxTransform maps a point p to q.rotate(p) + p.
#pragma once

#include <cmath>
#include <cstdint>

namespace ironfern {

using PxU8 = std::uint8_t;
using PxU16 = std::uint16_t;
using PxI16 = std::int16_t;
using PxU32 = std::uint32_t;
using PxI32 = std::int32_t;
using PxU64 = std::uint64_t;
using PxReal = float;
using PxF32 = float;

// The version number the engine passes when it creates the foundation and the physics object.
constexpr PxU32 PX_PHYSICS_VERSION = 0x03030400u;

// Starts as the zero vector. The one-value constructor is explicit, so a bare float does not
// silently become a vector with three equal components.
struct PxVec3 {
    PxReal x = 0.0f, y = 0.0f, z = 0.0f;

    constexpr PxVec3() = default;
    constexpr explicit PxVec3(PxReal v) : x(v), y(v), z(v) {}
    constexpr PxVec3(PxReal x_, PxReal y_, PxReal z_) : x(x_), y(y_), z(z_) {}

    constexpr PxVec3 operator+(const PxVec3 &o) const { return {x + o.x, y + o.y, z + o.z}; }
    constexpr PxVec3 operator-(const PxVec3 &o) const { return {x - o.x, y - o.y, z - o.z}; }
    constexpr PxVec3 operator-() const { return {-x, -y, -z}; }
    constexpr PxVec3 operator*(PxReal s) const { return {x * s, y * s, z * s}; }
    constexpr PxVec3 &operator+=(const PxVec3 &o)
    {
        x += o.x, y += o.y, z += o.z;
        return *this;
    }
    constexpr PxVec3 &operator-=(const PxVec3 &o)
    {
        x -= o.x, y -= o.y, z -= o.z;
        return *this;
    }
    constexpr PxVec3 &operator*=(PxReal s)
    {
        x *= s, y *= s, z *= s;
        return *this;
    }
    // Compares exactly, without a tolerance. A NaN component makes a vector unequal even to
    // itself, while 0 and -0 count as equal.
    constexpr bool operator==(const PxVec3 &o) const { return x == o.x && y == o.y && z == o.z; }
    constexpr bool operator!=(const PxVec3 &o) const { return !(*this == o); }
    // There is no range check: 0 gives x, 1 gives y, and any other index gives z.
    constexpr PxReal operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
    PxReal &operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }

    constexpr PxReal dot(const PxVec3 &o) const { return x * o.x + y * o.y + z * o.z; }
    // Right-handed: x cross y gives z. Swapping the operands flips the sign, which matters
    // wherever a lateral axis is built from two others.
    constexpr PxVec3 cross(const PxVec3 &o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
    constexpr PxVec3 multiply(const PxVec3 &o) const { return {x * o.x, y * o.y, z * o.z}; }
    constexpr PxReal magnitudeSquared() const { return dot(*this); }
    PxReal magnitude() const { return std::sqrt(magnitudeSquared()); }
    // Unit vector, or zero for a zero vector.
    PxVec3 getNormalized() const
    {
        PxReal m = magnitude();
        // The test also fails for a NaN length, so such a vector comes back as zero. An infinite
        // component still yields NaN (infinity times 1/infinity), so callers that may meet one
        // need isFinite() on the result.
        return m > 0.0f ? *this * (1.0f / m) : PxVec3();
    }
    bool isFinite() const { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }
    constexpr bool isZero() const { return x == 0.0f && y == 0.0f && z == 0.0f; }
    // fmax passes over a NaN operand, so the result is NaN only when all three components are.
    PxReal maxElement() const { return std::fmax(x, std::fmax(y, z)); }
};

constexpr PxVec3 operator*(PxReal s, const PxVec3 &v)
{
    return v * s;
}

// Rotation matrix by columns (the layout of the API the engine was written for).
struct PxMat33 {
    PxVec3 column0{1, 0, 0}, column1{0, 1, 0}, column2{0, 0, 1};

    constexpr PxMat33() = default;
    constexpr PxMat33(const PxVec3 &c0, const PxVec3 &c1, const PxVec3 &c2) : column0(c0), column1(c1), column2(c2) {}
    // The columns are the images of the three axes, so the result is their sum weighted by v: (1,
    // 0, 0) returns column0.
    constexpr PxVec3 transform(const PxVec3 &v) const { return column0 * v.x + column1 * v.y + column2 * v.z; }
};

struct PxQuat {
    PxReal x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f; // identity by default

    constexpr PxQuat() = default;
    constexpr PxQuat(PxReal x_, PxReal y_, PxReal z_, PxReal w_) : x(x_), y(y_), z(z_), w(w_) {}
    // Rotation of angle_radians about a unit axis.
    PxQuat(PxReal angle_radians, const PxVec3 &unit_axis);
    // Quaternion of a rotation matrix (orthonormal columns expected).
    explicit PxQuat(const PxMat33 &m);

    // a * b rotates by b first and then by a, so the order of the operands matters.
    constexpr PxQuat operator*(const PxQuat &q) const
    {
        return {w * q.x + q.w * x + y * q.z - q.y * z, w * q.y + q.w * y + z * q.x - q.z * x,
                w * q.z + q.w * z + x * q.y - q.x * y, w * q.w - x * q.x - y * q.y - z * q.z};
    }
    constexpr bool operator==(const PxQuat &q) const { return x == q.x && y == q.y && z == q.z && w == q.w; }
    // This is the inverse rotation only while the quaternion has unit length; nothing here divides
    // by the squared magnitude.
    constexpr PxQuat getConjugate() const { return {-x, -y, -z, w}; }
    PxReal magnitude() const { return std::sqrt(x * x + y * y + z * z + w * w); }
    PxQuat getNormalized() const
    {
        PxReal m = magnitude();
        // A zero or NaN length falls back to the identity, so the division never sees zero.
        return m > 0.0f ? PxQuat(x / m, y / m, z / m, w / m) : PxQuat();
    }
    bool isFinite() const { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && std::isfinite(w); }
    // Allows for rounding drift: a length of 1.00005 passes, 1.001 does not.
    bool isUnit() const { return isFinite() && std::fabs(magnitude() - 1.0f) < 1e-4f; }
    // Computes q v q* with two cross products instead of a matrix, and needs a unit quaternion.
    // For 90 degrees about z and v = (1, 0, 0): t = (0, 1.414, 0), v + t * w = (1, 1, 0), and u x
    // t = (-1, 0, 0) brings it to (0, 1, 0).
    constexpr PxVec3 rotate(const PxVec3 &v) const
    {
        const PxVec3 u(x, y, z);
        const PxVec3 t = u.cross(v) * 2.0f;
        return v + t * w + u.cross(t);
    }
    constexpr PxVec3 rotateInv(const PxVec3 &v) const { return getConjugate().rotate(v); }
    constexpr PxVec3 getBasisVector0() const { return rotate({1, 0, 0}); }
    constexpr PxVec3 getBasisVector1() const { return rotate({0, 1, 0}); }
    constexpr PxVec3 getBasisVector2() const { return rotate({0, 0, 1}); }
};

struct PxTransform {
    PxQuat q;
    PxVec3 p;

    constexpr PxTransform() = default;
    constexpr explicit PxTransform(const PxVec3 &position) : p(position) {}
    constexpr explicit PxTransform(const PxQuat &orientation) : q(orientation) {}
    constexpr PxTransform(const PxVec3 &position, const PxQuat &orientation) : q(orientation), p(position) {}

    constexpr PxVec3 transform(const PxVec3 &v) const { return q.rotate(v) + p; }
    // Undoes transform() in reverse order: the position comes off first, then the rotation is
    // turned back.
    constexpr PxVec3 transformInv(const PxVec3 &v) const { return q.rotateInv(v - p); }
    constexpr PxVec3 rotate(const PxVec3 &v) const { return q.rotate(v); }
    constexpr PxVec3 rotateInv(const PxVec3 &v) const { return q.rotateInv(v); }
    // this * t: first t, then this.
    constexpr PxTransform operator*(const PxTransform &t) const { return {transform(t.p), q * t.q}; }
    // Solving v' = q(v) + p for v gives the rotation q* and the position q*(-p). With p = (1, 0,
    // 0) and 90 degrees about z the inverse position is (0, 1, 0), which transform() takes back to
    // the origin. Needs a unit q.
    constexpr PxTransform getInverse() const { return {q.rotateInv(-p), q.getConjugate()}; }
    // q and -q describe the same rotation but compare unequal here, since the components are
    // matched one by one.
    constexpr bool operator==(const PxTransform &t) const { return p == t.p && q == t.q; }
    bool isFinite() const { return p.isFinite() && q.isFinite(); }
    // Stricter than isFinite(): the rotation must also have unit length, which rotateInv() and
    // getInverse() rely on.
    bool isValid() const { return p.isFinite() && q.isUnit(); }
};

// By default both corners are zero, which is a single point at the origin and not an empty box.
struct PxBounds3 {
    PxVec3 minimum, maximum;
    PxVec3 getCenter() const { return (minimum + maximum) * 0.5f; }
    // These are half sizes: corners at 0 and 4 on an axis give an extent of 2 around the centre 2.
    PxVec3 getExtents() const { return (maximum - minimum) * 0.5f; }
};

// A set of bits of an enum, as the API passes flag words.
template <typename E, typename S> class PxFlags {
public:
    constexpr PxFlags() = default;
    // Implicit, so one enumerator can be passed where a set is expected; raw bits have to be
    // converted explicitly.
    constexpr PxFlags(E e) : m_bits(static_cast<S>(e)) {}
    constexpr explicit PxFlags(S bits) : m_bits(bits) {}

    // All bits of e must be present: with bits 2 set, asking for a combined value 6 gives false.
    // An enumerator of value 0 always counts as set.
    constexpr bool isSet(E e) const { return (m_bits & static_cast<S>(e)) == static_cast<S>(e); }
    constexpr PxFlags &set(E e)
    {
        m_bits |= static_cast<S>(e);
        return *this;
    }
    constexpr PxFlags &clear(E e)
    {
        // For an S narrower than int, ~ works on a promoted int, so the result is cast back to S
        // before the mask is applied.
        m_bits &= static_cast<S>(~static_cast<S>(e));
        return *this;
    }
    constexpr PxFlags operator|(PxFlags o) const { return PxFlags(static_cast<S>(m_bits | o.m_bits)); }
    constexpr PxFlags operator|(E e) const { return *this | PxFlags(e); }
    constexpr PxFlags operator&(PxFlags o) const { return PxFlags(static_cast<S>(m_bits & o.m_bits)); }
    constexpr PxFlags operator&(E e) const { return *this & PxFlags(e); }
    // Flips every bit of S, including bits that belong to no enumerator, so the result serves as a
    // mask rather than a list of flags.
    constexpr PxFlags operator~() const { return PxFlags(static_cast<S>(~m_bits)); }
    constexpr PxFlags &operator|=(PxFlags o)
    {
        m_bits |= o.m_bits;
        return *this;
    }
    constexpr PxFlags &operator&=(PxFlags o)
    {
        m_bits &= o.m_bits;
        return *this;
    }
    constexpr bool operator==(PxFlags o) const { return m_bits == o.m_bits; }
    constexpr bool operator!=(PxFlags o) const { return m_bits != o.m_bits; }
    // Explicit, so a set can be tested in a condition but does not slip into integer arithmetic.
    constexpr explicit operator bool() const { return m_bits != 0; }
    constexpr S bits() const { return m_bits; }

private:
    S m_bits = 0;
};

// The four words a shape carries for simulation filtering and for scene queries.
struct PxFilterData {
    PxU32 word0 = 0, word1 = 0, word2 = 0, word3 = 0;
    constexpr PxFilterData() = default;
    constexpr PxFilterData(PxU32 w0, PxU32 w1, PxU32 w2, PxU32 w3) : word0(w0), word1(w1), word2(w2), word3(w3) {}
    constexpr bool operator==(const PxFilterData &o) const
    {
        return word0 == o.word0 && word1 == o.word1 && word2 == o.word2 && word3 == o.word3;
    }
};

struct PxTolerancesScale {
    PxReal length = 1.0f;
    PxReal mass = 1000.0f;
    PxReal speed = 10.0f;
    // The strict comparisons turn down zero and negative values and also NaN, which compares
    // false.
    bool isValid() const { return length > 0.0f && mass > 0.0f && speed > 0.0f; }
};

} // namespace ironfern
