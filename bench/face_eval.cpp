// Recall, precision and box accuracy of the camera re-centring's face finder on a generated set
// of streamer camera boxes that no test uses.
//
//   build/bench/bench_face_eval [pictures folder] [--dump DIR]
//
// The pictures are scikit-image's sample data (Debian's python3-skimage): the astronaut portrait
// (NASA, public domain) is the streamer; the cat (chelsea), the coffee cup and the brick, gravel
// and grass textures fill the camera boxes without a person. Each case draws a game-like frame
// (gradients, shapes, HUD text, a drawn game character and a smiley-like texture as
// distractors) at 1280x720, 1920x1080 or 2560x1440, puts a camera box from a small corner cam
// to a large one in it, and fills the box with a framing of the portrait (zoom, offset, mirror)
// under one disturbance (dim, bright, colour cast, blur, JPEG, sensor noise, tilt). The box the
// finder sees is the camera box as a vision model would give it: a few percent off and
// slightly too large, so game pixels around it are in the crop, as in face_recenter.
//
// A found face is right when its IoU with the true face is at least 0.5. The re-centring error
// is the distance between the centres of the re-centred camera box from the found face and
// from the true face, in frame pixels. The finder's time is stated against a plain JPEG encode
// of the same crop. --dump writes every crop with the found box drawn.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "shorts/face.h"
#include "shorts/layout.h"

using namespace rvn;
namespace fs = std::filesystem;

namespace {

// The face in astronaut.png (512x512), brow to chin and cheek to cheek: the extent a frontal
// face detector reports.
const cv::Rect ASTRONAUT_FACE(176, 72, 100, 104);

const char* DISTURBANCES[] = {"plain", "dim",      "bright", "colour cast",
                              "blur",  "jpeg q20", "noise",  "tilt"};
const double CAM_FRACTIONS[] = {0.12, 0.17, 0.24, 0.33};  // camera width / frame width
const cv::Size RESOLUTIONS[] = {{1280, 720}, {1920, 1080}, {2560, 1440}};

double iou(const cv::Rect& a, const cv::Rect& b) {
  double inter = (a & b).area();
  double uni = a.area() + b.area() - inter;
  return uni > 0 ? inter / uni : 0.0;
}

// A busy game-like frame: a sky/ground gradient, blocks, circles, HUD text, a drawn character
// and a smiley-like face texture.
cv::Mat game_frame(cv::Size size, std::mt19937& rng) {
  std::uniform_int_distribution<int> c(0, 255);
  cv::Mat f(size, CV_8UC3);
  cv::Vec3b top(c(rng), c(rng), c(rng)), bottom(c(rng), c(rng), c(rng));
  for (int y = 0; y < size.height; ++y) {
    double t = static_cast<double>(y) / size.height;
    cv::Vec3b v;
    for (int k = 0; k < 3; ++k) v[k] = static_cast<uchar>(top[k] * (1 - t) + bottom[k] * t);
    f.row(y).setTo(v);
  }
  std::uniform_int_distribution<int> x(0, size.width), y(0, size.height);
  int unit = size.width / 40;
  for (int i = 0; i < 40; ++i) {
    cv::Point p(x(rng), y(rng));
    cv::Scalar col(c(rng), c(rng), c(rng));
    if (i % 2)
      cv::rectangle(f, cv::Rect(p.x, p.y, unit * (1 + i % 5), unit * (1 + i % 3)), col, -1);
    else
      cv::circle(f, p, unit * (1 + i % 4) / 2, col, -1);
  }
  for (int i = 0; i < 6; ++i)
    cv::putText(f, i % 2 ? "HP 100  AMMO 30/90" : "ELIMINATED  +100", cv::Point(x(rng), y(rng)),
                cv::FONT_HERSHEY_SIMPLEX, size.width / 1400.0, cv::Scalar(255, 255, 255), 2);
  // A game character: a skin-toned head with eyes and a mouth on a body.
  for (int i = 0; i < 3; ++i) {
    cv::Point h(x(rng), y(rng));
    int r = unit * (1 + i);
    cv::rectangle(f, cv::Rect(h.x - r, h.y + r, 2 * r, 4 * r), cv::Scalar(60, 90, 40), -1);
    cv::circle(f, h, r, cv::Scalar(120, 160, 215), -1);
    cv::circle(f, h + cv::Point(-r / 3, -r / 5), r / 6, cv::Scalar(30, 30, 30), -1);
    cv::circle(f, h + cv::Point(r / 3, -r / 5), r / 6, cv::Scalar(30, 30, 30), -1);
    cv::ellipse(f, h + cv::Point(0, r / 3), cv::Size(r / 3, r / 8), 0, 0, 180,
                cv::Scalar(40, 40, 90), 2);
  }
  // A smiley texture (face-like, no face).
  cv::Point s(x(rng), y(rng));
  cv::circle(f, s, unit * 2, cv::Scalar(0, 220, 255), -1);
  cv::circle(f, s + cv::Point(-unit * 2 / 3, -unit / 2), unit / 4, cv::Scalar(0, 0, 0), -1);
  cv::circle(f, s + cv::Point(unit * 2 / 3, -unit / 2), unit / 4, cv::Scalar(0, 0, 0), -1);
  cv::ellipse(f, s + cv::Point(0, unit / 3), cv::Size(unit, unit / 2), 0, 0, 180,
              cv::Scalar(0, 0, 0), 3);
  return f;
}

void disturb(cv::Mat& img, const std::string& how, std::mt19937& rng, cv::Rect* face) {
  if (how == "dim") {
    img.convertTo(img, -1, 0.45, -10);
  } else if (how == "bright") {
    img.convertTo(img, -1, 1.3, 45);
  } else if (how == "colour cast") {
    std::vector<cv::Mat> ch;
    cv::split(img, ch);
    ch[0].convertTo(ch[0], -1, 1.35, 20);  // blue monitor light
    ch[2].convertTo(ch[2], -1, 0.75, 0);
    cv::merge(ch, img);
  } else if (how == "blur") {
    double sigma = std::max(1.0, img.cols / 250.0);
    cv::GaussianBlur(img, img, cv::Size(0, 0), sigma);
  } else if (how == "jpeg q20") {
    std::vector<uchar> buf;
    cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_QUALITY, 20});
    img = cv::imdecode(buf, cv::IMREAD_COLOR);
  } else if (how == "noise") {
    cv::Mat n(img.size(), CV_16SC3);
    cv::randn(n, 0, 18);
    cv::Mat s;
    img.convertTo(s, CV_16SC3);
    s += n;
    s.convertTo(img, CV_8UC3);
  } else if (how == "tilt") {
    double angle = std::uniform_real_distribution<double>(-12, 12)(rng);
    cv::Point2f centre(face ? face->x + face->width / 2.0f : img.cols / 2.0f,
                       face ? face->y + face->height / 2.0f : img.rows / 2.0f);
    cv::Mat m = cv::getRotationMatrix2D(centre, angle, 1.0);
    cv::warpAffine(img, img, m, img.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  }
}

