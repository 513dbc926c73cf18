/*
 * Compiles two config text forms into binary resources: a master sound (parameters, buses, curves,
 * environments, events) and a sound bank built from .wav and .ogg files. For a master,
 * MasterReader turns names into ids or indices and flattens the nested nodes into one array, and
 * the engine's own check judges the written bytes. For a bank, files are read, examined and handed
 * to a writer that yields bank bytes and stream bytes. The two meet in the sound's 64-bit id,
 * hashed from its name. Faults are collected in SourceText while reading goes on, and nothing is
 * written unless it ends without one.
 */
#include "sound_source.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "sound/sound_bank_resource.h"
#include "sound/sound_master_resource.h"
#include "source_values.h"
#include "writers/sound_bank_writer.h"
#include "writers/sound_master_writer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>

// The decoder is the system library's, as the run-time's; only its declarations are compiled here.
#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

namespace ironfern::data_tool {
namespace sound_source_detail {

using Master = test::SoundMasterDescription;

// Builds the paths used in reports: "events" and 2 give "events[2]".
std::string element_path(const std::string &path, u32 i) { return path + "[" + std::to_string(i) + "]"; }

// The member's finite number, left as it was when absent; false (reported) when present and not that.
bool number(SourceText &source, const ConfigValue &object, const std::string &path, const char *key, f32 &out)
{
    const ConfigValue *value = object.find_member(key);
    if (!value || value->is_nil())
        return true;
    const f32 x = f32(value->number());
    // The finite test looks at the narrowed f32, so a number too large for it is refused along
    // with infinities and NaN.
    if (!value->is_number() || !std::isfinite(x)) {
        source.fail(key_path(path, key), "not a finite number");
        return false;
    }
    out = x;
    return true;
}

// Goes through number(), so an absent key keeps the caller's value. The comparison is done in f32,
// which holds whole numbers exactly up to 16777216; the limits passed in this document stay far
// below that.
bool whole(SourceText &source, const ConfigValue &object, const std::string &path, const char *key, i64 low, i64 high,
           i64 &out)
{
    // Seeded with the caller's value, which therefore passes the same tests when the key is
    // absent: a default outside low to high would be reported.
    f32 x = f32(out);
    if (!number(source, object, path, key, x))
        return false;
    if (x != std::floor(x) || x < f32(low) || x > f32(high)) {
        source.fail(key_path(path, key), "a whole number from " + std::to_string(low) + " to " + std::to_string(high));
        return false;
    }
    out = i64(x);
    return true;
}

// Like number(), an absent or nil key counts as success and leaves out alone, so callers set their
// default beforehand.
bool flag(SourceText &source, const ConfigValue &object, const std::string &path, const char *key, bool &out)
{
    const ConfigValue *value = object.find_member(key);
    if (!value || value->is_nil())
        return true;
    if (!value->is_bool()) {
        source.fail(key_path(path, key), "not true or false");
        return false;
    }
    out = value->bool_value();
    return true;
}

// [[x, y], ...], x ascending, at least one point.
bool points(SourceText &source, const ConfigValue &object, const std::string &path, std::vector<SoundCurvePoint> &out)
{
    const ConfigValue *list = source.array(object, path, "points");
    const std::string at = key_path(path, "points");
    if (!list || list->array_size() == 0) {
        // A missing list is reported at the owner's path. An empty one is reported at the list's
        // path, and just while no other fault has been recorded.
        if (source.ok() || !list)
            source.fail(list ? at : path, "a curve needs \"points\", at least one [x, y]");
        return false;
    }
    for (u32 i = 0; i < list->array_size(); ++i) {
        const ConfigValue &point = (*list->array())[i];
        // For something that is not a pair both references fall back to the point itself, so that
        // nothing is indexed out of range before the size test below refuses it.
        const ConfigValue &x = point.array_size() == 2 ? (*point.array())[0] : point;
        const ConfigValue &y = point.array_size() == 2 ? (*point.array())[1] : point;
        if (point.array_size() != 2 || !x.is_number() || !y.is_number() || !std::isfinite(f32(x.number())) ||
            !std::isfinite(f32(y.number()))) {
            source.fail(element_path(at, i), "a point is [x, y], two finite numbers");
            return false;
        }
        // Compared as f32, as stored. Equal x is accepted, so [5, 1] followed by [5, 0] makes a
        // step; [4, 0] after [5, 1] is refused. The caller passes an empty vector, or its old last
        // point would take part.
        if (!out.empty() && f32(x.number()) < out.back().x) {
            source.fail(element_path(at, i), "the points' x ascend");
            return false;
        }
        out.push_back({f32(x.number()), f32(y.number())});
    }
    return true;
}

// Fills a master description from the parsed source. The sections are read so that names exist
// before they are looked up: parameters, buses and curves come before events. The name maps are
// not cleared between reads, so one reader serves one source.
class MasterReader {
public:
    explicit MasterReader(SourceText &source) : m_source(source) {}

