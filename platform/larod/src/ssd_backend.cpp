// The neural person detector back-end: an SSD-MobileNetV2 (Open Images, 24
// classes) written as a weights file at build time and run on XNNPACK
// (xnn_network.h). The network gives raw box encodings and class logits over
// 1917 fixed anchors; this file generates those anchors, decodes the boxes,
// turns the logits into scores and applies non-maximum suppression.
//
// Model file keys ([model] group):
//   network=<file>        the weights file, relative to the model file's folder
//   person-class=         the network's class index of a person (default 4)
//   min-score=            lowest score a detection may have (default 0.1)
//   iou-threshold=        overlap above which NMS drops a box (default 0.5)
//   person-box-top=, person-box-bottom=  the model's measured habit in
//                         drawing people: each edge of a person's box moves
//                         by this share of its height, positive down
//                         (default 0, at most 0.5 either way)
// The network file must have a "<file>.sha256" beside it (written when the
// network is converted) whose digest it matches. [larod] threads= of the host
// camera's configuration sets the number of threads of the network's pool
// (default: the cores the process may use, at most four).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "hostcam/hostcam.h"
#include "larod-host/backend.h"
#include "larod-host/ssd_detector.h"
#include "larod-host/xnn_network.h"

namespace larod_host {

namespace {

constexpr size_t kMaxDetections = 25;
constexpr int kNetworkSize = 300;
// Neighbouring tiles share at least this much of a side, so that a person
// cut by one tile's edge is whole in the next.
constexpr double kMinTileOverlap = 0.2;
constexpr int kMaxTiles = 8;
const char* const kBoxesOutput = "raw_outputs/box_encodings";
const char* const kClassesOutput = "raw_outputs/class_predictions";

std::string key_string(GKeyFile* model, const char* key, const std::string& fallback) {
  g_autofree gchar* value = g_key_file_get_string(model, "model", key, nullptr);
  return value != nullptr ? std::string(value) : fallback;
}

int key_int(GKeyFile* model, const char* key, int fallback) {
  g_autoptr(GError) err = nullptr;
  int value = g_key_file_get_integer(model, "model", key, &err);
  return err != nullptr ? fallback : value;
}

double key_double(GKeyFile* model, const char* key, double fallback) {
  g_autoptr(GError) err = nullptr;
  double value = g_key_file_get_double(model, "model", key, &err);
  return err != nullptr ? fallback : value;
}

// Reads a whole file; false with *error naming the file when it cannot.
bool read_file(const std::string& path, std::string* contents, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  *contents = buffer.str();
  return true;
}

// The first whitespace-separated word of a "<digest>  <name>" line, lower case.
std::string first_word(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_first_of(" \t\r\n", begin);
  std::string word = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return word;
}

float sigmoid(float x) {
  return 1.0f / (1.0f + std::exp(-x));
}

// How the model's input image reaches the network (`fit=`).
enum class Fit {
  kNative,   // the network runs at the input's own size, with anchors for that grid
  kTiles,    // overlapping square tiles across the longer side, one batch
  kSqueeze,  // the whole input scaled to 300 x 300
};

// One square tile of the input: its left/top edge and side in input pixels,
// and the stretch of the longer axis whose detections it reports (its half of
// each overlap), in normalised input coordinates.
struct Tile {
  int x;
  int y;
  int side;
  float keep_from;
  float keep_to;
};

// Squares of the shorter side, first and last flush with the ends, spread
// evenly between, overlapping by at least `min_overlap` of a side.
std::vector<Tile> make_tiles(int width, int height, double min_overlap) {
  const bool wide = width >= height;
  const int side = std::min(width, height);
  const int length = std::max(width, height);
  int count = 1;
  while (count * side - (count - 1) * side * min_overlap < length - 0.5) ++count;
  std::vector<int> starts;
  for (int i = 0; i < count; ++i)
    starts.push_back(count == 1 ? 0
                                : static_cast<int>(std::lround(static_cast<double>(length - side) *
                                                               i / (count - 1))));
  std::vector<Tile> tiles;
  for (int i = 0; i < count; ++i) {
    // Each tile keeps what lies before the middle of its overlaps with its neighbours.
    const double from = i == 0 ? 0.0 : (starts[i] + starts[i - 1] + side) / 2.0;
    const double to = i + 1 == count ? length : (starts[i + 1] + starts[i] + side) / 2.0;
    Tile t{wide ? starts[i] : 0, wide ? 0 : starts[i], side, static_cast<float>(from / length),
           static_cast<float>(to / length)};
    if (i == 0) t.keep_from = -INFINITY;
    if (i + 1 == count) t.keep_to = INFINITY;
    tiles.push_back(t);
  }
  return tiles;
}

class SsdBackend : public Backend {
 public:
  SsdBackend(std::shared_ptr<const NetworkGraph> graph, int width, int height, Fit fit,
             int person_class, float min_score, float iou_threshold, BoxCorrection person_box)
      : graph_(std::move(graph)),
        width_(width),
        height_(height),
        fit_(fit),
        person_class_(person_class),
        min_score_(min_score),
        iou_threshold_(iou_threshold),
        person_box_(person_box) {
    net_width_ = fit == Fit::kNative ? width : kNetworkSize;
    net_height_ = fit == Fit::kNative ? height : kNetworkSize;
    if (fit == Fit::kTiles) {
      tiles_ = make_tiles(width, height, kMinTileOverlap);
    } else {
      tiles_ = {Tile{0, 0, 0, -INFINITY, INFINITY}};
    }
    anchors_ = ssd_anchors(net_width_, net_height_);
  }

