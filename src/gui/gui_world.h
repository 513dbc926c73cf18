// A world's GUIs, as the engine has them before GUI drawing exists: no GUI is ever made, so update draws nothing.
// Made and destroyed by its world from the world's allocator; main thread. The GUI subsystem that replaces this
// keeps these names.
#pragma once

#include "foundation/instance_counter.h"

namespace ironfern {

class JobManager;
class RenderWorldProxy;
class ResourceManager;

class GuiWorld : public InstanceCounter<GuiWorld> {
public:
    GuiWorld(RenderWorldProxy &, ResourceManager *, JobManager &) {}
    void update(f32, f32) {}
};

} // namespace ironfern