    void read(const ConfigValue &root, Master &out)
    {
        static const char *const KEYS[] = {"parameters", "buses", "curves", "environments", "events", nullptr};
        m_source.only_keys(root, "", "a master sound", KEYS);
        // Built in, so modulations and conditions can use "distance" without the source declaring
        // it.
        m_parameters["distance"] = SOUND_DISTANCE_PARAMETER;
        // Parameters have no record of their own in the description; the names are kept so that
        // later uses can be checked and turned into ids. A repeated name just stores the same id
        // again.
        if (const ConfigValue *list = m_source.array(root, "", "parameters"))
            for (u32 i = 0; i < list->array_size(); ++i) {
                const ConfigValue &name = (*list->array())[i];
                if (!name.is_string() || name.string_length() == 0)
                    m_source.fail(element_path("parameters", i), "a parameter is a name in quotes");
                else
                    m_parameters[name.c_str()] = IdString32(name.c_str()).id;
            }
        named_list(root, "buses", "a bus", [&](const ConfigValue &bus, const std::string &path, const std::string &name) {
            static const char *const BUS_KEYS[] = {"name", "parent", "volume", "pitch", "reverb_volume", nullptr};
            m_source.only_keys(bus, path, "a bus", BUS_KEYS);
            Master::Bus b;
            b.name = IdString32(name.c_str()).id;
            // Absent keys leave the defaults of Master::Bus in place. The same holds for the other
            // number() calls on description structs.
            number(m_source, bus, path, "volume", b.volume);
            number(m_source, bus, path, "pitch", b.pitch);
            number(m_source, bus, path, "reverb_volume", b.reverb_volume);
            // The index is taken before the push, so it is the position the bus is about to get.
            m_buses[name] = u32(out.buses.size());
            out.buses.push_back(b);
        });
        // Parents may come later in the list.
        if (const ConfigValue *list = root.find_member("buses"))
            for (u32 i = 0; i < list->array_size(); ++i) {
                const ConfigValue &bus = (*list->array())[i];
                std::string parent;
                const std::string path = element_path("buses", i);
                // Uses the list position as the bus index, which holds as long as no earlier item
                // was refused. After a refusal the positions drift, so the size test keeps the
                // access in range; the recorded fault stops the compile later.
                if (bus.is_object() && m_source.text(bus, path, "parent", false, parent) && !parent.empty() &&
                    i < out.buses.size())
                    out.buses[i].parent = lookup(m_buses, parent, key_path(path, "parent"), "bus");
            }
        named_list(root, "curves", "a curve", [&](const ConfigValue &curve, const std::string &path, const std::string &name) {
            static const char *const CURVE_KEYS[] = {"name", "points", nullptr};
            m_source.only_keys(curve, path, "a curve", CURVE_KEYS);
            Master::Curve c;
            // The curve is stored even when its points are refused. Its name stays known, so
            // sounds that use it do not add reports about a missing curve.
            points(m_source, curve, path, c.points);
            m_curves[name] = u32(out.curves.size());
            out.curves.push_back(c);
        });
        // Stored by id alone: no other section of the source refers to an environment, so no name
        // map is kept.
        named_list(root, "environments", "an environment",
                   [&](const ConfigValue &environment, const std::string &path, const std::string &name) {
                       out.environments.push_back({IdString32(name.c_str()).id, environment_of(environment, path)});
                   });
        // Must be set before any event is read, because node() and modulations() append to the
        // description through this pointer.
        m_master = &out;
        // Actions name nodes by name, wherever the node stands: every node is read first.
        std::vector<std::pair<const ConfigValue *, std::string>> pending;
        named_list(root, "events", "an event", [&](const ConfigValue &event, const std::string &path, const std::string &name) {
            static const char *const EVENT_KEYS[] = {"name", "instance_limit", "steal", "maximum_distance", "actions",
                                                     nullptr};
            m_source.only_keys(event, path, "an event", EVENT_KEYS);
            Master::Event e;
            e.name = IdString32(name.c_str()).id;
            // whole() works on i64, so the default goes in and the result comes back through a
            // local. The range check makes the cast to u32 lossless.
            i64 limit = e.instance_limit;
            whole(m_source, event, path, "instance_limit", 0, 256, limit);
            e.instance_limit = u32(limit);
            // Preset, so that an event without "steal" gets mode 0 through the same comparison
            // chain.
            std::string steal = "oldest";
            m_source.text(event, path, "steal", false, steal);
            if (steal == "oldest")
                e.steal_mode = 0;
            else if (steal == "farthest")
                e.steal_mode = 1;
            else if (steal == "refuse")
                e.steal_mode = 2;
            else
                m_source.fail(key_path(path, "steal"), "one of \"oldest\", \"farthest\" and \"refuse\"");
            number(m_source, event, path, "maximum_distance", e.maximum_distance);
            out.events.push_back(e);
            // Pushed together with the event, so pending[i] belongs to out.events[i] even when
            // items of the list were refused. The pointer stays valid because the source outlives
            // this call.
            pending.push_back({&event, path});
        });
        // The events vector no longer grows here, so the reference handed to actions() stays valid
        // while nodes are appended elsewhere.
        for (size_t i = 0; i < pending.size(); ++i)
            actions(*pending[i].first, pending[i].second, out.events[i]);
    }

private:
    // Walks a top-level list of named objects and calls read for those with a usable, unique name.
    // Refused items are reported and skipped, so the callbacks can rely on an object and a name.
    template <class Read>
    void named_list(const ConfigValue &root, const char *key, const char *what, Read read)
    {
        const ConfigValue *list = m_source.array(root, "", key);
        if (!list)
            return;
        // One map for each call, so uniqueness applies within a list: a bus and a curve may share
        // a name.
        std::map<u32, std::string> ids;
        for (u32 i = 0; i < list->array_size(); ++i) {
            const ConfigValue &item = (*list->array())[i];
            const std::string path = element_path(key, i);
            std::string name;
            if (!item.is_object()) {
                m_source.fail(path, std::string(what) + " is an object ({ name = \"...\" ... })");
                continue;
            }
            if (!m_source.text(item, path, "name", true, name))
                continue;
            const u32 id = IdString32(name.c_str()).id;
            // Keyed by id because the resource stores ids: this catches a repeated name and also
            // two different names that hash to the same value, which could not be told apart
            // later.
            if (ids.count(id)) {
                m_source.fail(key_path(path, "name"), "\"" + name + "\" is named twice (or shares an id with \"" +
                                                          ids[id] + "\")");
                continue;
            }
            ids[id] = name;
            read(item, path, name);
        }
    }

