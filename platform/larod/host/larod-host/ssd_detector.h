// The pieces of the ssd back-end that do not need the network: its anchors
// and the decoding of the network's raw outputs into detections.
//
// The 1917 fixed anchor boxes of the SSD-MobileNetV2 detector, generated as
// the TensorFlow object detection API's multiple grid anchor generator makes
// them for this network: six layers on feature maps of strides 16 to 512
// (19, 10, 5, 3, 2, 1 cells for a 300 x 300 input), scales evenly from 0.2 to
// 0.95, aspect ratios 1, 2, 1/2, 3, 1/3 plus one box of the scale halfway (in
// the geometric mean) to the next layer's, and only three boxes (0.1 at ratio
// 1, the layer's scale at ratios 2 and 1/2) in the lowest layer.
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "backend.h"

namespace larod_host {

// One anchor, normalised to the input: centre (y, x), height and width.
struct Anchor {
  float yc;
  float xc;
  float h;
  float w;
};

// The anchors in the order the network's outputs list them: layer by layer,
// then row by row, column by column, and the boxes of one cell last.
inline std::vector<Anchor> ssd_anchors(int input_width, int input_height) {
  const int kLayers = 6;
  const double kMinScale = 0.2;
  const double kMaxScale = 0.95;
  const int kStrides[kLayers] = {16, 32, 64, 128, 256, 512};
  const double kRatios[] = {1.0, 2.0, 0.5, 3.0, 1.0 / 3.0};
  // A non-square input keeps the anchors square in pixels.
  const double min_side = std::min(input_width, input_height);
  const double base_h = min_side / input_height;
  const double base_w = min_side / input_width;

  std::vector<Anchor> anchors;
  for (int layer = 0; layer < kLayers; ++layer) {
    const double scale = kMinScale + (kMaxScale - kMinScale) * layer / (kLayers - 1);
    const double next_scale =
        layer + 1 < kLayers ? kMinScale + (kMaxScale - kMinScale) * (layer + 1) / (kLayers - 1)
                            : 1.0;
    std::vector<std::pair<double, double>> boxes;  // (scale, aspect ratio)
    if (layer == 0) {
      boxes = {{0.1, 1.0}, {scale, 2.0}, {scale, 0.5}};
    } else {
      for (double ratio : kRatios) boxes.emplace_back(scale, ratio);
      boxes.emplace_back(std::sqrt(scale * next_scale), 1.0);
    }
    const int rows = (input_height + kStrides[layer] - 1) / kStrides[layer];
    const int cols = (input_width + kStrides[layer] - 1) / kStrides[layer];
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        for (const auto& box : boxes) {
          const double root = std::sqrt(box.second);
          anchors.push_back({static_cast<float>((y + 0.5) / rows),
                             static_cast<float>((x + 0.5) / cols),
                             static_cast<float>(box.first * base_h / root),
                             static_cast<float>(box.first * base_w * root)});
        }
      }
    }
  }
  return anchors;
}

// Where one network image lies in the model's input: its top and height, left
// and width as fractions of the input, and the stretch of the input's longer
// axis (x when `along_x`) whose box centres it reports.
struct TileTransform {
  float y0 = 0.0f;
  float y_scale = 1.0f;
  float x0 = 0.0f;
  float x_scale = 1.0f;
  float keep_from = -INFINITY;
  float keep_to = INFINITY;
  bool along_x = true;
};

// Candidate detections by network class index (index 0 unused).
using SsdCandidates = std::vector<std::vector<Detection>>;

// Adds the detections of one network image (raw outputs over `anchors`) of at
// least `min_score` to `candidates`, in input coordinates: every anchor's
// person score and its best other class, boxes decoded with the scales 10,
// 10, 5, 5.
void ssd_collect(const std::vector<Anchor>& anchors, const float* encodings, const float* logits,
                 int num_classes, int person_class, float min_score, const TileTransform& to_input,
                 SsdCandidates* candidates);

// Suppresses overlaps above `iou_threshold` per class and keeps the best 25,
// best first, persons as class 0.
void ssd_suppress(SsdCandidates* candidates, float min_score, float iou_threshold,
                  std::vector<Detection>* out);

// Turns the raw outputs over `anchors` (box encodings ty, tx, th, tw per
// anchor; class logits, `num_classes` per anchor, index 0 the background)
// into at most 25 detections, best first: boxes decoded with the scales 10,
// 10, 5, 5, sigmoid scores of at least `min_score`, overlaps above
// `iou_threshold` suppressed per class. Class `person_class` is reported as
// class 0, every other class as its own (non-zero) index.
void ssd_decode(const std::vector<Anchor>& anchors, const float* encodings, const float* logits,
                int num_classes, int person_class, float min_score, float iou_threshold,
                std::vector<Detection>* out);

}  // namespace larod_host