struct Case {
  std::string kind;  // "face", "cat", "object", "texture"
  std::string disturbance;
  cv::Size res;
  double cam_fraction = 0;
  cv::Mat frame;
  cv::Rect cam;                  // the true camera box
  cv::Rect given;                // the box the finder is given (the model's)
  std::optional<cv::Rect> face;  // the true face, in frame pixels
};

// The camera's picture: a framing of `src` of the camera's aspect, scaled to `cam`; the face
// box (in src pixels) follows into the camera's pixels.
cv::Mat framing(const cv::Mat& src, cv::Size cam, std::mt19937& rng, std::optional<cv::Rect>* face,
                bool has_face) {
  double aspect = static_cast<double>(cam.width) / cam.height;
  std::uniform_real_distribution<double> zoom(0.45, 1.0);
  int cw = static_cast<int>(src.cols * zoom(rng));
  int ch = static_cast<int>(cw / aspect);
  if (ch > src.rows) {
    ch = src.rows;
    cw = static_cast<int>(ch * aspect);
  }
  int cx, cy;
  if (has_face) {
    // The head stays in the crop, anywhere from left to right of its middle.
    cv::Rect f = ASTRONAUT_FACE;
    int fx = f.x + f.width / 2, fy = f.y + f.height / 2;
    std::uniform_real_distribution<double> off(-0.25, 0.25);
    cx = fx + static_cast<int>(off(rng) * cw);
    cy = fy + static_cast<int>(ch * 0.15);
  } else {
    cx = std::uniform_int_distribution<int>(cw / 2, src.cols - cw / 2)(rng);
    cy = std::uniform_int_distribution<int>(ch / 2, src.rows - ch / 2)(rng);
  }
  int x0 = std::clamp(cx - cw / 2, 0, src.cols - cw),
      y0 = std::clamp(cy - ch / 2, 0, src.rows - ch);
  cv::Mat out;
  cv::resize(src(cv::Rect(x0, y0, cw, ch)), out, cam, 0, 0, cv::INTER_AREA);
  bool mirror = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
  if (has_face) {
    double s = static_cast<double>(cam.width) / cw;
    cv::Rect f = ASTRONAUT_FACE;
    cv::Rect m(static_cast<int>(std::lround((f.x - x0) * s)),
               static_cast<int>(std::lround((f.y - y0) * s)),
               static_cast<int>(std::lround(f.width * s)),
               static_cast<int>(std::lround(f.height * s)));
    if (mirror) m.x = cam.width - m.x - m.width;
    *face = m;
  }
  if (mirror) cv::flip(out, out, 1);
  return out;
}

