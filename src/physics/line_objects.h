// Where a physics world gets the line lists it draws its debug shapes, rays and overlaps into: the render side's
// line manager implements it. Main thread only.
#pragma once

namespace ironfern {

class RenderWorldProxy;
struct LineObject;

class LineObjects {
public:
    virtual LineObject *create_line_object() = 0;
    // False for an object this maker did not make; it is left alone.
    virtual bool destroy_line_object(LineObject *line_object) = 0;
    // Hands the object's current lines to the render side of render_world; the object keeps them.
    virtual void dispatch(RenderWorldProxy &render_world, const LineObject &line_object) = 0;

protected:
    ~LineObjects() = default;
};

} // namespace ironfern
