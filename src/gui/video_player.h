// A video player of a world's GUI world: plays one video resource into the GUIs that show it. The engine has no
// video playback yet, so no player is ever made (GuiWorld::create_video_player answers null); the video subsystem
// that replaces this keeps these names. Main thread only.
#pragma once

namespace ironfern {

class VideoPlayer {
public:
    virtual ~VideoPlayer() = default;
    // Whether the video starts again from its beginning when it ends.
    virtual void set_loop(bool loop) = 0;
};

} // namespace ironfern