  bool detect(const uint8_t* rgb, int width, int height, std::vector<Detection>* out,
              std::string* error) override {
    out->clear();
    try {
      cv::Mat boxes, logits;
      if (!forward(rgb, width, height, &boxes, &logits, error)) return false;
      const size_t n = anchors_.size();
      const bool wide = width_ >= height_;
      SsdCandidates candidates(num_classes_);
      for (size_t t = 0; t < tiles_.size(); ++t) {
        // Tile coordinates to input coordinates: offset and scale on each axis.
        TileTransform to_input{0.0f, 1.0f, 0.0f, 1.0f, tiles_[t].keep_from, tiles_[t].keep_to,
                               wide};
        if (fit_ == Fit::kTiles) {
          to_input = {static_cast<float>(tiles_[t].y) / height_,
                      static_cast<float>(tiles_[t].side) / height_,
                      static_cast<float>(tiles_[t].x) / width_,
                      static_cast<float>(tiles_[t].side) / width_,
                      tiles_[t].keep_from,
                      tiles_[t].keep_to,
                      wide};
        }
        ssd_collect(anchors_, boxes.ptr<float>() + t * n * 4,
                    logits.ptr<float>() + t * n * num_classes_, num_classes_, person_class_,
                    min_score_, to_input, person_box_, &candidates);
      }
      ssd_suppress(&candidates, min_score_, iou_threshold_, out);
      return true;
    } catch (const cv::Exception& e) {
      *error = std::string("ssd inference failed: ") + e.what();
      return false;
    }
  }