    // Gives the id or index stored under a name. The 0 after a failure is just a filler that looks
    // like a valid index; the recorded fault keeps it from being written.
    u32 lookup(const std::map<std::string, u32> &names, const std::string &name, const std::string &path,
               const char *what)
    {
        auto found = names.find(name);
        if (found == names.end()) {
            m_source.fail(path, std::string("no ") + what + " is named \"" + name + "\"");
            return 0;
        }
        return found->second;
    }

    SoundEnvironment environment_of(const ConfigValue &object, const std::string &path)
    {
        static const char *const KEYS[] = {"name", "wet_dry_mix", "room", "room_hf", "room_rolloff_factor",
                                           "decay_time", "decay_hf_ratio", "reflections", "reflections_delay",
                                           "reverb", "reverb_delay", "diffusion", "density", "hf_reference", nullptr};
        m_source.only_keys(object, path, "an environment", KEYS);
        // Zeroed, so an absent number is 0 here, whereas buses and nodes keep the defaults of
        // their structs.
        SoundEnvironment e{};
        // For the i32 fields. The local starts at 0 and is copied back in any case, so an absent
        // key gives 0. The limits lie within the whole numbers f32 holds exactly.
        const auto integer = [&](const char *key, i32 &out) {
            i64 v = 0;
            whole(m_source, object, path, key, -100000, 100000, v);
            out = i32(v);
        };
        number(m_source, object, path, "wet_dry_mix", e.wet_dry_mix);
        integer("room", e.room);
        integer("room_hf", e.room_hf);
        number(m_source, object, path, "room_rolloff_factor", e.room_rolloff_factor);
        number(m_source, object, path, "decay_time", e.decay_time);
        number(m_source, object, path, "decay_hf_ratio", e.decay_hf_ratio);
        integer("reflections", e.reflections);
        number(m_source, object, path, "reflections_delay", e.reflections_delay);
        integer("reverb", e.reverb);
        number(m_source, object, path, "reverb_delay", e.reverb_delay);
        number(m_source, object, path, "diffusion", e.diffusion);
        number(m_source, object, path, "density", e.density);
        number(m_source, object, path, "hf_reference", e.hf_reference);
        return e;
    }

    // The key is required. A modulation and a condition term both go through here, so an
    // undeclared parameter is reported the same way in each.
    u32 parameter(const ConfigValue &object, const std::string &path)
    {
        std::string name;
        if (!m_source.text(object, path, "parameter", true, name))
            return 0;
        return lookup(m_parameters, name, key_path(path, "parameter"), "parameter");
    }

    // The chain's records are appended in order; the first one reads the distance when any record does.
    u32 modulations(const ConfigValue &sound, const std::string &path)
    {
        // No list and an empty list both mean no chain, marked by SOUND_NONE.
        const ConfigValue *list = m_source.array(sound, path, "modulations");
        if (!list || list->array_size() == 0)
            return SOUND_NONE;
        const std::string at = key_path(path, "modulations");
        // The chain starts at the present end of the shared array, and its links are computed from
        // this index. This works because nothing else is appended to that array while the loop
        // runs.
        const u32 first = u32(m_master->modulations.size());
        bool distance = false;
        for (u32 i = 0; i < list->array_size(); ++i) {
            const ConfigValue &item = (*list->array())[i];
            const std::string item_path = element_path(at, i);
            Master::Modulation m;
            // With 2 records already present and 3 modulations, first is 2 and the links are 3, 4
            // and SOUND_NONE.
            m.next = i + 1 < list->array_size() ? first + i + 1 : SOUND_NONE;
            if (!item.is_object()) {
                m_source.fail(item_path, "a modulation is an object ({ parameter = ... target = ... })");
                // A record is pushed even for a refused item, so that the positions still match
                // the links computed in advance.
                m_master->modulations.push_back(m);
                continue;
            }
            static const char *const KEYS[] = {"parameter", "target", "range", "points", nullptr};
            m_source.only_keys(item, item_path, "a modulation", KEYS);
            m.parameter = parameter(item, item_path);
            distance = distance || m.parameter == SOUND_DISTANCE_PARAMETER;
            std::string target;
            if (m_source.text(item, item_path, "target", true, target)) {
                if (target == "volume")
                    m.target = SOUND_MODULATION_VOLUME;
                else if (target == "pitch")
                    m.target = SOUND_MODULATION_PITCH;
                else
                    m_source.fail(key_path(item_path, "target"), "\"volume\" or \"pitch\"");
            }
            number(m_source, item, item_path, "range", m.range);
            // Tested after reading, so it covers an explicit 0 and whatever the record started
            // with.
            if (m.range == 0.0f)
                m_source.fail(key_path(item_path, "range"), "the range divides the parameter: not 0");
            points(m_source, item, item_path, m.points);
            m_master->modulations.push_back(m);
        }
        // Written through the index once the loop is done, because whether a later record reads
        // the distance is not known until then.
        m_master->modulations[first].reads_distance = distance;
        return first;
    }