std::vector<Case> make_set(const fs::path& dir) {
  cv::Mat astronaut = cv::imread((dir / "astronaut.png").string(), cv::IMREAD_COLOR);
  std::vector<std::pair<std::string, cv::Mat>> empties;
  for (const char* name : {"chelsea", "coffee", "brick", "gravel", "grass"}) {
    cv::Mat m = cv::imread((dir / (std::string(name) + ".png")).string(), cv::IMREAD_COLOR);
    if (!m.empty()) empties.emplace_back(name, m);
  }
  if (astronaut.empty() || empties.empty()) return {};
  std::mt19937 rng(20261215);
  std::vector<Case> set;
  for (cv::Size res : RESOLUTIONS) {
    for (double frac : CAM_FRACTIONS) {
      for (const char* how : DISTURBANCES) {
        // Three boxes with the streamer and one without, per condition.
        for (int k = 0; k < 4; ++k) {
          Case c;
          c.res = res;
          c.cam_fraction = frac;
          c.disturbance = how;
          c.frame = game_frame(res, rng);
          bool widescreen = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
          int cw = static_cast<int>(res.width * frac);
          int chh = widescreen ? cw * 9 / 16 : cw * 3 / 4;
          int corner = std::uniform_int_distribution<int>(0, 3)(rng);
          int margin = res.width / 60;
          int x = corner % 2 ? res.width - cw - margin : margin;
          int y = corner / 2 ? res.height - chh - margin : margin;
          c.cam = cv::Rect(x, y, cw, chh);
          bool has_face = k < 3;
          std::optional<cv::Rect> face;
          cv::Mat pic;
          if (has_face) {
            c.kind = "face";
            pic = framing(astronaut, c.cam.size(), rng, &face, true);
          } else {
            auto& e = empties[std::uniform_int_distribution<size_t>(0, empties.size() - 1)(rng)];
            c.kind = e.first == "chelsea" ? "cat" : (e.first == "coffee" ? "object" : "texture");
            pic = framing(e.second, c.cam.size(), rng, &face, false);
          }
          cv::Rect* fp = face ? &*face : nullptr;
          disturb(pic, how, rng, fp);
          pic.copyTo(c.frame(c.cam));
          cv::rectangle(c.frame, c.cam, cv::Scalar(40, 40, 40), std::max(2, cw / 80));
          if (face)
            c.face = cv::Rect(face->x + c.cam.x, face->y + c.cam.y, face->width, face->height);
          // The model's box: each edge a few percent of the box off, mostly outwards.
          std::uniform_real_distribution<double> edge(-0.03, 0.07);
          int l = c.cam.x - static_cast<int>(edge(rng) * cw);
          int t = c.cam.y - static_cast<int>(edge(rng) * chh);
          int r = c.cam.br().x + static_cast<int>(edge(rng) * cw);
          int b = c.cam.br().y + static_cast<int>(edge(rng) * chh);
          c.given =
              cv::Rect(cv::Point(l, t), cv::Point(r, b)) & cv::Rect(0, 0, res.width, res.height);
          set.push_back(std::move(c));
        }
      }
    }
  }
  return set;
}

struct Tally {
  int faces = 0, found_right = 0, detections = 0, wrong = 0, negatives = 0, false_alarms = 0;
  double iou_sum = 0, err_sum = 0, err_max = 0;
  int err_n = 0;
  std::vector<double> errs;
};

