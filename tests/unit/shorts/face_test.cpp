// The face finder on camera pictures made from a real portrait (scikit-image's astronaut,
// installed by the bootstrap): the face must be the streamer's, also when a larger false face
// shows in the wall behind or the camera cuts the head at the brow.
#include "shorts/face.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

using namespace rvn::shorts;

namespace {

const char* PICTURES = "/usr/lib/python3/dist-packages/skimage/data/";
// The portrait's face, brow to chin, in its 512x512 pixels.
const cv::Rect PORTRAIT_FACE(176, 72, 100, 104);

double iou(const cv::Rect& a, const cv::Rect& b) {
  double inter = (a & b).area();
  return inter / (a.area() + b.area() - inter);
}

// A 16:9 camera picture `out` pixels wide from the picture's `width`-wide region at (x0, y0).
cv::Mat camera(const cv::Mat& picture, int x0, int y0, int width, int out) {
  cv::Mat pic;
  cv::resize(picture(cv::Rect(x0, y0, width, width * 9 / 16)), pic, cv::Size(out, out * 9 / 16), 0,
             0, cv::INTER_AREA);
  return pic;
}

}  // namespace

TEST(FaceFinder, FindsTheStreamersFace) {
  cv::Mat portrait = cv::imread(std::string(PICTURES) + "astronaut.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(portrait.empty()) << "scikit-image's sample pictures are missing (bootstrap)";
  ASSERT_EQ(face_detector_kind(), "cascade");
  struct Case {
    const char* what;
    int x0, y0, width, out;
  };
  const Case cases[] = {
      // The wall beside the head holds a false face larger than the real one.
      {"head and shoulders, wall beside", 0, 0, 480, 320},
      {"head and shoulders lower, wall beside", 0, 40, 420, 240},
      // The forehead is cut off: the face reaches the top edge of the box.
      {"close-up cut at the brow", 60, 80, 300, 240},
      {"wide framing cut at the brow", 0, 80, 512, 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::Mat pic = camera(portrait, c.x0, c.y0, c.width, c.out);
    double s = static_cast<double>(c.out) / c.width;
    cv::Rect truth(cvRound((PORTRAIT_FACE.x - c.x0) * s), cvRound((PORTRAIT_FACE.y - c.y0) * s),
                   cvRound(PORTRAIT_FACE.width * s), cvRound(PORTRAIT_FACE.height * s));
    truth &= cv::Rect(0, 0, pic.cols, pic.rows);
    std::optional<FaceBox> f = find_face(pic.data, pic.cols, pic.rows);
    ASSERT_TRUE(f);
    cv::Rect found(f->x, f->y, f->w, f->h);
    EXPECT_GE(iou(found, truth), 0.5) << found << " against " << truth;
    EXPECT_EQ(found & cv::Rect(0, 0, pic.cols, pic.rows), found) << "outside the picture";
  }
}

TEST(FaceFinder, SeesNoFaceInAnEmptyCamera) {
  for (const char* name : {"coffee.png", "brick.png"}) {
    SCOPED_TRACE(name);
    cv::Mat picture = cv::imread(std::string(PICTURES) + name, cv::IMREAD_COLOR);
    ASSERT_FALSE(picture.empty());
    cv::Mat pic = camera(picture, 0, 0, std::min(picture.cols, picture.rows * 16 / 9), 320);
    EXPECT_FALSE(find_face(pic.data, pic.cols, pic.rows));
  }
}