  // Runs the network on one packed-RGB image and hands back its two raw
  // outputs (box encodings [tiles x anchors x 4], class logits [tiles x
  // anchors x classes]).
  bool forward(const uint8_t* rgb, int width, int height, cv::Mat* boxes, cv::Mat* logits,
               std::string* error) {
    if (rgb == nullptr || width <= 0 || height <= 0) {
      *error = "ssd: no input image";
      return false;
    }
    // An image of another size than the model's input is scaled to it first.
    cv::Mat image(height, width, CV_8UC3, const_cast<uint8_t*>(rgb));
    if (width != width_ || height != height_) {
      cv::resize(image, resized_, cv::Size(width_, height_), 0, 0, cv::INTER_LINEAR);
      image = resized_;
    }
    // The network takes RGB scaled to [-1, 1] in height x width x 3 order.
    const size_t plane = static_cast<size_t>(net_width_) * net_height_ * 3;
    for (size_t t = 0; t < tiles_.size(); ++t) {
      cv::Mat target(net_height_, net_width_, CV_32FC3, runtime_->input() + t * plane);
      cv::Mat part = image;
      if (fit_ == Fit::kTiles)
        part = image(cv::Rect(tiles_[t].x, tiles_[t].y, tiles_[t].side, tiles_[t].side));
      if (part.cols == net_width_ && part.rows == net_height_) {
        part.convertTo(target, CV_32FC3, 1.0 / 127.5, -1.0);
      } else {
        cv::resize(part, scaled_, cv::Size(net_width_, net_height_), 0, 0, cv::INTER_LINEAR);
        scaled_.convertTo(target, CV_32FC3, 1.0 / 127.5, -1.0);
      }
    }
    if (!runtime_->run(error)) return false;
    // The outputs' sizes were checked when the runtime was made.
    size_t rows = 0;
    int depth = 0;
    const int n = static_cast<int>(anchors_.size() * tiles_.size());
    *boxes = cv::Mat(1, n * 4, CV_32F,
                     const_cast<float*>(runtime_->output(kBoxesOutput, &rows, &depth)));
    *logits = cv::Mat(1, n * num_classes_, CV_32F,
                      const_cast<float*>(runtime_->output(kClassesOutput, &rows, &depth)));
    return true;
  }

  // Sets the network up for the fit's batch and size on `threads` threads;
  // false with *error when that fails or the network does not give one box
  // and one score row per anchor.
  bool prepare(int threads, std::string* error) {
    if (graph_->input_channels != 3) {
      *error = "the network takes " + std::to_string(graph_->input_channels) + " channels, not RGB";
      return false;
    }
    runtime_ = NetworkRuntime::create(graph_, static_cast<int>(tiles_.size()), net_height_,
                                      net_width_, threads, error);
    if (!runtime_) return false;
    size_t box_rows = 0, class_rows = 0;
    int box_depth = 0, classes = 0;
    if (runtime_->output(kBoxesOutput, &box_rows, &box_depth) == nullptr ||
        runtime_->output(kClassesOutput, &class_rows, &classes) == nullptr) {
      *error = std::string("the network has no outputs ") + kBoxesOutput + " and " + kClassesOutput;
      return false;
    }
    if (box_depth != 4 || box_rows != anchors_.size() || class_rows != anchors_.size()) {
      *error = "the network's outputs (" + std::to_string(box_rows) + " boxes of " +
               std::to_string(box_depth) + ", " + std::to_string(class_rows) +
               " score rows) do not fit " + std::to_string(anchors_.size()) + " anchors at " +
               std::to_string(net_width_) + "x" + std::to_string(net_height_);
      return false;
    }
    num_classes_ = classes;
    if (person_class_ <= 0 || person_class_ >= num_classes_) {
      *error = "person-class " + std::to_string(person_class_) + " is not one of the network's " +
               std::to_string(num_classes_) + " classes";
      return false;
    }
    return true;
  }