    // Reads the nested list of "when": the outer list holds groups and each group holds terms. The
    // nesting is kept as it stands in the source.
    std::vector<std::vector<Master::Term>> condition(const ConfigValue &when, const std::string &path)
    {
        // The position is the comparison code stored in the term, so the order is part of the
        // format.
        static const char *const OPERATORS[] = {"==", "!=", "<", "<=", ">", ">="};
        std::vector<std::vector<Master::Term>> groups;
        if (!when.is_array()) {
            m_source.fail(path, "\"when\" is a list of groups, each a list of terms");
            return groups;
        }
        for (u32 g = 0; g < when.array_size(); ++g) {
            const ConfigValue &group = (*when.array())[g];
            const std::string group_path = element_path(path, g);
            // Added before the group is checked, because the terms below are pushed onto
            // groups.back().
            groups.emplace_back();
            if (!group.is_array()) {
                m_source.fail(group_path, "a group is a list of terms");
                continue;
            }
            for (u32 t = 0; t < group.array_size(); ++t) {
                const ConfigValue &term = (*group.array())[t];
                const std::string term_path = element_path(group_path, t);
                if (!term.is_object()) {
                    m_source.fail(term_path, "a term is { parameter = \"...\" is = \"<\" value = 1 }");
                    continue;
                }
                static const char *const KEYS[] = {"parameter", "is", "value", nullptr};
                m_source.only_keys(term, term_path, "a term", KEYS);
                Master::Term out;
                out.parameter = parameter(term, term_path);
                std::string is;
                if (m_source.text(term, term_path, "is", true, is)) {
                    // 6 stands for no match, one past the last operator.
                    u32 code = 6;
                    for (u32 k = 0; k < 6; ++k)
                        if (is == OPERATORS[k])
                            code = k;
                    if (code == 6)
                        m_source.fail(key_path(term_path, "is"), "one of == != < <= > >=");
                    out.comparison = code;
                }
                // Absent leaves the default value of Master::Term; unlike "is" and the parameter,
                // this key is not required.
                number(m_source, term, term_path, "value", out.value);
                groups.back().push_back(out);
            }
        }
        return groups;
    }

