/*
 * Builds a table of node-type rows, each pairing a name and a 32-bit id with typed input and
 * output ports, and appends them to a vector the caller owns. Small helpers fill in the port lists
 * that recur, and they all go through one function that builds a row with no events. Three group
 * functions push the conversion, scalar and vector rows, and the public function at the end runs
 * them in turn and adds one expression row. No state is kept between calls, so a second call on
 * the same vector appends every row again.
 */
#include "writers/value_node_types.h"

namespace ironfern::test {
namespace value_node_rows {

// Port type codes, stored as plain u32 in each port. The compiler therefore can't tell a type code
// from a node id, and swapping the two in a helper call would still build.
constexpr u32 VECTOR3 = 4, FLOAT = 5, BOOL = 6, STRING = 7, ID64 = 8, QUATERNION = 9, INTEGER = 10;

// A pure value node: its inputs, its written outputs, no events.
FlowNodeType value(const char *name, u32 id, std::vector<FlowPortType> inputs, std::vector<FlowPortType> outputs)
{
    // The initialiser is positional, so its values must stay in step with the member order of
    // FlowNodeType. The two empty braces are what leave the row without events. The port vectors
    // arrive by value and are moved on, which spares a second copy.
    return {name, id, std::move(inputs), std::move(outputs), {}, {}, 0, false, false};
}

// Two float inputs named a and b. The result type defaults to FLOAT for arithmetic, and
// comparisons pass BOOL: FloatLess gets inputs of type 5 and 5 and a result of type 6.
FlowNodeType float2(const char *name, u32 id, u32 result = FLOAT)
{
    return value(name, id, {{"a", FLOAT}, {"b", FLOAT}}, {{"result", result}});
}

// Fits only rows whose single input is named a; one-float rows with another port name call value()
// directly.
FlowNodeType float1(const char *name, u32 id)
{
    return value(name, id, {{"a", FLOAT}}, {{"result", FLOAT}});
}

FlowNodeType bool2(const char *name, u32 id)
{
    return value(name, id, {{"a", BOOL}, {"b", BOOL}}, {{"result", BOOL}});
}

// Both inputs are vectors whatever the result is. Only the result type can be overridden, so a
// mixed vector and float row such as Vector3Scale has to spell out its ports.
FlowNodeType vector2(const char *name, u32 id, u32 result = VECTOR3)
{
    return value(name, id, {{"a", VECTOR3}, {"b", VECTOR3}}, {{"result", result}});
}

// The quaternion counterpart of vector2: the result is a quaternion unless the caller passes
// another type, as the two equality rows do with BOOL.
FlowNodeType rotation2(const char *name, u32 id, u32 result = QUATERNION)
{
    return value(name, id, {{"a", QUATERNION}, {"b", QUATERNION}}, {{"result", result}});
}

// Each conversion takes one port named value and gives one named result, with the types alone
// telling the direction. ID64 is the type on the resource-name side, so StringToResourceName maps
// 7 to 8 and ResourceNameToString maps 8 back to 7.
void add_conversions(std::vector<FlowNodeType> &types)
{
    types.push_back(value("IntegerToFloat", 0x5df9d2d4u, {{"value", INTEGER}}, {{"result", FLOAT}}));
    types.push_back(value("FloatToBool", 0xe8aa019bu, {{"value", FLOAT}}, {{"result", BOOL}}));
    types.push_back(value("BoolToString", 0xd266a6b1u, {{"value", BOOL}}, {{"result", STRING}}));
    types.push_back(value("FloatToString", 0x361a1831u, {{"value", FLOAT}}, {{"result", STRING}}));
    types.push_back(value("FloatToVector3", 0x618b9155u, {{"value", FLOAT}}, {{"result", VECTOR3}}));
    types.push_back(value("Vector3ToString", 0xc67107ffu, {{"value", VECTOR3}}, {{"result", STRING}}));
    types.push_back(value("QuaternionToString", 0x22eccaa2u, {{"value", QUATERNION}}, {{"result", STRING}}));
    types.push_back(value("StringToResourceName", 0x34c6c7a5u, {{"value", STRING}}, {{"result", ID64}}));
    types.push_back(value("ResourceNameToString", 0xdc343bb9u, {{"value", ID64}}, {{"result", STRING}}));
    // These rows bypass value() because they need an event: no ports at all, just one event named
    // in. The first element must be written as std::pair, since the list's element type is deduced
    // from it and the bare braces after it are then converted to that type.
    for (const auto &[name, id] : {std::pair{"NoOpC", 0xe57faf5fu}, {"NoOpD", 0x1f52c21au}, {"NoOpE", 0x53631459u}})
        types.push_back({name, id, {}, {}, {"in"}, {}, 0, false, false});
}

void add_scalars(std::vector<FlowNodeType> &types)
{
    types.push_back(float2("FloatAdd", 0x534ca88fu));
    types.push_back(float2("FloatSubtract", 0x3b8af098u));
    types.push_back(float2("FloatMultiply", 0x21bba738u));
    types.push_back(float2("FloatDivide", 0x5a1374abu));
    types.push_back(float2("FloatModulo", 0x9d7dca49u));
    types.push_back(float2("FloatPower", 0x21e1cde6u));
    types.push_back(float2("FloatMax", 0x5f6f4dddu));
    types.push_back(float2("FloatMin", 0x7b036730u));
    // Shared by the clamp and normalize rows. value() takes its ports by value, so each call works
    // on its own copy and the first leaves this list intact for the second.
    const std::vector<FlowPortType> range = {{"value", FLOAT}, {"min", FLOAT}, {"max", FLOAT}};
    types.push_back(value("FloatClamp", 0x9309cda6u, range, {{"result", FLOAT}}));
    types.push_back(value("FloatLerp", 0x72ae0c3eu, {{"a", FLOAT}, {"b", FLOAT}, {"t", FLOAT}}, {{"result", FLOAT}}));
    types.push_back(value("FloatNormalizeToRange", 0x36b3bb17u, range, {{"result", FLOAT}}));
    types.push_back(float1("FloatAbs", 0x458ce45du));
    types.push_back(float1("FloatCeil", 0x04275185u));
    types.push_back(float1("FloatFloor", 0x1c4a239bu));
    types.push_back(float1("FloatRound", 0x11e66b79u));
    types.push_back(float1("FloatFraction", 0xba4c46c2u));
    types.push_back(float1("FloatSign", 0x9e4a31d4u));
    types.push_back(float1("FloatSquareRoot", 0xc06c4eb4u));
    types.push_back(float1("FloatSquare", 0xb4f5bc68u));
    // Written out because the ports are named min and max; float2 would name them a and b.
    types.push_back(value("FloatRandom", 0x2525ca66u, {{"min", FLOAT}, {"max", FLOAT}}, {{"result", FLOAT}}));
    types.push_back(value("SineDegrees", 0x8d174511u, {{"angle", FLOAT}}, {{"result", FLOAT}}));
    types.push_back(value("CosineDegrees", 0x1506c128u, {{"angle", FLOAT}}, {{"result", FLOAT}}));
    types.push_back(value("TangentDegrees", 0xd0ef3beau, {{"angle", FLOAT}}, {{"result", FLOAT}}));
    types.push_back(float1("ArcSineDegrees", 0x4e584b4fu));
    types.push_back(float1("ArcCosineDegrees", 0xf0b53fd8u));
    // The x port comes before y, the reverse of the argument order of std::atan2.
    types.push_back(value("ArcTangent2Degrees", 0xbc1199f4u, {{"x", FLOAT}, {"y", FLOAT}}, {{"result", FLOAT}}));
    // From here the third argument replaces the default FLOAT result with BOOL, while both inputs
    // stay floats.
    types.push_back(float2("FloatEqual", 0x759291edu, BOOL));
    types.push_back(float2("FloatNotEqual", 0x3742302fu, BOOL));
    types.push_back(float2("FloatGreater", 0x8e1d5c97u, BOOL));
    types.push_back(float2("FloatGreaterOrEqual", 0xe5cee75bu, BOOL));
    types.push_back(float2("FloatLess", 0xe1c36d0du, BOOL));
    types.push_back(float2("FloatLessOrEqual", 0xece089bau, BOOL));
    types.push_back(bool2("BoolAnd", 0x486fb197u));
    types.push_back(bool2("BoolOr", 0x3cca9717u));
    types.push_back(bool2("BoolXor", 0xe709c446u));
    // Has one input, so bool2, which always adds a b port, doesn't fit.
    types.push_back(value("BoolNot", 0xf6996e33u, {{"a", BOOL}}, {{"result", BOOL}}));
    types.push_back(bool2("BoolEqual", 0x0a5a0776u));
    types.push_back(bool2("BoolNotEqual", 0x6db9263du));
}

void add_vectors(std::vector<FlowNodeType> &types)
{
    types.push_back(vector2("Vector3Add", 0x5f4db633u));
    types.push_back(vector2("Vector3Subtract", 0x5bf9e92du));
    types.push_back(vector2("Vector3Multiply", 0x347997f2u));
    types.push_back(value("Vector3Scale", 0x1dff68c1u, {{"vector", VECTOR3}, {"scale", FLOAT}}, {{"result", VECTOR3}}));
    types.push_back(
        value("Vector3DivideByScalar", 0xee74d91eu, {{"vector", VECTOR3}, {"divisor", FLOAT}}, {{"result", VECTOR3}}));
    types.push_back(
        value("Vector3AddScalar", 0x83a05f90u, {{"vector", VECTOR3}, {"value", FLOAT}}, {{"result", VECTOR3}}));
    types.push_back(
        value("Vector3SubtractScalar", 0xc56e675fu, {{"vector", VECTOR3}, {"value", FLOAT}}, {{"result", VECTOR3}}));
    types.push_back(value("Vector3Length", 0x0fadfa08u, {{"vector", VECTOR3}}, {{"result", FLOAT}}));
    types.push_back(value("Vector3Normalize", 0x6d0eba8bu, {{"vector", VECTOR3}}, {{"result", VECTOR3}}));
    // The dot product is a scalar, so the default vector result is overridden with FLOAT; the
    // cross product below keeps the default.
    types.push_back(vector2("Vector3Dot", 0xf9612ecfu, FLOAT));
    types.push_back(vector2("Vector3Cross", 0xd3e93c9fu));
    types.push_back(
        value("Vector3Lerp", 0xbfe411fcu, {{"a", VECTOR3}, {"b", VECTOR3}, {"t", FLOAT}}, {{"result", VECTOR3}}));
    types.push_back(vector2("Vector3Equal", 0x969cfdbeu, BOOL));
    types.push_back(vector2("Vector3NotEqual", 0x82777d8fu, BOOL));
    types.push_back(
        value("Vector3Make", 0x5b3a491au, {{"x", FLOAT}, {"y", FLOAT}, {"z", FLOAT}}, {{"result", VECTOR3}}));
    // The mirror of Vector3Make: one vector in and three separate float outputs, so this row has
    // no port named result.
    types.push_back(
        value("Vector3Split", 0x65f69213u, {{"vector", VECTOR3}}, {{"x", FLOAT}, {"y", FLOAT}, {"z", FLOAT}}));
    // The empty braces make an empty input list, so this node has an output but no inputs.
    types.push_back(value("Vector3RandomDirection", 0x64702046u, {}, {{"result", VECTOR3}}));
    types.push_back(
        value("Vector3RandomInBox", 0x2d5f0ce4u, {{"min", VECTOR3}, {"max", VECTOR3}}, {{"result", VECTOR3}}));
    types.push_back(rotation2("QuaternionMultiply", 0xe1218cfeu));
    types.push_back(value("QuaternionLerp", 0x6311fa2bu, {{"a", QUATERNION}, {"b", QUATERNION}, {"t", FLOAT}},
                          {{"result", QUATERNION}}));
    types.push_back(rotation2("QuaternionEqual", 0xe952c2d5u, BOOL));
    types.push_back(rotation2("QuaternionNotEqual", 0x8a4f2554u, BOOL));
    types.push_back(
        value("QuaternionFromAxisAngle", 0xfc30e16bu, {{"axis", VECTOR3}, {"angle", FLOAT}}, {{"result", QUATERNION}}));
    types.push_back(
        value("QuaternionToAxisAngle", 0x94823c81u, {{"rotation", QUATERNION}}, {{"axis", VECTOR3}, {"angle", FLOAT}}));
    types.push_back(value("QuaternionFromEuler", 0xabffea66u, {{"x", FLOAT}, {"y", FLOAT}, {"z", FLOAT}},
                          {{"result", QUATERNION}}));
    types.push_back(value("QuaternionToEuler", 0x6c6e54bcu, {{"rotation", QUATERNION}},
                          {{"x", FLOAT}, {"y", FLOAT}, {"z", FLOAT}}));
    // Both operands are quaternion ports here, despite the name; no Euler angles appear as
    // separate floats as they do in QuaternionFromEuler.
    types.push_back(rotation2("QuaternionAddEuler", 0x44750860u));
    types.push_back(value("QuaternionScaleEuler", 0x4c876ba7u, {{"rotation", QUATERNION}, {"factor", FLOAT}},
                          {{"result", QUATERNION}}));
    types.push_back(value("QuaternionLookRotation", 0xa1eeeee5u, {{"forward", VECTOR3}, {"up", VECTOR3}},
                          {{"result", QUATERNION}}));
    // The outputs are listed x, z, y, and the vector keeps that order, so code that goes by
    // position finds z at index 1 and y at index 2.
    types.push_back(value("QuaternionAxes", 0xf1ae00c8u, {{"rotation", QUATERNION}},
                          {{"x", VECTOR3}, {"z", VECTOR3}, {"y", VECTOR3}}));
}

} // namespace value_node_rows

// Rows already in the vector are kept, and new ones follow in call order: conversions, scalars,
// vectors, then MathExpression last. Nothing checks for a repeated name or id.
void add_value_node_types(std::vector<FlowNodeType> &types)
{
    using namespace value_node_rows;
    add_conversions(types);
    add_scalars(types);
    add_vectors(types);
    FlowNodeType expression =
        value("MathExpression", 0x5a263391u, {{"a", FLOAT}, {"b", FLOAT}, {"c", FLOAT}, {"d", FLOAT}},
              {{"out1", FLOAT}, {"out2", FLOAT}});
    // value() leaves the event lists empty and the flag false, so both are set on the local row
    // before it is pushed. push_back stores a copy, and changes made to the local afterwards would
    // not reach the table.
    expression.input_events = {"init"};
    expression.expression = true;
    types.push_back(expression);
}

} // namespace ironfern::test
