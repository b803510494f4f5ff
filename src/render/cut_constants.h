// The cut-effect constants the montage pipeline reads: whip slide length, the slow-motion
// window's longest output and speed, the interpolation that keeps half speed fluid, and the whip
// directions cycled over a montage's cuts. Their values live with the graph builders that use
// them (media/cut_fx.h); this is the pipeline's name for them.
#pragma once
#include "media/cut_fx.h"

namespace rvn::render {

using media::VEL_MINT;
using media::VEL_SLOW_OUT;
using media::VEL_SLOW_S;
using media::WHIP_DIRS;
using media::WHIP_DUR;
using media::WhipDir;

}  // namespace rvn::render
