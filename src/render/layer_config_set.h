// The set of layer configs of a render interface, sorted by name id, and the parsing of the render configuration's
// "layer_configs" sections (layer lists with extension insertion points and static branches). Built on the main
// thread while the renderer idles; entries are held by pointer, so a render context's entry stays put while others
// are added (their index may change). Malformed members take their defaults silently; only the limits of the data
// model (8 targets a layer, 511 layers a config, 8 configs of the configuration's own besides the two the render
// interface adds), nesting past MAX_LAYER_NESTING and expansion past
// MAX_LAYER_LIST_ELEMENTS are refused, each with an error naming the config.
#pragma once

#include "foundation/const_config_value.h"
#include "render/layer_config.h"
#include "render/shader_template_desc.h" // MAX_LAYER_CONFIGS: shader passes keep one slot per config index

namespace ironfern {

// Insertion points and static branches nested deeper than this are not expanded.
inline constexpr u32 MAX_LAYER_NESTING = 16;
// Elements (layers, branches, insertion points) one parse of a config may visit, inserted ones counted each time;
// the rest of a config that expands further is left out with an error.
inline constexpr u32 MAX_LAYER_LIST_ELEMENTS = 4096;

// What a layer list is parsed against: the extensions' roots (for their "insert_at" objects) and the name of the
// config being built, for errors.
struct LayerListSource {
    const ConstConfigValue *extension_roots = nullptr;
    u32 extension_count = 0;
    const char *config_name = "";
};

class LayerConfigSet {
public:
    explicit LayerConfigSet(Allocator &allocator);
    ~LayerConfigSet();
    LayerConfigSet(const LayerConfigSet &) = delete;
    LayerConfigSet &operator=(const LayerConfigSet &) = delete;

    // Empties the set, adds the section of the configuration, then each extension's "append" -> "layer_configs".
    void load(ConstConfigValue layer_configs, const ConstConfigValue *extension_roots, u32 extension_count);
    // One config per member of a non-empty object, in order.
    void add_section(ConstConfigValue section, const ConstConfigValue *extension_roots, u32 extension_count);
    // Takes the layers over, sorts by name id and renumbers. A config of the configuration's own past
    // MAX_GAME_LAYER_CONFIGS, or one the render interface adds (engine_config) past MAX_LAYER_CONFIGS, is refused
    // (error, false) and its layers are dropped; the engine's configs never take the room of the game's.
    bool add(u32 name_id, LayerConfig &layers, const char *name_for_errors = "", bool engine_config = false);
    void clear();

    // The first config of that name id, or null.
    const LayerConfigSetEntry *find(u32 name_id) const;
    u32 size() const { return m_entries.size(); }
    const LayerConfigSetEntry &operator[](u32 i) const { return *m_entries[i]; }

private:
    Allocator *m_allocator;
    Array<LayerConfigSetEntry *> m_entries;
    u32 m_game_configs = 0;
};

// Parses an array of layer elements into out; an element {"extension_insertion_point": name} stands for the
// "layers" of every extension's "insert_at" -> name, in extension order. counter numbers the layers of the config.
void parse_layer_list(ConstConfigValue layers, LayerConfig &out, u32 &counter, const LayerListSource &source,
                      u32 depth = 0);
// One element: a static branch (its chosen list, without expanding insertion points) or one layer.
void parse_render_config_layers(LayerConfig &out, u32 &counter, ConstConfigValue element,
                                const LayerListSource &source, u32 depth = 0);

} // namespace ironfern