    // The index of the node read from `object` (its children first).
    u32 node(const ConfigValue &object, const std::string &path)
    {
        Master &m = *m_master;
        // A report at the node's path and index 0 as filler, as in lookup().
        if (!object.is_object()) {
            m_source.fail(path, "a node is an object ({ sound = ... }, { random = ... }, ...)");
            return 0;
        }
        // The position becomes the node's type and is matched against the SOUND_NODE_ constants in
        // the switch, so the two orders must agree.
        static const char *const KINDS[] = {"sound", "random", "delay", "switch", "sustain"};
        // 5 stands for no kind found yet.
        u32 kind = 5;
        for (u32 k = 0; k < 5; ++k)
            if (object.find_member(KINDS[k])) {
                // A node is recognised by which of these keys it has, so two of them are
                // ambiguous. After the report the later one in KINDS is read, which lets faults
                // inside it show up too.
                if (kind != 5)
                    m_source.fail(path, std::string("a node is one kind: both \"") + KINDS[kind] + "\" and \"" +
                                            KINDS[k] + "\"");
                kind = k;
            }
        if (kind == 5) {
            m_source.fail(path, "a node needs one of \"sound\", \"random\", \"delay\", \"switch\" and \"sustain\"");
            return 0;
        }
        // Built as a local and appended at the end. The calls for children grow m.nodes, and a
        // reference into that vector could dangle when it reallocates.
        Master::Node n;
        n.type = kind;
        std::string name;
        m_source.text(object, path, "name", false, name);
        switch (kind) {
        case SOUND_NODE_SOUND: {
            static const char *const KEYS[] = {"name", "sound", "bus", "curve", "loop", "volume", "pitch",
                                               "reverb_send", "maximum_distance", "spread", "focus", "centre_share",
                                               "modulations", nullptr};
            m_source.only_keys(object, path, "a sound node", KEYS);
            std::string sound, bus, curve;
            // The id must match the one a bank gives the sound, which is made from the file name
            // without its extension: the file sounds/step.ogg is reached as "sounds/step". Whether
            // a bank holds the sound is not tested here.
            if (m_source.text(object, path, "sound", true, sound))
                n.sound_id = IdString64(sound.c_str()).id;
            // Bus and curve are required and stored as indices, which is why both sections are
            // read before events.
            if (m_source.text(object, path, "bus", true, bus))
                n.bus = lookup(m_buses, bus, key_path(path, "bus"), "bus");
            if (m_source.text(object, path, "curve", true, curve))
                n.attenuation_curve = lookup(m_curves, curve, key_path(path, "curve"), "curve");
            bool loop = false;
            flag(m_source, object, path, "loop", loop);
            n.loop = loop ? 1 : 0;
            // Lowest and highest value, both 1 unless the source gives a pair.
            f32 range[2] = {1.0f, 1.0f};
            m_source.numbers(object, path, "volume", 2, range);
            n.volume_min = range[0];
            n.volume_max = range[1];
            // Reset, since the array still holds the volume pair, which would otherwise become the
            // default for the pitch.
            range[0] = range[1] = 1.0f;
            m_source.numbers(object, path, "pitch", 2, range);
            n.pitch_min = range[0];
            n.pitch_max = range[1];
            number(m_source, object, path, "reverb_send", n.reverb_send);
            number(m_source, object, path, "maximum_distance", n.maximum_distance);
            number(m_source, object, path, "spread", n.spread);
            number(m_source, object, path, "focus", n.focus);
            number(m_source, object, path, "centre_share", n.centre_share);
            n.first_modulation = modulations(object, path);
            break;
        }
        case SOUND_NODE_RANDOM: {
            static const char *const KEYS[] = {"name", "random", "no_repeat", nullptr};
            m_source.only_keys(object, path, "a random node", KEYS);
            bool no_repeat = false;
            flag(m_source, object, path, "no_repeat", no_repeat);
            n.mode = no_repeat ? 1 : 0;
            const ConfigValue *children = m_source.array(object, path, "random");
            const std::string at = key_path(path, "random");
            for (u32 i = 0; children && i < children->array_size(); ++i) {
                const ConfigValue &child = (*children->array())[i];
                const std::string child_path = element_path(at, i);
                // The nested node is looked up only on an object; anything else gives null and
                // leads to the same report as a missing "node".
                const ConfigValue *inner = child.is_object() ? child.find_member("node") : nullptr;
                if (!inner) {
                    m_source.fail(child_path, "a choice is { node = { ... } weight = 1 }");
                    continue;
                }
                Master::RandomChild c;
                number(m_source, child, child_path, "weight", c.weight);
                // The child is complete and has its index before the parent is appended, so a
                // child's index is lower than its parent's.
                c.node = node(*inner, key_path(child_path, "node"));
                n.random_children.push_back(c);
            }
            break;
        }
        case SOUND_NODE_DELAY:
            static const char *const DELAY_KEYS[] = {"name", "delay", nullptr};
            m_source.only_keys(object, path, "a delay node", DELAY_KEYS);
            // The key that marks the kind also holds the value here; a delay node reads no
            // children.
            number(m_source, object, path, "delay", n.delay);
            break;
        case SOUND_NODE_SWITCH: {
            static const char *const KEYS[] = {"name", "switch", nullptr};
            m_source.only_keys(object, path, "a switch node", KEYS);
            const ConfigValue *children = m_source.array(object, path, "switch");
            const std::string at = key_path(path, "switch");
            for (u32 i = 0; children && i < children->array_size(); ++i) {
                const ConfigValue &child = (*children->array())[i];
                const std::string child_path = element_path(at, i);
                const ConfigValue *inner = child.is_object() ? child.find_member("node") : nullptr;
                if (!inner) {
                    m_source.fail(child_path, "a case is { node = { ... } when = [[ ... ]] }");
                    continue;
                }
                Master::SwitchChild c;
                // The presence of "when" makes the case conditional, even with an empty list,
                // which leaves it with no groups. Without the key the case keeps the default of
                // SwitchChild.
                if (const ConfigValue *when = child.find_member("when")) {
                    c.conditional = true;
                    c.condition.groups = condition(*when, key_path(child_path, "when"));
                }
                c.node = node(*inner, key_path(child_path, "node"));
                n.switch_children.push_back(c);
            }
            break;
        }
        case SOUND_NODE_SUSTAIN: {
            static const char *const KEYS[] = {"name", "sustain", nullptr};
            m_source.only_keys(object, path, "a sustain node", KEYS);
            const ConfigValue *parts = m_source.object(object, path, "sustain");
            const std::string at = key_path(path, "sustain");
            // The position here is the slot in sustain_times. A further time needs its name in
            // this list and in PART_KEYS, and the loop bound of 10 raised, along with room in the
            // node.
            static const char *const TIMES[] = {"intro_threshold",   "intro_fade_out_wait", "intro_fade_out_time",
                                                "first_loop_fade_in", "loop_threshold",     "loop_fade_out_wait",
                                                "loop_cross_fade_time", "release_wait",     "release_fade_time",
                                                "outro_fade_in"};
            static const char *const PART_KEYS[] = {"intro", "loop", "outro", "intro_threshold", "intro_fade_out_wait",
                                                    "intro_fade_out_time", "first_loop_fade_in", "loop_threshold",
                                                    "loop_fade_out_wait", "loop_cross_fade_time", "release_wait",
                                                    "release_fade_time", "outro_fade_in", nullptr};
            // Without the object there is nothing to read the parts from. The break still appends
            // the node below, so its index stays usable for the caller.
            if (!parts) {
                m_source.fail(at, "a sustain is { intro = ... loop = ... outro = ... }");
                break;
            }
            m_source.only_keys(*parts, at, "a sustain", PART_KEYS);
            for (u32 t = 0; t < 10; ++t)
                number(m_source, *parts, at, TIMES[t], n.sustain_times[t]);
            // Intro and outro may be left out and then keep the defaults of Master::Node; the loop
            // may not.
            if (const ConfigValue *intro = parts->find_member("intro"))
                n.intro = node(*intro, key_path(at, "intro"));
            if (const ConfigValue *loop = parts->find_member("loop"))
                n.loop_child = node(*loop, key_path(at, "loop"));
            else
                m_source.fail(at, "a sustain needs a \"loop\" node");
            if (const ConfigValue *outro = parts->find_member("outro"))
                n.outro = node(*outro, key_path(at, "outro"));
            break;
        }
        default: break;
        }
        // Taken after the children were appended. In an empty master a random node with two sounds
        // gives the sounds 0 and 1 and the random node 2.
        const u32 index = u32(m.nodes.size());
        m.nodes.push_back(n);
        if (!name.empty()) {
            // Node names share one map across the events, so a name may be used once in the whole
            // master.
            if (m_nodes.count(name))
                m_source.fail(key_path(path, "name"), "\"" + name + "\" names two nodes");
            m_nodes[name] = index;
        }
        return index;
    }