 private:
  std::shared_ptr<const NetworkGraph> graph_;
  std::unique_ptr<NetworkRuntime> runtime_;
  int width_;
  int height_;
  Fit fit_;
  int net_width_ = kNetworkSize;
  int net_height_ = kNetworkSize;
  int num_classes_ = 0;
  int person_class_;
  float min_score_;
  float iou_threshold_;
  BoxCorrection person_box_;
  std::vector<Tile> tiles_;
  std::vector<Anchor> anchors_;
  cv::Mat resized_;
  cv::Mat scaled_;
};

}  // namespace

// Every anchor offers its person score and its best other class (index 0 of
// the network is the background), so that a stronger other class on the same
// anchor never hides a person.
void ssd_collect(const std::vector<Anchor>& anchors, const float* encodings, const float* logits,
                 int num_classes, int person_class, float min_score, const TileTransform& to_input,
                 const BoxCorrection& person_box, SsdCandidates* candidates) {
  if (num_classes < 2 || person_class <= 0 || person_class >= num_classes) return;
  if (candidates->size() < static_cast<size_t>(num_classes)) candidates->resize(num_classes);
  const size_t n = anchors.size();
  // sigmoid(x) >= min_score where x >= log(min_score / (1 - min_score)): the
  // logits well below that are passed over without an exp (a margin keeps
  // the exact test below the one that decides).
  const float lowest_logit = min_score > 0.0f && min_score < 1.0f
                                 ? std::log(min_score / (1.0f - min_score)) - 0.01f
                                 : -INFINITY;
  for (size_t i = 0; i < n; ++i) {
    const float* row = logits + i * num_classes;
    int best = 0;
    float best_logit = -INFINITY;
    for (int c = 1; c < num_classes; ++c) {
      if (c != person_class && row[c] > best_logit) {
        best_logit = row[c];
        best = c;
      }
    }
    const int classes[2] = {person_class, best};
    for (int c : classes) {
      if (c == 0 || row[c] < lowest_logit) continue;
      float score = sigmoid(row[c]);
      if (!(score >= min_score)) continue;
      const Anchor& a = anchors[i];
      const float* e = encodings + i * 4;
      // Box coder scales 10, 10, 5, 5 (centre y, centre x, height, width).
      float yc = (e[0] / 10.0f * a.h + a.yc) * to_input.y_scale + to_input.y0;
      float xc = (e[1] / 10.0f * a.w + a.xc) * to_input.x_scale + to_input.x0;
      float h = std::exp(e[2] / 5.0f) * a.h * to_input.y_scale;
      float w = std::exp(e[3] / 5.0f) * a.w * to_input.x_scale;
      const float along = to_input.along_x ? xc : yc;
      if (!(along >= to_input.keep_from && along < to_input.keep_to)) continue;
      float top = yc - h / 2, bottom = yc + h / 2;
      if (c == person_class) {
        top += person_box.top * h;
        bottom += person_box.bottom * h;
      }
      Detection d{
          top,  xc - w / 2, bottom, xc + w / 2, static_cast<float>(c == person_class ? 0 : c),
          score};
      (*candidates)[c].push_back(d);
    }
  }
}

void ssd_suppress(SsdCandidates* candidates, float min_score, float iou_threshold,
                  std::vector<Detection>* out) {
  std::vector<Detection> kept;
  for (size_t c = 1; c < candidates->size(); ++c) {
    const auto& found = (*candidates)[c];
    if (found.empty()) continue;
    std::vector<cv::Rect2d> boxes;
    std::vector<float> scores;
    for (const auto& d : found) {
      boxes.emplace_back(d.left, d.top, d.right - d.left, d.bottom - d.top);
      scores.push_back(d.score);
    }
    std::vector<int> indices;
    cv::dnn::NMSBoxes(boxes, scores, min_score, iou_threshold, indices, 1.0f,
                      static_cast<int>(kMaxDetections));
    for (int k : indices) kept.push_back(found[k]);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Detection& a, const Detection& b) { return a.score > b.score; });
  if (kept.size() > kMaxDetections) kept.resize(kMaxDetections);
  *out = std::move(kept);
}

void ssd_decode(const std::vector<Anchor>& anchors, const float* encodings, const float* logits,
                int num_classes, int person_class, float min_score, float iou_threshold,
                std::vector<Detection>* out, const BoxCorrection& person_box) {
  out->clear();
  SsdCandidates candidates;
  ssd_collect(anchors, encodings, logits, num_classes, person_class, min_score, TileTransform{},
              person_box, &candidates);
  ssd_suppress(&candidates, min_score, iou_threshold, out);
}

