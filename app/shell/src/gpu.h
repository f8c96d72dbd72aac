// Whether the web view may draw the page with a GPU.
//
// WebKit composites a page with OpenGL. On a computer without a GPU that
// OpenGL is a software renderer (Mesa's llvmpipe): every frame of the remote
// screen then waits for a compositing pass done on the processor, and for
// the first seconds of the page also for shaders that it compiles. There the
// shell has WebKit draw the page without compositing, which takes the
// processor far less time for a page that is mostly one canvas.
#pragma once

#include <filesystem>

namespace qerno::shell {

// Where Linux lists the direct rendering manager's devices.
inline constexpr const char* kDriDevices = "/dev/dri";

// Whether `devices` holds a render node (renderD128, ...) that this process
// may open to read and write: a GPU that the web view's process can use.
bool has_gpu_render_node(const std::filesystem::path& devices);

}  // namespace qerno::shell