    // Reads an event's actions into out. Targets may be written in place, in which case node()
    // adds them to the shared array and the action stores the index.
    void actions(const ConfigValue &event, const std::string &path, Master::Event &out)
    {
        const ConfigValue *list = m_source.array(event, path, "actions");
        const std::string at = key_path(path, "actions");
        static const char *const TYPES[] = {"play", "stop", "release", "pause", "resume"};
        for (u32 i = 0; list && i < list->array_size(); ++i) {
            const ConfigValue &action = (*list->array())[i];
            const std::string action_path = element_path(at, i);
            // 5 means no type key and 6 means more than one. With "play" and "stop" the value goes
            // from 5 to 0 and then to 6, and further keys leave it at 6. Something that is not an
            // object stays at 5, so one test refuses the three cases.
            u32 type = 5;
            for (u32 k = 0; k < 5 && action.is_object(); ++k)
                if (action.find_member(TYPES[k]))
                    type = type == 5 ? k : 6;
            if (type >= 5) {
                m_source.fail(action_path, "an action has one of \"play\", \"stop\", \"release\", \"pause\" and "
                                           "\"resume\"");
                continue;
            }
            static const char *const KEYS[] = {"play", "stop", "release", "pause", "resume", "delay", "follow",
                                               "stop_with_owner", "fade", nullptr};
            m_source.only_keys(action, action_path, "an action", KEYS);
            Master::Action a;
            a.type = type;
            number(m_source, action, action_path, "delay", a.delay);
            // The dereference holds because type was set by finding this very key.
            const ConfigValue &target = *action.find_member(TYPES[type]);
            // A string is the name of a node and goes through the name map. Other values go to
            // node(), which reports those that are not objects.
            if (target.is_string())
                a.node = lookup(m_nodes, target.c_str(), key_path(action_path, TYPES[type]), "node");
            else
                a.node = node(target, key_path(action_path, TYPES[type]));
            // The argument means different things by type: a 0 or 1 for following on play, the
            // bits of a fade time on pause and resume. Stop and release leave it at its default.
            if (type == SOUND_ACTION_PLAY) {
                bool follow = false, with_owner = false;
                flag(m_source, action, action_path, "follow", follow);
                flag(m_source, action, action_path, "stop_with_owner", with_owner);
                a.argument = follow ? 1 : 0;
                a.stop_with_owner = with_owner ? 1 : 0;
            } else if (type == SOUND_ACTION_PAUSE || type == SOUND_ACTION_RESUME) {
                f32 fade = 0.0f;
                number(m_source, action, action_path, "fade", fade);
                // The field is an integer that carries the float's bit pattern, not its rounded
                // value: a fade of 0.5 is stored as 0x3f000000.
                std::memcpy(&a.argument, &fade, 4);
            }
            out.actions.push_back(a);
        }
    }