void print_row(const std::string& name, const Tally& t) {
  double recall = t.faces ? 100.0 * t.found_right / t.faces : 0;
  double precision = t.detections ? 100.0 * (t.detections - t.wrong) / t.detections : 100.0;
  std::vector<double> e = t.errs;
  std::sort(e.begin(), e.end());
  double median = e.empty() ? 0 : e[e.size() / 2];
  std::printf("| %s | %d/%d | %.0f %% | %.0f %% (%d of %d) | %d/%d | %.2f | %.1f | %.1f |\n",
              name.c_str(), t.found_right, t.faces, recall, precision, t.detections - t.wrong,
              t.detections, t.false_alarms, t.negatives,
              t.found_right ? t.iou_sum / t.found_right : 0, median, t.err_max);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = "/usr/lib/python3/dist-packages/skimage/data";
  std::optional<fs::path> dump;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dump" && i + 1 < argc)
      dump = argv[++i];
    else
      dir = a;
  }
  std::vector<Case> set = make_set(dir);
  if (set.empty()) {
    std::fprintf(stderr, "no pictures in %s: install python3-skimage (scripts/bootstrap)\n",
                 dir.c_str());
    return 2;
  }
  if (dump) fs::create_directories(*dump);
  std::printf("detector: %s, %zu camera boxes\n\n", shorts::face_detector_kind().c_str(),
              set.size());
  std::map<std::string, Tally> by;
  Tally all;
  double finder_s = 0, encode_s = 0;
  int n = 0;
  for (const Case& c : set) {
    cv::Mat crop = c.frame(c.given).clone();
    auto t0 = std::chrono::steady_clock::now();
    std::optional<shorts::FaceBox> f = shorts::find_face(crop.data, crop.cols, crop.rows);
    finder_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The baseline: a plain JPEG encode of the same crop, timed beside the finder.
    t0 = std::chrono::steady_clock::now();
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", crop, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
    encode_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<Tally*> ts = {
        &all, &by["cam " + std::to_string(static_cast<int>(c.cam_fraction * 100)) + " % of width"],
        &by[std::to_string(c.res.height) + "p"], &by[c.disturbance]};
    if (c.kind != "face") ts.push_back(&by["no face: " + c.kind]);
    std::optional<cv::Rect> found;
    if (f) found = cv::Rect(f->x + c.given.x, f->y + c.given.y, f->w, f->h);
    bool right = found && c.face && iou(*found, *c.face) >= 0.5;
    for (Tally* t : ts) {
      if (c.face)
        ++t->faces;
      else
        ++t->negatives;
      if (found) ++t->detections;
      if (found && !right) ++t->wrong;
      if (found && !c.face) ++t->false_alarms;
      if (right) {
        ++t->found_right;
        t->iou_sum += iou(*found, *c.face);
      }
    }
    if (right) {
      shorts::PixelBox box{c.given.x, c.given.y, c.given.width, c.given.height};
      shorts::FaceBox truth{c.face->x - c.given.x, c.face->y - c.given.y, c.face->width,
                            c.face->height};
      auto a = shorts::recentred_box(box, *f, c.res.width, c.res.height);
      auto b = shorts::recentred_box(box, truth, c.res.width, c.res.height);
      if (a && b) {
        double dx = (a->x + a->w / 2.0) - (b->x + b->w / 2.0);
        double dy = (a->y + a->h / 2.0) - (b->y + b->h / 2.0);
        double e = std::hypot(dx, dy);
        for (Tally* t : ts) {
          t->errs.push_back(e);
          t->err_max = std::max(t->err_max, e);
        }
      }
    }
    if (dump) {
      cv::Mat d = crop.clone();
      if (c.face) cv::rectangle(d, *c.face - c.given.tl(), cv::Scalar(0, 255, 0), 2);
      if (found) cv::rectangle(d, *found - c.given.tl(), cv::Scalar(0, 0, 255), 2);
      char name[160];
      std::snprintf(name, sizeof name, "%03d_%dp_%02d_%s_%s_%s.jpg", n, c.res.height,
                    static_cast<int>(c.cam_fraction * 100), c.kind.c_str(), c.disturbance.c_str(),
                    right ? "ok" : (found ? "wrong" : "none"));
      cv::imwrite((*dump / name).string(), d);
    }
    ++n;
  }
  std::printf(
      "| cases | right faces | recall | precision | false alarms (no face) | mean IoU | "
      "re-centring error median px | max px |\n|---|---|---|---|---|---|---|---|\n");
  print_row("all", all);
  for (auto& [k, t] : by) print_row(k, t);
  std::printf(
      "\nfinder: %.1f ms a camera box on average, %.1f x a JPEG encode of the crop "
      "(%.2f ms)\n",
      1000 * finder_s / set.size(), finder_s / encode_s, 1000 * encode_s / set.size());
  return 0;
}
