/*
 * Builds the complete node-type table once and answers lookups in it by name. The first call to
 * flow_node_types() runs the group functions in turn, each appending its rows to one vector; later
 * calls return that same vector. Most groups describe their rows through small local helpers that
 * fix the event names, and write out in full the rows that do not fit. The order of ports within a
 * row matters, because it sets the order of the node's slots. find_flow_node_type() searches a
 * table by name, and flow_value_type_size() gives the byte width that belongs to a port's value
 * type.
 */
#include "writers/flow_node_types.h"

#include "writers/value_node_types.h"
#include "writers/flow_control_node_types.h"

namespace ironfern::test {

namespace {

// Value types used by several groups; the rarer ones are declared again inside the functions that
// need them. flow_value_type_size() spells the same numbers as bare case labels, so a changed
// number has to be changed there and in every local copy too.
constexpr u32 UNIT = 1, VECTOR3 = 4, FLOAT = 5, BOOL = 6, STRING = 7, INTEGER = 10, ID32 = 15, ENTITY = 16;

// Makes an event row that can be turned on and off: two input events, one "out" event and a
// "disabled" output slot that holds the state. The listener number is passed on as given, and -1
// is what a row without one carries.
FlowNodeType switchable_event(const char *name, u32 id, i32 listener = -1)
{
    // The ninth value is true here and in subject_event(), while the rows written out in full in
    // this file pass false there. Events added through either helper therefore get the flag
    // without spelling it.
    return {name, id, {}, {{"disabled", BOOL}}, {"enable", "disable"}, {"out"}, 0, false, true, listener};
}

// Makes an event row whose one output slot carries the thing the event is about, under the name
// and type the caller gives. It has no input events, so unlike switchable_event() it offers no way
// to disable it, and its listener stays at the default.
FlowNodeType subject_event(const char *name, u32 id, const char *subject, u32 value_type)
{
    return {name, id, {}, {{subject, value_type}}, {}, {"out"}, 0, false, true};
}

// Engine events, level events, sub-flow outputs and gates.
void add_engine_event_types(std::vector<FlowNodeType> &types)
{
    // Of the switchable events only these three level events have a listener number: 4, 5 and 3.
    // InputButton and InputAxis take 0 and 1, so a new listener must not reuse any of these five.
    types.push_back(switchable_event("LevelLoadedEvent", 0xd45348e4u, 4));
    types.push_back(switchable_event("LevelShutdownEvent", 0xeaf4df87u, 5));
    types.push_back(switchable_event("LevelUpdateEvent", 0xaa8126c1u, 3));
    types.push_back(switchable_event("ExternalEventA", 0x00f5ff38u));
    types.push_back(switchable_event("ExternalEventB", 0x07a2e0c5u));
    types.push_back(switchable_event("ExternalEventC", 0x7b2b7c42u));
    types.push_back(switchable_event("ExternalEventD", 0xa4ac850fu));
    types.push_back(subject_event("UnitSpawnedEvent", 0xc72f6848u, "unit", UNIT));
    types.push_back(subject_event("UnitUnspawnedEvent", 0xef55a45bu, "unit", UNIT));
    types.push_back(subject_event("UnitEventA", 0x6d9fd846u, "unit", UNIT));
    types.push_back(subject_event("UnitEventB", 0xfd532bd5u, "unit", UNIT));
    types.push_back(subject_event("EntitySpawnedEvent", 0x78a6e1b1u, "entity", ENTITY));
    types.push_back(subject_event("EntityUnspawnedEvent", 0x3afb1c4fu, "entity", ENTITY));
    types.push_back(subject_event("EntityEventA", 0xbba32436u, "entity", ENTITY));
    types.push_back(subject_event("EntityEventB", 0xbcb35b4eu, "entity", ENTITY));
    // The two rows from here send something out of the flow and have no output event, so nothing
    // can be chained after them.
    types.push_back({"TriggerLevelEvent", 0x8c1f3269u, {{"event", ID32}}, {}, {"in"}, {}, 0, false, false});
    types.push_back({"RaiseSubflowOutput", 0xa382090au, {{"port", INTEGER}}, {}, {"in"}, {}, 0, false, false});
    // "open" is both an input event and the name of the integer output slot. Events and ports live
    // in separate lists, so the two do not clash.
    types.push_back({"Gate", 0x251c333fu, {}, {{"open", INTEGER}}, {"in", "open", "close", "toggle"}, {"passed"}, 0,
                     false, false});
}

// Controller buttons and axes (filed as listeners), touch panel values, and the application's facts and quit.
void add_input_and_application_types(std::vector<FlowNodeType> &types)
{
    // The ports that button and axis rows start with. InputButton ends up with controller, index,
    // button and InputAxis with controller, index, axis, so the control's own id is the third slot
    // in both.
    const std::vector<FlowPortType> controller = {{"controller", ID32}, {"index", FLOAT}};
    // The list is taken by value, so the port is added to a copy and the shared base list stays at
    // two ports for the next use.
    auto with = [](std::vector<FlowPortType> ports, FlowPortType port) {
        ports.push_back(port);
        return ports;
    };
    // The last value is the listener number. A button reports a FLOAT and an axis a VECTOR3, so
    // the two "value" outputs differ in width, 4 and 12 bytes.
    types.push_back({"InputButton", 0x0163c882u, with(controller, {"button", ID32}), {{"value", FLOAT}}, {},
                     {"pressed", "released", "held"}, 0, false, false, 0});
    types.push_back({"InputAxis", 0xd1041674u, with(controller, {"axis", ID32}), {{"value", VECTOR3}}, {},
                     {"changed"}, 0, false, false, 1});
    // Shared by the five queries about one contact; TouchContactCount asks about the whole panel
    // and so lists the panel port alone.
    const std::vector<FlowPortType> contact = {{"panel", FLOAT}, {"contact", FLOAT}};
    types.push_back({"TouchContactCount", 0x83828928u, {{"panel", FLOAT}}, {{"count", FLOAT}}, {}, {}, 0, false,
                     false});
    types.push_back({"TouchContactLocation", 0xb76f0fbbu, contact, {{"location", VECTOR3}}, {}, {}, 0, false, false});
    types.push_back({"TouchContactDelta", 0x97877a42u, contact, {{"delta", VECTOR3}}, {}, {}, 0, false, false});
    types.push_back({"TouchContactPressure", 0x7b896065u, contact, {{"pressure", FLOAT}}, {}, {}, 0, false, false});
    types.push_back({"TouchContactEdge", 0x2107acdau, contact, {{"edge", STRING}}, {}, {}, 0, false, false});
    types.push_back({"IsPrimaryTouchContact", 0xcdf8cf65u, contact, {{"primary", BOOL}}, {}, {}, 0, false, false});
    types.push_back({"EnableSimulatedTouchPanel", 0xe4ef1c15u, {{"enabled", BOOL}}, {}, {"in"}, {"done"}, 0, false,
                     false});
    // From here to ApplicationTime the queries have an "in" event but no output event, whereas the
    // touch queries above have neither.
    types.push_back({"WindowResolution", 0x0fddab7bu, {}, {{"width", FLOAT}, {"height", FLOAT}}, {"in"}, {}, 0, false,
                     false});
    types.push_back({"BuildConfiguration", 0x645e24cbu, {}, {{"name", STRING}}, {"in"}, {}, 0, false, false});
    types.push_back({"PlatformName", 0x52d375a4u, {}, {{"name", STRING}}, {"in"}, {}, 0, false, false});
    types.push_back({"ApplicationTime", 0xddc0b7beu, {}, {{"time", FLOAT}}, {"in"}, {}, 0, false, false});
    types.push_back({"QuitApplication", 0x666ffde8u, {{"code", FLOAT}}, {}, {"in"}, {}, 0, false, false});
}

// The script nodes: their ports of type 0 take any value; LuaFunction's ports come from each node's source.
void add_script_types(std::vector<FlowNodeType> &types)
{
    // Type 0 has no width in flow_value_type_size(), which answers 0 for it, so the size of such a
    // port has to come from the value that is given to it.
    const std::vector<FlowPortType> arguments = {{"a1", 0}, {"a2", 0}, {"a3", 0}, {"a4", 0}, {"a5", 0}};
    // The -1 is the default listener, spelled out only because the initialiser is positional and
    // the flag after it must be set. All four script rows set that flag; their static blocks take
    // 40, 48, 48 and 4 bytes.
    types.push_back({"LuaFunction", 0xa9a0423eu, {}, {}, {"in"}, {}, 40, false, false, -1, true});
    types.push_back({"LuaCallFunction", 0x1fc974f6u, arguments, {}, {"in"}, {"done"}, 48, false, false, -1, true});
    types.push_back({"LuaChunk", 0x28a05d4fu, arguments, {}, {"in"}, {"done"}, 48, false, false, -1, true});
    types.push_back({"WorldCallback", 0x7a3d57acu, {{"unit", UNIT}}, {}, {"in"}, {"done"}, 4, false, false, -1, true});
}

// Entity properties, poses and units; the entity-flow and entity-spawn nodes with an empty entity-flow block (no
// forwarded inputs, no outputs, no values), the spawn node's spawn and unspawn inputs 0 and 1.
void add_entity_types(std::vector<FlowNodeType> &types)
{
    constexpr u32 QUATERNION = 9, ID64 = 8;
    // This array and the two id arrays below are parallel and read with one index. For i = 2 the
    // loop makes GetEntityQuaternionProperty with 0x0bebfe8a and SetEntityQuaternionProperty with
    // 0xbb18507b, so a kind that is inserted or moved needs the same change in all three arrays,
    // and a new kind also needs a higher loop bound.
    const std::pair<const char *, u32> kinds[] = {{"Bool", BOOL}, {"Float", FLOAT}, {"Quaternion", QUATERNION},
                                                   {"String", STRING}, {"Vector", VECTOR3}};
    const u32 getters[] = {0xefef6544u, 0xfda2e56au, 0x0bebfe8au, 0x7f49af5du, 0xe95b15d2u};
    const u32 setters[] = {0x090f9744u, 0x0a73131au, 0xbb18507bu, 0x0bd57b32u, 0x6506b889u};
    // These three ports open both the getter and the setter, so entity, component and property
    // keep the same slots in either. Their widths are 4, 16 and 132 bytes, 152 together.
    const std::vector<FlowPortType> property = {{"entity", ENTITY}, {"component", ID64}, {"property", STRING}};
    for (u32 i = 0; i < 5; ++i) {
        // Copied anew on each pass; appending to the shared list would leave the value ports of
        // earlier kinds in the later rows. The value ends up as the fourth input.
        std::vector<FlowPortType> with_value = property;
        with_value.push_back({"value", kinds[i].second});
        types.push_back({std::string("GetEntity") + kinds[i].first + "Property", getters[i], property,
                         {{"value", kinds[i].second}}, {"in"}, {}, 0, false, false});
        types.push_back({std::string("SetEntity") + kinds[i].first + "Property", setters[i], with_value, {}, {"in"},
                         {"done"}, 0, false, false});
    }
    // Four poses give eight rows. Unlike the property kinds above, each entry holds its name, both
    // ids and its type together, so there is no index to keep in step.
    const struct {
        const char *name;
        u32 getter, setter, value_type;
    } poses[] = {{"LocalPosition", 0x9172c6a7u, 0xdc237fdbu, VECTOR3},
                 {"LocalRotation", 0x451d55b0u, 0x778014b2u, QUATERNION},
                 {"WorldPosition", 0xfbddf088u, 0xb420e4ddu, VECTOR3},
                 {"WorldRotation", 0x44edafebu, 0xbd032aaau, QUATERNION}};
    for (const auto &pose : poses) {
        // The port name follows from the type alone: any VECTOR3 pose gets "position" and
        // everything else "rotation". A scale, also a VECTOR3, would need its own case here.
        const char *port = pose.value_type == VECTOR3 ? "position" : "rotation";
        types.push_back({std::string("GetEntity") + pose.name, pose.getter, {{"entity", ENTITY}},
                         {{port, pose.value_type}}, {"in"}, {}, 0, false, false});
        types.push_back({std::string("SetEntity") + pose.name, pose.setter, {{"entity", ENTITY}, {port, pose.value_type}},
                         {}, {"in"}, {"done"}, 0, false, false});
    }
    types.push_back({"GetEntityUnit", 0xa90f4f17u, {{"entity", ENTITY}}, {{"unit", UNIT}}, {"in"}, {}, 0, false, false});
    // Declares no events of its own: with its empty entity-flow block the row offers only the
    // entity input.
    types.push_back({"EntityFlow", 0xebe6e7dcu, {{"entity", ENTITY}}, {}, {}, {}, 44, false, false});
    // The block is 16 bytes larger than EntityFlow's 44, as much as the four words 0, 1, 0, 1
    // given at the end of the row take. The listener and the two flags before them are spelled out
    // only to reach that position.
    types.push_back({"SpawnEntity", 0x78e4576du, {{"resource", ID64}}, {{"entity", ENTITY}}, {"spawn", "unspawn"},
                     {"spawned", "unspawned"}, 60, false, false, -1, false, false, {0, 1, 0, 1}});
}

// Unit spawning, unit flows, unit objects and data, node transforms. The unit-flow types' static blocks hold their
// sub-flow interface (the spawn at pose after its 64-byte pose); a spawn node's two ports follow it.
void add_unit_types(std::vector<FlowNodeType> &types)
{
    constexpr u32 ID64 = 8, QUATERNION = 9, ACTOR = 2, MESH = 3, LIGHT = 11, CAMERA = 12, MOVER = 13;
    const FlowPortType unit{"unit", UNIT};
    // Fits nodes that do something and then pass control on: "in", then "out", with no output
    // ports. The entity setters above end in "done" instead, and a connection has to use the name
    // that the row declares.
    auto action = [&types](const char *name, u32 id, std::vector<FlowPortType> inputs) {
        types.push_back({name, id, std::move(inputs), {}, {"in"}, {"out"}, 0, false, false});
    };
    // Fits nodes that only fill output slots. They have an "in" event but nothing leaves them, so
    // the flow cannot continue from a value node.
    auto value = [&types](const char *name, u32 id, std::vector<FlowPortType> inputs,
                          std::vector<FlowPortType> outputs) {
        types.push_back({name, id, std::move(inputs), std::move(outputs), {"in"}, {}, 0, false, false});
    };
    // The interface takes 32 bytes, the whole block of UnitFlow, and two 4-byte ports follow it,
    // which makes 40. The final 0 says that the interface starts at the beginning of the block.
    types.push_back({"SpawnUnit", 0x120e97e5u, {{"unit_name", ID64}, {"position", VECTOR3}, {"rotation", QUATERNION}},
                     {{"spawned_unit", UNIT}}, {"spawn", "unspawn"}, {"spawned", "unspawned"}, 40, false, false, -1,
                     false, false, {}, 0});
    // The 64-byte pose stands first here, so the interface starts at 64 and the block is 64 + 32 +
    // 8 = 104 bytes. The pose is part of the static block and not an input, which is why the
    // position and rotation ports of SpawnUnit are absent.
    types.push_back({"SpawnUnitAtPose", 0xaef56503u, {{"unit_name", ID64}}, {{"spawned_unit", UNIT}},
                     {"spawn", "unspawn"}, {"spawned", "unspawned"}, 104, false, false, -1, false, false,
                     {}, 64});
    types.push_back({"UnitFlow", 0x7eb36735u, {unit}, {}, {}, {}, 32, false, false});
    types.push_back({"UnspawnUnit", 0x12d4cebdu, {unit}, {}, {"in"}, {"out"}, 0, false, false});
    // The two input events have an output event each, in the same order: link with linked, unlink
    // with unlinked. Both inputs are units, so only their order tells child from parent.
    types.push_back({"LinkUnit", 0x2071aa30u, {{"child", UNIT}, {"parent", UNIT}}, {}, {"link", "unlink"},
                     {"linked", "unlinked"}, 8, false, false});
    action("TriggerUnitFlowEvent", 0xced024e1u, {unit, {"event", ID32}});
    value("IsUnitAlive", 0x5cefed0eu, {unit}, {{"alive", BOOL}});
    value("IsUnitOfResource", 0x0e083547u, {unit, {"unit_name", ID64}}, {{"result", BOOL}});
    value("GetActor", 0x24995f35u, {unit, {"index", FLOAT}, {"name", STRING}}, {{"actor", ACTOR}});
    value("GetActorCount", 0x0171ea0fu, {unit}, {{"count", FLOAT}});
    action("CreateActor", 0x04fa6154u, {unit, {"name", STRING}, {"velocity_factor", FLOAT}});
    action("DestroyActor", 0x1e3c4733u, {unit, {"name", STRING}});
    value("GetMesh", 0xa0ac4977u, {unit, {"name", STRING}}, {{"mesh", MESH}});
    value("GetLight", 0xf36b5f75u, {unit, {"name", STRING}}, {{"light", LIGHT}});
    value("GetCamera", 0x58f63de6u, {unit, {"name", STRING}}, {{"camera", CAMERA}});
    // Written out in full because it has output ports as well as an "out" event, a mixture that
    // neither action nor value produces.
    types.push_back({"UnitMeshRaycast", 0x293f74c8u,
                     {unit, {"origin", VECTOR3}, {"direction", VECTOR3}, {"length", FLOAT}, {"include_hidden", BOOL}},
                     {{"hit", BOOL}, {"distance", FLOAT}, {"normal", VECTOR3}, {"mesh", MESH}, {"material", ID64}},
                     {"in"}, {"out"}, 0, false, false});
    value("GetCurrentMover", 0xcf488c28u, {unit}, {{"mover", MOVER}});
    action("SetMover", 0x5de54d79u, {unit, {"name", STRING}});
    action("SetVisibility", 0x9779a629u, {unit, {"group", ID64}, {"visible", BOOL}});
    value("GetUnitId", 0x485e0706u, {unit}, {{"text", STRING}});
    value("GetUnitResourceName", 0x4b3e4383u, {unit}, {{"text", STRING}});
    value("GetUnitProperty", 0xbb97a511u, {unit, {"path", STRING}}, {{"value", FLOAT}});
    action("SetUnitProperty", 0xa0902a0fu, {unit, {"path", STRING}, {"value", FLOAT}});
    // Six kinds give twelve rows. The name text is "Number" where the value type is FLOAT, and
    // "Id" where it is ID64.
    const struct {
        const char *kind;
        u32 getter, setter, type;
    } data[] = {{"Bool", 0xa31af27au, 0x1c8516efu, BOOL},           {"Number", 0xdb29b979u, 0x8d5d095bu, FLOAT},
                {"String", 0xe433d094u, 0x22cacf36u, STRING},       {"Vector3", 0x7ef6009du, 0x75892658u, VECTOR3},
                {"Quaternion", 0xf05e9257u, 0x06ac79a7u, QUATERNION}, {"Id", 0xeb768783u, 0x0b2c9918u, ID64}};
    for (const auto &d : data) {
        // The joined name is a temporary that lives until the end of the statement. That is long
        // enough, because the helper builds the row before it returns and the row keeps its own
        // copy of the text.
        value(("GetUnitData" + std::string(d.kind)).c_str(), d.getter, {unit, {"key", STRING}}, {{"value", d.type}});
        action(("SetUnitData" + std::string(d.kind)).c_str(), d.setter, {unit, {"key", STRING}, {"value", d.type}});
    }
    // Nodes are named by an ID64, which takes a 16-byte slot, while the unit takes 4.
    const FlowPortType node{"node", ID64};
    value("GetNodeLocalPosition", 0x9b627d3bu, {unit, node}, {{"position", VECTOR3}});
    value("GetNodeLocalRotation", 0x9ada86f5u, {unit, node}, {{"rotation", QUATERNION}});
    value("GetNodeLocalScale", 0x25468775u, {unit, node}, {{"scale", VECTOR3}});
    value("GetNodeWorldPosition", 0x6077eab4u, {unit, node}, {{"position", VECTOR3}});
    value("GetNodeWorldRotation", 0xa5d4d1f8u, {unit, node}, {{"rotation", QUATERNION}});
    const FlowPortType teleport{"teleport", BOOL};
    action("SetNodeLocalPosition", 0xf982b477u, {unit, {"position", VECTOR3}, node, teleport});
    // The unit is the last input here and the first in the position and scale rows around it.
    // Putting the rows into one pattern would move the slots: rotation, node, teleport and unit
    // are now slots 0 to 3.
    action("SetNodeLocalRotation", 0x4955664eu, {{"rotation", QUATERNION}, node, teleport, unit});
    action("SetNodeLocalScale", 0x71190be2u, {unit, {"scale", VECTOR3}, node, teleport});
    // In MoveNode and RotateNode the node follows the unit directly, ahead of the amounts, unlike
    // in the setters above.
    action("MoveNode", 0x18fe10eau, {unit, node, {"offset", VECTOR3}, {"velocity", VECTOR3}, teleport});
    action("RotateNode", 0x263b593cu, {unit, node, {"rotation", QUATERNION}, {"angular_velocity", VECTOR3}, teleport});
    action("UpdateUnit", 0x893deccbu, {unit});
    // The pose is a single port of the matrix type, 64 bytes wide, and not a separate position and
    // rotation.
    action("SetUnitWorldPose", 0xaba6921au, {unit, {"pose", FLOW_MATRIX4X4_LITERAL}});
}

// State machines, blenders and simple animations; level stories, sound-scape sources and named events; sound events.
// PlaySimpleAnimation keeps its resume time in an input (a value given to it is where the node keeps the time; the
// largest float, 3.4028235e38, starts at the start frame), since its loop input follows it. PlayLevelStory's static
// block names no story (0xFFFFFFFF): the source names none.
void add_animation_types(std::vector<FlowNodeType> &types)
{
    constexpr u32 ID64 = 8, QUATERNION = 9;
    const FlowPortType unit{"unit", UNIT};
    // The base of the two simple animation rows. The unit sits fourth, after three floats, so
    // these rows cannot be read as if the unit were slot 0.
    const std::vector<FlowPortType> simple = {{"start_frame", FLOAT}, {"end_frame", FLOAT}, {"speed", FLOAT}, unit,
                                              {"animation", ID64}};
    // Adds several ports at once, in the order given, to a copy of the base list.
    // PlaySimpleAnimation gets time as slot 5 and loop as slot 6; PlayStopSimpleAnimation has no
    // time, so its loop is slot 5.
    auto with = [](std::vector<FlowPortType> ports, std::vector<FlowPortType> more) {
        ports.insert(ports.end(), more.begin(), more.end());
        return ports;
    };
    types.push_back({"TriggerStateMachineEvent", 0xb3d820f5u, {unit, {"event", STRING}}, {}, {"in"}, {"done"}, 0,
                     false, false});
    types.push_back({"SetStateMachineConstraintTarget", 0x6f0963d1u,
                     {unit, {"target", STRING}, {"position", VECTOR3}, {"rotation", QUATERNION}}, {}, {"in"},
                     {"done"}, 0, false, false});
    // The two variable rows have no output event, while the trigger and the constraint target
    // above end in "done".
    types.push_back({"GetStateMachineVariable", 0xd484c492u, {unit, {"variable", STRING}}, {{"value", FLOAT}}, {"in"},
                     {}, 0, false, false});
    types.push_back({"SetStateMachineVariable", 0x5629709cu, {unit, {"variable", STRING}, {"value", FLOAT}}, {},
                     {"in"}, {}, 0, false, false});
    // Both blend rows use these ports and event lists and differ only in name and id, so an edit
    // here changes the two nodes together.
    const std::vector<FlowPortType> blend = {{"animation", ID64}, {"speed", FLOAT}, {"blend_time", FLOAT},
                                             {"loop", BOOL}, unit};
    // The lists are matched by position: play with played, stop with stopped, pause with paused,
    // resume with resumed. An event added to one needs its partner at the same place in the other.
    const std::vector<std::string> blend_in = {"play", "stop", "pause", "resume"},
                                   blend_out = {"played", "stopped", "paused", "resumed"};
    types.push_back({"BlendAnimation", 0x09ac4ea0u, blend, {{"animation_id", INTEGER}}, blend_in, blend_out, 0,
                     false, false});
    types.push_back({"BlendAnimationOnLayer", 0x75e113c0u, blend, {{"animation_id", INTEGER}}, blend_in, blend_out,
                     0, false, false});
    types.push_back({"PlaySimpleAnimation", 0x7153cf0du, with(simple, {{"time", FLOAT}, {"loop", BOOL}}), {},
                     {"play", "stop", "reverse", "first_frame", "last_frame"}, {"finished"}, 0, false, false});
    types.push_back({"PlayStopSimpleAnimation", 0xb8ccf691u, with(simple, {{"loop", BOOL}}), {}, {"play", "stop"},
                     {"started", "stopped"}, 0, false, false});
    // Three words of 4 bytes fill the 12-byte block. The story id starts at 0xbf800000, which is
    // -1.0 as a float: the port is a FLOAT, so the integer pattern 0xffffffff would be a NaN in
    // it.
    types.push_back({"PlayLevelStory", 0xa54dd4cau,
                     {{"start_time", FLOAT}, {"speed", FLOAT}, {"loop_mode", STRING}, {"loop_start", FLOAT},
                      {"loop_end", FLOAT}},
                     {{"story_id", FLOAT, 0xbf800000u}}, {"play", "stop", "reverse"}, {"played", "stopped", "reversed"},
                     12, false, false, -1, false, false, {0xffffffffu, 0, 0}});
    // Three input events and no output event; the source is given by an integer.
    types.push_back({"SetLevelSoundScapeSource", 0x23991e09u, {{"source", INTEGER}}, {}, {"on", "no_new_sounds", "off"},
                     {}, 0, false, false});
    types.push_back({"TriggerFlowEventByName", 0x043ee85du, {{"event", STRING}}, {}, {"in"}, {}, 0, false, false});
    // The first two output events answer play and stop, while "finished" has no input event of its
    // own. As with the story id, the playing id is a FLOAT that starts at -1.0.
    types.push_back({"PlaySoundEvent", 0x0ef6b141u,
                     {{"event", ID64}, unit, {"node", ID64}, {"position", VECTOR3}},
                     {{"playing_id", FLOAT, 0xbf800000u}}, {"play", "stop"}, {"played", "stopped", "finished"}, 0,
                     false, false});
    // This row and the next differ in the type of "value", ID64 here and FLOAT there. The inputs
    // ahead of "parameter" are therefore 4 + 16 = 20 bytes wide in this row and 4 + 4 = 8 in the
    // next.
    types.push_back({"SetSoundParameterValue", 0x61a8e479u,
                     {{"playing_id", FLOAT}, {"value", ID64}, {"parameter", ID32}}, {}, {"in"}, {}, 0, false, false});
    types.push_back({"SetSoundParameter", 0x6ef5681fu, {{"playing_id", FLOAT}, {"value", FLOAT}, {"parameter", ID32}},
                     {}, {"in"}, {}, 0, false, false});
}

// Physics actors, movers, rays and physics events. Actions take a unit (slot 0) and an actor (slot 1); queries an
// actor; the event types' slots are all written by their owners' records.
void add_physics_types(std::vector<FlowNodeType> &types)
{
    constexpr u32 QUATERNION = 9, ACTOR = 2, MOVER = 13;
    // Kept as constants so that the same port has the same name and type in every row below;
    // sources refer to ports by these names.
    const FlowPortType unit{"unit", UNIT}, actor{"actor", ACTOR}, mover{"mover", MOVER};
    // The same shape as the action helper of the unit group. It is local to each function because
    // it captures the table being filled by reference.
    auto action = [&types](const char *name, u32 id, std::vector<FlowPortType> inputs) {
        types.push_back({name, id, std::move(inputs), {}, {"in"}, {"out"}, 0, false, false});
    };
    auto value = [&types](const char *name, u32 id, std::vector<FlowPortType> inputs,
                          std::vector<FlowPortType> outputs) {
        types.push_back({name, id, std::move(inputs), std::move(outputs), {"in"}, {}, 0, false, false});
    };
    // After the unit and the actor come the amounts, with the point of application last where
    // there is one. AddActorTorqueImpulse has no such point.
    action("AddActorImpulse", 0x171240f3u, {unit, actor, {"impulse", VECTOR3}, {"position", VECTOR3}});
    action("AddActorTorqueImpulse", 0x12082e4au, {unit, actor, {"torque_impulse", VECTOR3}});
    action("AddActorVelocity", 0xc602e777u, {unit, actor, {"velocity", VECTOR3}, {"position", VECTOR3}});
    // The mass stands between the velocity and the position, so the position is slot 4 here and
    // slot 3 in AddActorVelocity.
    action("PushActor", 0x3ff64993u, {unit, actor, {"velocity", VECTOR3}, {"mass", FLOAT}, {"position", VECTOR3}});
    action("SetActorVelocity", 0x1caf676eu, {unit, actor, {"velocity", VECTOR3}});
    action("SetActorAngularVelocity", 0xd860f51au, {unit, actor, {"angular_velocity", VECTOR3}});
    action("SetActorLinearDamping", 0x7fc5117fu, {unit, actor, {"damping", FLOAT}});
    action("SetActorAngularDamping", 0x51bca0dbu, {unit, actor, {"damping", FLOAT}});
    action("TeleportActorPosition", 0x96528a6eu, {unit, actor, {"position", VECTOR3}});
    action("TeleportActorRotation", 0x1365d3cbu, {unit, actor, {"rotation", QUATERNION}});
    action("SetActorCollisionEnabled", 0xc6e3bbdfu, {unit, actor, {"enabled", BOOL}});
    action("PutActorToSleep", 0xe99a6665u, {unit, actor});
    action("WakeActorUp", 0x2d174044u, {unit, actor});
    // The one action in this group with neither unit nor actor; gravity itself is slot 0.
    action("SetPhysicsGravity", 0xa720a98eu, {{"gravity", VECTOR3}});
    // The actor queries need no unit, so the actor moves up to slot 0, while the actions above
    // have it in slot 1.
    value("GetActorPosition", 0x6bb3dd1fu, {actor}, {{"position", VECTOR3}});
    value("GetActorRotation", 0x4454ab7eu, {actor}, {{"rotation", QUATERNION}});
    value("GetActorVelocity", 0xc2a4849bu, {actor}, {{"velocity", VECTOR3}});
    value("GetActorAngularVelocity", 0x3c9b0337u, {actor}, {{"angular_velocity", VECTOR3}});
    value("GetActorCenterOfMass", 0x90b21612u, {actor}, {{"center", VECTOR3}});
    value("GetActorLinearDamping", 0xe597cc18u, {actor}, {{"damping", FLOAT}});
    value("GetActorAngularDamping", 0x2bf5bebeu, {actor}, {{"damping", FLOAT}});
    value("GetActorUnit", 0xe69dff1au, {actor}, {{"unit", UNIT}});
    value("IsActorCollisionEnabled", 0x67750a47u, {actor}, {{"enabled", BOOL}});
    value("IsActorDynamic", 0xf9426428u, {actor}, {{"result", BOOL}});
    value("IsActorStatic", 0x86f20af7u, {actor}, {{"result", BOOL}});
    value("IsActorKinematic", 0xb748e75fu, {actor}, {{"result", BOOL}});
    value("IsActorPhysical", 0xa05dda34u, {actor}, {{"result", BOOL}});
    value("IsActorSleeping", 0x670f35e5u, {actor}, {{"result", BOOL}});
    action("MoveMover", 0xb052dff6u, {unit, mover, {"displacement", VECTOR3}});
    action("SetMoverPosition", 0x96ac323au, {unit, mover, {"position", VECTOR3}});
    action("SetMoverMaxSlopeAngle", 0x922b0accu, {unit, mover, {"angle", FLOAT}});
    // Mover queries do take the unit first, unlike the actor queries, so a mover is in slot 1 both
    // when it is read and when it is changed.
    value("GetMoverPosition", 0xa851e8b5u, {unit, mover}, {{"position", VECTOR3}});
    value("GetMoverCenter", 0xecc504c7u, {unit, mover}, {{"center", VECTOR3}});
    value("GetMoverRadius", 0x984491a4u, {unit, mover}, {{"radius", FLOAT}});
    value("GetMoverMaxSlopeAngle", 0x90979938u, {unit, mover}, {{"angle", FLOAT}});
    value("GetMoverCollisions", 0x3da04615u, {unit, mover},
          {{"collides_up", BOOL}, {"collides_down", BOOL}, {"collides_sides", BOOL}});
    value("GetMoverStandingFrames", 0x3c9a9f79u, {unit, mover}, {{"frames", FLOAT}});
    value("GetMoverFlyingFrames", 0x97acda35u, {unit, mover}, {{"frames", FLOAT}});
    value("GetMoverCollidingActor", 0x692b567bu, {unit, mover}, {{"actor", ACTOR}});
    // The exception among the movers: the unit is the answer, so the mover is the only input and
    // takes slot 0.
    value("GetMoverUnit", 0x4220a0c9u, {mover}, {{"unit", UNIT}});
    // Has outputs and an "out" event together, so it is written out in full. The mode is an
    // INTEGER and the filter a STRING of 132 bytes, which puts the origin behind 136 bytes of
    // input.
    types.push_back({"PhysicsRaycast", 0x3b0dc043u,
                     {{"mode", INTEGER}, {"filter", STRING}, {"origin", VECTOR3}, {"direction", VECTOR3},
                      {"length", FLOAT}},
                     {{"hit", BOOL}, {"position", VECTOR3}, {"distance", FLOAT}, {"normal", VECTOR3}, {"unit", UNIT},
                      {"actor", ACTOR}},
                     {"in"}, {"out"}, 0, false, false});
    // Everything a contact reports, in slot order. The widths are 8 + 8 + 4 + 12 + 12 + 4 + 12 =
    // 60 bytes.
    const std::vector<FlowPortType> contact = {actor, {"other_actor", ACTOR}, {"other_unit", UNIT},
                                               {"position", VECTOR3}, {"normal", VECTOR3}, {"separation", FLOAT},
                                               {"force", VECTOR3}};
    // In the event rows from here on the ports stand in the output list and the inputs are empty,
    // since a source has nothing to supply. The flags stay false, unlike in the rows made by
    // subject_event().
    types.push_back({"ActorContact", 0xecacaaf1u, {}, contact, {}, {"touch_begun", "touch_persists", "touch_ended"},
                     0, false, false});
    // The order differs from ActorContact: the other unit comes before the other actor, and the
    // node's own actor is called trigger_actor and comes last.
    types.push_back({"ActorTrigger", 0x5873fc78u, {}, {{"other_unit", UNIT}, {"other_actor", ACTOR},
                                                       {"trigger_actor", ACTOR}},
                     {}, {"entered", "left"}, 0, false, false});
    types.push_back({"MoverHitActor", 0x1a2faec0u, {},
                     {unit, actor, mover, {"position", VECTOR3}, {"normal", VECTOR3}, {"direction", VECTOR3},
                      {"length", FLOAT}},
                     {}, {"hit"}, 0, false, false});
    // The node's own mover is listed after the other unit and the other mover, whereas in
    // MoverHitActor it follows the unit and the actor.
    types.push_back({"MoverHitMover", 0x1e5d4f9au, {}, {{"other_unit", UNIT}, {"other_mover", MOVER}, mover}, {},
                     {"hit"}, 0, false, false});
    // The only event row of this group with input events. It has enable and disable like a
    // switchable event, but no "disabled" output slot.
    types.push_back({"LevelTriggerVolume", 0xb78d5aa4u, {}, {unit, actor, {"trigger_actor", ACTOR}},
                     {"enable", "disable"}, {"entered", "left"}, 0, false, false});
}


// Cameras, lights, meshes and materials, particle effects.
void add_render_types(std::vector<FlowNodeType> &types)
{
    constexpr u32 ID64 = 8, QUATERNION = 9, MESH = 3, LIGHT = 11, CAMERA = 12, MATERIAL = 14;
    const FlowPortType unit{"unit", UNIT}, camera{"camera", CAMERA}, light{"light", LIGHT};
    // Differs from the action helpers of the other groups in its last parameter: a caller may
    // replace the usual "out". Passing {} gives an empty list and not the default, so such a node
    // has no output event.
    auto action = [&types](const char *name, u32 id, std::vector<FlowPortType> inputs,
                           std::vector<std::string> output_events = {"out"}) {
        types.push_back({name, id, std::move(inputs), {}, {"in"}, std::move(output_events), 0, false, false});
    };
    auto value = [&types](const char *name, u32 id, std::vector<FlowPortType> inputs,
                          std::vector<FlowPortType> outputs) {
        types.push_back({name, id, std::move(inputs), std::move(outputs), {"in"}, {}, 0, false, false});
    };
    // Camera queries take the unit first and the camera second, the same two slots as the camera
    // setters, and each group of names below keeps that order.
    value("GetCameraFarRange", 0x22400fd4u, {unit, camera}, {{"far_range", FLOAT}});
    value("GetCameraNearRange", 0x8eb748a0u, {unit, camera}, {{"near_range", FLOAT}});
    value("GetCameraVerticalFov", 0xdc9e8309u, {unit, camera}, {{"vertical_fov", FLOAT}});
    value("GetCameraLocalPosition", 0x90d531f7u, {unit, camera}, {{"position", VECTOR3}});
    value("GetCameraLocalRotation", 0xa37b78e0u, {unit, camera}, {{"rotation", QUATERNION}});
    value("GetCameraWorldPosition", 0x209c7baau, {unit, camera}, {{"position", VECTOR3}});
    value("GetCameraWorldRotation", 0xaa558900u, {unit, camera}, {{"rotation", QUATERNION}});
    value("IsInsideCameraFrustum", 0x30a69039u, {unit, camera, {"point", VECTOR3}},
          {{"inside", BOOL}, {"distance", FLOAT}});
    // This row and the next have the same inputs and differ in the answer, a point in the one and
    // a direction in the other.
    value("CameraScreenToWorld", 0x00f538ffu, {unit, camera, {"screen_position", VECTOR3}, {"depth", FLOAT}},
          {{"world_position", VECTOR3}});
    value("CameraScreenToWorldDirection", 0xd766b64du,
          {unit, camera, {"screen_position", VECTOR3}, {"depth", FLOAT}}, {{"direction", VECTOR3}});
    // The counterpart of CameraScreenToWorld: screen_position and depth are outputs here and
    // inputs there, under the same names and types.
    value("CameraWorldToScreen", 0x1d23b7b0u, {unit, camera, {"world_position", VECTOR3}},
          {{"screen_position", VECTOR3}, {"depth", FLOAT}});
    action("SetCameraLocalPosition", 0x14c65dd8u, {unit, camera, {"position", VECTOR3}});
    action("SetCameraLocalRotation", 0x5ac8d3b0u, {unit, camera, {"rotation", QUATERNION}});
    // Takes an offset and a velocity, not an absolute position. MoveLight below has the same pair
    // in the same slots.
    action("TranslateCamera", 0x02e3638fu, {unit, camera, {"offset", VECTOR3}, {"velocity", VECTOR3}});
    action("SetCameraNearRange", 0xb5e6f053u, {unit, camera, {"near_range", FLOAT}});
    action("SetCameraFarRange", 0xbe1320abu, {unit, camera, {"far_range", FLOAT}});
    action("SetCameraVerticalFov", 0x80b61b78u, {unit, camera, {"vertical_fov", FLOAT}});

    value("GetLightColor", 0x9001d2f7u, {unit, light}, {{"color", VECTOR3}});
    value("GetLightIntensity", 0x18da1a87u, {unit, light}, {{"intensity", FLOAT}});
    value("GetLightFalloffStart", 0x7bf44686u, {unit, light}, {{"falloff_start", FLOAT}});
    value("GetLightFalloffEnd", 0x04787232u, {unit, light}, {{"falloff_end", FLOAT}});
    value("GetLightEnabled", 0x880b7c59u, {unit, light}, {{"enabled", BOOL}});
    value("GetLightCastsShadows", 0xe7a409a2u, {unit, light}, {{"casts_shadows", BOOL}});
    value("GetLightLocalPosition", 0x0193a0cfu, {unit, light}, {{"position", VECTOR3}});
    value("GetLightLocalRotation", 0x948f6e19u, {unit, light}, {{"rotation", QUATERNION}});
    value("GetLightWorldPosition", 0xe6ad1513u, {unit, light}, {{"position", VECTOR3}});
    value("GetLightWorldRotation", 0x9184d7dcu, {unit, light}, {{"rotation", QUATERNION}});
    action("SetLightColor", 0xda339b7cu, {unit, light, {"color", VECTOR3}});
    action("SetLightIntensity", 0x90f94deau, {unit, light, {"intensity", FLOAT}});
    action("SetLightFalloffStart", 0x202ff744u, {unit, light, {"falloff_start", FLOAT}});
    action("SetLightFalloffEnd", 0xeccd077cu, {unit, light, {"falloff_end", FLOAT}});
    // Both spot angle rows call their port "angle", so only the row name tells start from end. The
    // spot angles and the light type have setters here but no getters.
    action("SetLightSpotAngleStart", 0x72eb11e4u, {unit, light, {"angle", FLOAT}});
    action("SetLightSpotAngleEnd", 0xebeb4b31u, {unit, light, {"angle", FLOAT}});
    action("SetLightEnabled", 0x00e03680u, {unit, light, {"enabled", BOOL}});
    action("SetLightCastsShadows", 0x36afdbaeu, {unit, light, {"casts_shadows", BOOL}});
    action("SetLightType", 0x578d4ec4u, {unit, light, {"type", INTEGER}});
    action("SetLightLocalPosition", 0x35b4a72cu, {unit, light, {"position", VECTOR3}});
    action("SetLightLocalRotation", 0xca257c8fu, {unit, light, {"rotation", QUATERNION}});
    action("MoveLight", 0x5dbacc41u, {unit, light, {"offset", VECTOR3}, {"velocity", VECTOR3}});

    const FlowPortType mesh{"mesh", MESH}, material{"material", MATERIAL}, variable{"variable", STRING};
    // The material queries start from a mesh alone, so the mesh is slot 0; SetUnitMaterial below
    // needs the unit as well and has the mesh in slot 1.
    value("GetMeshMaterial", 0xf24a0830u, {mesh, {"material_name", ID64}}, {material});
    // Gives two answers, the material itself and its name as an ID64. In GetMeshMaterial that name
    // is an input.
    value("GetMeshSlotMaterial", 0xa1512be5u, {mesh, {"slot_name", ID64}}, {material, {"material_name", ID64}});
    // The empty list at the end removes the "out" event, so nothing can follow this node, while
    // the two variable setters after it keep the default.
    action("SetMaterialShaderPassFlag", 0x341038f9u, {material, {"flag", STRING}, {"enabled", BOOL}}, {});
    // Takes four separate floats, 16 bytes in all. The row after it has one scalar and one
    // VECTOR3, also 16 bytes, but under other names and split differently.
    action("SetMaterialVariable", 0xf0df6282u,
           {material, variable, {"x", FLOAT}, {"y", FLOAT}, {"z", FLOAT}, {"w", FLOAT}});
    action("SetMaterialScalarOrVector3", 0xc4cc3478u, {material, variable, {"scalar", FLOAT}, {"vector", VECTOR3}});
    // Has an output as well as "out", so neither helper fits. The output is an ID64 like the
    // material_name input, not a MATERIAL.
    types.push_back({"SetUnitMaterial", 0xdb0745cdu,
                     {unit, mesh, {"slot_name", ID64}, {"material_name", ID64}, {"integer", INTEGER}},
                     {{"replaced_material", ID64}}, {"in"}, {"out"}, 0, false, false});

    // The unit is only the sixth input, after the rotation. The effect id comes out as a FLOAT,
    // the type that SetParticleEffectVariable and LevelParticleEffect expect for theirs.
    types.push_back({"SpawnParticleEffect", 0xed8d9f4eu,
                     {{"effect", ID64}, {"node", ID64}, {"linked", BOOL}, {"position", VECTOR3},
                      {"rotation", QUATERNION}, unit, {"orphaned_policy", INTEGER}},
                     {{"effect_id", FLOAT}}, {"spawn", "stop", "destroy"}, {}, 0, false, false});
    // The level's effect id is the node's first slot, ahead of the index: a source sets it as a value, which the
    // node then overwrites.
    types.push_back({"LevelParticleEffect", 0x5be71fffu, {{"effect_id", FLOAT}, {"index", INTEGER}}, {},
                     {"start", "stop", "destroy"}, {}, 0, false, false});
    // The value is always a VECTOR3 here, so even a variable with one component is given as three.
    types.push_back({"SetParticleEffectVariable", 0xaf3be81au,
                     {{"effect_id", FLOAT}, {"variable", STRING}, {"value", VECTOR3}}, {}, {"in"}, {}, 0, false, false});
}

} // namespace

// The reference stays valid until the program ends and every caller gets the same table. It is
// const, so nobody can add rows after it is built.
const std::vector<FlowNodeType> &flow_node_types()
{
    // A static local is initialised on the first call, and C++ makes other threads wait until that
    // is done. The rows are gathered in an ordinary vector first because the static one is const.
    static const std::vector<FlowNodeType> types = [] {
        std::vector<FlowNodeType> all;
        add_engine_event_types(all);
        add_input_and_application_types(all);
        add_script_types(all);
        // The order of these calls fixes the order of the rows. If two groups ever used one name,
        // a lookup would find the row of the group called first.
        add_value_node_types(all);
        add_flow_variable_types(all);
        add_flow_control_types(all);
        add_entity_types(all);
        add_unit_types(all);
        add_animation_types(all);
        add_physics_types(all);
        add_render_types(all);
        return all;
    }();
    return types;
}

// Compares whole names with case and answers nullptr when none matches, which a caller must check.
// The pointer leads into the vector that was passed, so it dies with that vector or when the
// vector grows; a temporary table must not be passed if the answer is kept.
const FlowNodeType *find_flow_node_type(const std::vector<FlowNodeType> &types, const std::string &name)
{
    for (const FlowNodeType &type : types)
        if (type.name == name)
            return &type;
    return nullptr;
}

// Gives the bytes that a value of this type takes in a slot. SetActorVelocity, for example, has a
// unit of 4, an actor of 8 and a velocity of 12, 24 bytes together.
u32 flow_value_type_size(u32 value_type)
{
    switch (value_type) {
    // Units, floats, bools, plain integers, 32-bit ids and entities. A bool takes four bytes, not
    // one.
    case 1: case 5: case 6: case 10: case 15: case 16: return 4;
    // Actors, meshes, lights, cameras, movers and materials, each twice as wide as a unit or an
    // entity.
    case 2: case 3: case 11: case 12: case 13: case 14: return 8;
    case 4: return 12;
    case 7: return 132;
    // ID64 shares the 16 bytes of a quaternion; its width is not the 8 that the name suggests.
    case 8: case 9: return 16;
    case FLOW_MATRIX4X4_LITERAL: return 64;
    // Reached by the "any" type 0 of the script ports and by unknown numbers alike, so 0 means
    // that no fixed width exists and must not be used as a real size.
    default: return 0;
    }
}

} // namespace ironfern::test