std::unique_ptr<Backend> create_ssd_backend(GKeyFile* model, const std::string& model_path,
                                            std::string* error) {
  const std::string network = key_string(model, "network", "");
  if (network.empty()) {
    *error = model_path + ": no [model] network= file named";
    return nullptr;
  }
  g_autofree gchar* folder = g_path_get_dirname(model_path.c_str());
  g_autofree gchar* joined = g_path_is_absolute(network.c_str())
                                 ? g_strdup(network.c_str())
                                 : g_build_filename(folder, network.c_str(), nullptr);
  const std::string path = joined;

  // The model's input size; images of other sizes are scaled to it.
  const int width = key_int(model, "input-width", kNetworkSize);
  const int height = key_int(model, "input-height", kNetworkSize);
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) {
    *error = model_path + ": input size " + std::to_string(width) + "x" + std::to_string(height) +
             " is out of range";
    return nullptr;
  }
  const std::string fit_name = key_string(model, "fit", "native");
  Fit fit = Fit::kNative;
  if (fit_name == "tiles") {
    fit = Fit::kTiles;
  } else if (fit_name == "squeeze") {
    fit = Fit::kSqueeze;
  } else if (fit_name != "native") {
    *error = model_path + ": unknown fit \"" + fit_name + "\" (native, tiles or squeeze)";
    return nullptr;
  }
  // Every tile is a 300 x 300 network image in one batch: a very long input
  // would need a batch too large to hold.
  if (fit == Fit::kTiles &&
      make_tiles(width, height, kMinTileOverlap).size() > static_cast<size_t>(kMaxTiles)) {
    *error = model_path + ": input " + std::to_string(width) + "x" + std::to_string(height) +
             " needs more than " + std::to_string(kMaxTiles) + " tiles";
    return nullptr;
  }
  const int person_class = key_int(model, "person-class", 4);
  const double min_score = key_double(model, "min-score", 0.1);
  const double iou_threshold = key_double(model, "iou-threshold", 0.5);
  BoxCorrection person_box;
  person_box.top = static_cast<float>(key_double(model, "person-box-top", 0.0));
  person_box.bottom = static_cast<float>(key_double(model, "person-box-bottom", 0.0));
  if (!(std::fabs(person_box.top) <= 0.5f && std::fabs(person_box.bottom) <= 0.5f)) {
    *error = model_path + ": person-box-top and person-box-bottom must lie within -0.5..0.5";
    return nullptr;
  }

  // The network and its digest, checked before OpenCV parses anything.
  std::string bytes, digest_text, reason;
  if (!read_file(path, &bytes, &reason)) {
    *error = "ssd network file missing: " + reason;
    return nullptr;
  }
  if (!read_file(path + ".sha256", &digest_text, &reason)) {
    *error = "ssd network digest missing: " + reason;
    return nullptr;
  }
  g_autofree gchar* actual = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  const std::string actual_digest = actual;
  const std::string expected_digest = first_word(digest_text);
  if (actual_digest != expected_digest) {
    *error = "ssd network file " + path + " is corrupt: sha256 " + actual_digest + ", expected " +
             expected_digest + " (" + path + ".sha256)";
    return nullptr;
  }

  std::shared_ptr<const NetworkGraph> graph = NetworkGraph::parse(bytes, &reason);
  if (!graph) {
    *error = "cannot load the ssd network file " + path + ": " + reason;
    return nullptr;
  }
  const int threads =
      std::max(1, hostcam::config_int("larod", "threads", default_network_threads()));
  auto backend = std::make_unique<SsdBackend>(std::move(graph), width, height, fit, person_class,
                                              static_cast<float>(min_score),
                                              static_cast<float>(iou_threshold), person_box);
  if (!backend->prepare(threads, &reason)) {
    *error = "ssd network file " + path + ": " + reason;
    return nullptr;
  }
  return backend;
}

}  // namespace larod_host
