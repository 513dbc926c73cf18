// The scene-graph record that unit and scene resources share: node count, local transforms (rotation, position,
// scale), world matrices, link words and names. Read on the loader thread from outside data; any thread.
#pragma once

#include "resource/stream_reader.h"

namespace ironfern {

class SceneGraph;

// Reads the record into graph (resized to the count). False with out_error when the count passes the data or the
// node limit, the data ends early, a link kind is unknown or names another unit's graph, a parent does not come
// before its child, or a pose is not finite.
bool read_scene_graph_record(StreamReader &reader, SceneGraph &graph, const char *&out_error);

} // namespace ironfern
