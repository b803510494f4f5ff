// The face finder of the camera re-centring. The preferred detector is the single-shot face
// network (deploy.prototxt and res10_300x300_ssd_iter_140000.caffemodel in the face models
// folder); without its files, OpenCV's frontal-face cascade from the system's OpenCV data is
// used. Without either, no face is ever found and re-centring keeps the detected box.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "shorts/layout.h"

namespace rvn::shorts {

// The folder searched for the network's files: RVN_FACE_MODELS when set, else
// ASSETS_ROOT/models/face.
fs::path face_models_dir();

// Which detector is in use: "ssd", "cascade" or "none".
std::string face_detector_kind();

// The most confident face in a BGR picture of w x h pixels (rows packed, 3 bytes a pixel), in
// the picture's own pixels; absent when there is none.
std::optional<FaceBox> find_face(const unsigned char* bgr, int w, int h);

}  // namespace rvn::shorts