    // Held by reference, so the source must outlive the reader.
    SourceText &m_source;
    // Null until read() sets it; methods that append nodes or modulations need it.
    Master *m_master = nullptr;
    // Parameters map to ids, the other three to positions in the description's arrays. Both are
    // u32, which lets lookup() serve them alike.
    std::map<std::string, u32> m_parameters, m_buses, m_curves, m_nodes;
};

// Reads a whole file into out, replacing what was there. An empty file is a success with no bytes,
// so the format readers have to cope with that.
bool read_binary(const std::filesystem::path &path, std::vector<u8> &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Put together byte by byte, so neither the host's byte order nor alignment matters. The bytes
// 0x44 0xac 0 0 give 0xac44, which is 44100.
u32 le32(const u8 *p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
u16 le16(const u8 *p) { return u16(p[0] | p[1] << 8); }

// A PCM RIFF file's format and data; empty text when it is one, else why not.
std::string read_wav(const std::vector<u8> &file, test::SoundBankSoundDescription &out)
{
    // The size test comes first, because both comparisons read within the first 12 bytes. The
    // length field at offset 4 is not used; the real file size bounds the walk.
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) || std::memcmp(file.data() + 8, "WAVE", 4))
        return "not a RIFF WAVE file";
    bool have_format = false, have_data = false;
    // Chunks begin after the 12-byte header, and each needs 8 bytes for its tag and size. Fewer
    // bytes than that at the end are ignored.
    for (size_t at = 12; at + 8 <= file.size();) {
        const u32 size = le32(file.data() + at + 4);
        const u8 *body = file.data() + at + 8;
        // Written as a subtraction from the file size, so a huge chunk size cannot wrap around in
        // a sum. The loop condition keeps the right side from going below zero.
        if (size > file.size() - at - 8)
            return "a chunk runs past the end of the file";
        if (!std::memcmp(file.data() + at, "fmt ", 4)) {
            // The fields read below end at byte 16 of the chunk.
            if (size < 16)
                return "its format chunk is too short";
            const u16 tag = le16(body);
            // The tag has to be plain PCM. A file with the extensible header (tag 65534) is
            // refused even if its samples are PCM.
            if (tag != SOUND_FORMAT_PCM)
                return "not PCM (format tag " + std::to_string(tag) + ")";
            // Channels, sample rate and bits per sample, at offsets 2, 4 and 14. The byte rate and
            // block align stored between them are not read; the format is made from these three.
            out.format = test::pcm_sound_format(le16(body + 2), le32(body + 4), le16(body + 14));
            have_format = true;
        } else if (!std::memcmp(file.data() + at, "data", 4)) {
            out.data.assign(body, body + size);
            have_data = true;
        }
        // Chunks are padded to an even length and the size does not count the pad byte: a chunk of
        // 5 bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    if (!have_format || !have_data)
        return "it lacks its format or data chunk";
    // Guards the division; the bank compiler reports a block align of 0 itself. With 4 bytes a
    // frame, 402 bytes give 100 frames, the remainder not being counted.
    if (out.format.block_align)
        out.frame_count = u32(out.data.size() / out.format.block_align);
    return "";
}

// Opens the file with the decoder to learn its format and length, without decoding it into the
// output. The stored data is the compressed file as it stands.
std::string read_ogg(const std::vector<u8> &file, test::SoundBankSoundDescription &out)
{
    int error = 0;
    // The decoder reads from the caller's bytes without copying them, so file has to stay alive
    // and unchanged until the close.
    stb_vorbis *vorbis = stb_vorbis_open_memory(file.data(), int(file.size()), &error, nullptr);
    if (!vorbis)
        return "it does not open as Ogg Vorbis (error " + std::to_string(error) + ")";
    const stb_vorbis_info info = stb_vorbis_get_info(vorbis);
    out.format = test::vorbis_sound_format(u16(info.channels), info.sample_rate);
    // Counted per channel, which makes it a number of frames, as for .wav. It needs the open
    // decoder, so it comes before the close.
    out.frame_count = stb_vorbis_stream_length_in_samples(vorbis);
    stb_vorbis_close(vorbis);
    out.data = file;
    return "";
}

// The engine's own check, without its log: what it refuses fails the build with its reason.
struct QuietLog {
    static void record(LogLevel, const char *, const char *text, void *user)
    {
        // Assigning replaces earlier text, so after the check the string holds the last message
        // logged.
        static_cast<std::string *>(user)->assign(text);
    }
};

} // namespace sound_source_detail

// The compiled bytes replace the text as the last step, so after false the buffer still holds the
// source. The summary may be null; event names are added to it once the master has been accepted.
bool compile_sound_master_source(const std::string &relative, std::vector<u8> &in_out_bytes,
                                 SoundSourceSummary *out_summary)
{
    namespace d = sound_source_detail;
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    if (!source.ok())
        return false;
    test::SoundMasterDescription master;
    d::MasterReader(source).read(source.root(), master);
    // Fillers such as index 0 for an unknown name are always paired with a recorded fault, so they
    // end here and do not reach the writer.
    if (!source.ok())
        return false;
    std::vector<u8> bytes = test::write_sound_master(master);
    std::string refusal;
    // Catches the reason the check logs, so it can be reported with the source's name. The string
    // is declared first because the sink writes to it.
    set_log_sink(&d::QuietLog::record, &refusal);
    const bool accepted = check_sound_master_resource(bytes.data(), bytes.size(), relative.c_str(), *default_allocator());
    // Detached right after the check, before either return, since the sink holds a pointer to a
    // local string.
    set_log_sink(nullptr, nullptr);
    if (!accepted) {
        source.fail("events", "the engine would refuse the master: " + refusal);
        return false;
    }
    if (out_summary)
        if (const ConfigValue *events = source.root().find_member("events"))
            for (u32 i = 0; i < events->array_size(); ++i)
                if (const ConfigValue *name = (*events->array())[i].find_member("name"))
                    out_summary->names.push_back(name->c_str());
    in_out_bytes = std::move(bytes);
    return true;
}

// Compiles the listed files into one bank, with paths taken relative to root. The buffer is
// replaced only on success. The summary gets names as sounds are accepted, so after false it may
// hold some of them. Both output pointers may be null.
bool compile_sound_bank_source(const std::string &relative, const std::filesystem::path &root,
                               std::vector<u8> &in_out_bytes, SoundSourceSummary *out_summary,
                               std::vector<u8> *out_stream)
{
    namespace d = sound_source_detail;
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    if (!source.ok())
        return false;
    static const char *const KEYS[] = {"sounds", nullptr};
    source.only_keys(source.root(), "", "a sound bank", KEYS);
    std::vector<test::SoundBankSoundDescription> sounds;
    // Maps the ids seen so far to names and serves to find duplicates.
    std::map<u64, std::string> ids;
    // 64 bits wide, so the sum can pass the 32-bit limit and be noticed.
    u64 streamed_bytes = 0;
    const ConfigValue *list = source.array(source.root(), "", "sounds");
    for (u32 i = 0; list && i < list->array_size(); ++i) {
        const ConfigValue &item = (*list->array())[i];
        const std::string path = d::element_path("sounds", i);
        if (!item.is_object()) {
            source.fail(path, "a sound is { file = \"sounds/name.wav\" }");
            continue;
        }
        static const char *const SOUND_KEYS[] = {"file", "stream", nullptr};
        source.only_keys(item, path, "a sound", SOUND_KEYS);
        std::string file;
        if (!source.text(item, path, "file", true, file))
            continue;
        bool streamed = false;
        if (!d::flag(source, item, path, "stream", streamed))
            continue;
        const std::string at = key_path(path, "file");
        // The extension is what follows the last dot, compared as written: "WAV" is refused. A
        // name without a dot gives an empty extension and is refused as well, so dot is a valid
        // position further down.
        const size_t dot = file.rfind('.');
        const std::string extension = dot == std::string::npos ? "" : file.substr(dot + 1);
        if (extension != "wav" && extension != "ogg") {
            source.fail(at, "\"" + file + "\" is neither a .wav nor an .ogg file");
            continue;
        }
        if (streamed && extension != "ogg") {
            source.fail(key_path(path, "stream"), "\"" + file + "\": only .ogg sounds stream");
            continue;
        }
        std::vector<u8> bytes;
        // Two dots in a row anywhere in the name are enough to refuse it, before the disk is
        // touched; "a..b.wav" fails too, with the same message as a file that cannot be read.
        if (file.find("..") != std::string::npos || !d::read_binary(root / file, bytes)) {
            source.fail(at, "cannot read \"" + file + "\" in the source tree");
            continue;
        }
        test::SoundBankSoundDescription sound;
        // The name without its extension makes the id, which is what a master's sound node refers
        // to. So step.wav and step.ogg in one directory have the same id and cannot both be
        // listed.
        const std::string name = file.substr(0, dot);
        sound.sound_id = IdString64(name.c_str()).id;
        const std::string why = extension == "wav" ? d::read_wav(bytes, sound) : d::read_ogg(bytes, sound);
        if (!why.empty()) {
            source.fail(at, "\"" + file + "\": " + why);
            continue;
        }
        const char *fault = nullptr;
        // Applies to both formats after their readers have succeeded. The block align reported
        // here is the one read_wav avoided dividing by.
        if (sound.format.channels < 1 || sound.format.channels > 8)
            fault = "it does not have 1 to 8 channels";
        else if (!sound.format.sample_rate || !sound.format.block_align)
            fault = "its sample rate or block align is 0";
        if (fault) {
            source.fail(at, "\"" + file + "\": " + fault);
            continue;
        }
        if (streamed) {
            // The header pages stay in the record, so the decoder opens before the stream file has been read.
            const u32 head = test::ogg_vorbis_header_bytes(sound.data.data(), sound.data.size());
            // 0 means the end of the headers was not found. A value that reaches the file's size
            // means nothing is left for the stream. Past this test the subtraction below is at
            // least 1.
            if (head == 0 || head >= sound.data.size()) {
                source.fail(key_path(path, "stream"), "\"" + file + "\": " +
                                                          (head ? "it holds no audio after its header pages, nothing "
                                                                  "to stream"
                                                                : "its Vorbis header pages do not end"));
                continue;
            }
            // Just the part after the headers counts: a file of 50000 bytes with 4000 bytes of
            // headers adds 46000.
            streamed_bytes += sound.data.size() - head;
            if (streamed_bytes > UINT32_MAX) {
                source.fail(key_path(path, "stream"),
                            "the bank's streamed sounds pass 4 GB, more than a bank addresses");
                continue;
            }
            sound.streamed = true;
            // The first head bytes stay in the bank. The data is not cut here; the writer gets the
            // whole file and this length.
            sound.resident_bytes = head;
        }
        // Compared by id, after the sound was read and checked, so a file with a fault of its own
        // is reported for that fault first.
        if (ids.count(sound.sound_id)) {
            source.fail(at, "\"" + name + "\" is listed twice");
            continue;
        }
        ids[sound.sound_id] = name;
        // Comes before the move below and uses the local name, which does not depend on the moved
        // sound.
        if (out_summary)
            out_summary->names.push_back(name);
        sounds.push_back(std::move(sound));
    }
    if (!source.ok())
        return false;
    test::SoundBankBytes bank = test::write_sound_bank(sounds);
    in_out_bytes = std::move(bank.bank);
    // The stream bytes are handed over even when no sound streams, replacing what the caller had
    // there. With a null pointer they are dropped, and the bank alone is returned.
    if (out_stream)
        *out_stream = std::move(bank.stream);
    return true;
}

} // namespace ironfern::data_tool
