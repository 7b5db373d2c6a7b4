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

// The network's cells as it was trained: on 300 x 300 inputs, every
// feature map reached through 3 x 3 convolutions of stride 2 with TF's SAME
// padding (the extra row or column at the end).
constexpr int kTrainedSize = 300;
constexpr int kAnchorLayers = 6;
constexpr int kAnchorStrides[kAnchorLayers] = {16, 32, 64, 128, 256, 512};

// Where the cells of the feature map of `stride` look, along an input side of
// `length` pixels: cell i is centred on pixel position stride * i + the
// returned offset (pixel centres at k + 0.5). SAME padding puts no padding in
// front when a side of the map is even and one pixel when it is odd, so the
// offset depends on the parity of every map on the way down.
inline double ssd_cell_offset(int length, int stride) {
  double step = 1.0;    // input pixels per pixel of the current map
  double offset = 0.5;  // centre of pixel 0 of the current map
  for (int n = length; step < stride; n = (n + 1) / 2, step *= 2) {
    const int out = (n + 1) / 2;
    const int pad_before = std::max((out - 1) * 2 + 3 - n, 0) / 2;
    offset += step * (1 - pad_before);  // the middle tap of output pixel 0
  }
  return offset;
}

// The anchors in the order the network's outputs list them: layer by layer,
// then row by row, column by column, and the boxes of one cell last.
//
// At the trained 300 x 300 these are TF's anchors: centres at (i + 0.5) / n
// of the side for the n cells of a layer, sizes the layer's scale times the
// side. At another input size the network's cells still see the same
// pixels as in training, so its encodings still mean what they meant there:
// the anchors keep their size in pixels (scale times 300, square boxes stay
// square) and their place relative to the cell that predicts them (the
// trained centre of cell i, moved by the difference in where the cells look
// at this size and at 300). Anchors that grow with the input would draw boxes
// too large by the input's shorter side over 300.
inline std::vector<Anchor> ssd_anchors(int input_width, int input_height) {
  const double kMinScale = 0.2;
  const double kMaxScale = 0.95;
  const double kRatios[] = {1.0, 2.0, 0.5, 3.0, 1.0 / 3.0};
  const double base_h = static_cast<double>(kTrainedSize) / input_height;
  const double base_w = static_cast<double>(kTrainedSize) / input_width;

  std::vector<Anchor> anchors;
  for (int layer = 0; layer < kAnchorLayers; ++layer) {
    const int stride = kAnchorStrides[layer];
    const double scale = kMinScale + (kMaxScale - kMinScale) * layer / (kAnchorLayers - 1);
    const double next_scale =
        layer + 1 < kAnchorLayers
            ? kMinScale + (kMaxScale - kMinScale) * (layer + 1) / (kAnchorLayers - 1)
            : 1.0;
    std::vector<std::pair<double, double>> boxes;  // (scale, aspect ratio)
    if (layer == 0) {
      boxes = {{0.1, 1.0}, {scale, 2.0}, {scale, 0.5}};
    } else {
      for (double ratio : kRatios) boxes.emplace_back(scale, ratio);
      boxes.emplace_back(std::sqrt(scale * next_scale), 1.0);
    }
    const int rows = (input_height + stride - 1) / stride;
    const int cols = (input_width + stride - 1) / stride;
    // The trained spacing of this layer's anchors, and the shift of its cells.
    const int trained_cells = (kTrainedSize + stride - 1) / stride;
    const double spacing = static_cast<double>(kTrainedSize) / trained_cells;
    const double shift_y =
        ssd_cell_offset(input_height, stride) - ssd_cell_offset(kTrainedSize, stride);
    const double shift_x =
        ssd_cell_offset(input_width, stride) - ssd_cell_offset(kTrainedSize, stride);
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        for (const auto& box : boxes) {
          const double root = std::sqrt(box.second);
          anchors.push_back({static_cast<float>(((y + 0.5) * spacing + shift_y) / input_height),
                             static_cast<float>(((x + 0.5) * spacing + shift_x) / input_width),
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

// A model's own habit in drawing a person's box, measured on annotated
// pictures and written in its model description: each edge moves by this
// share of the box's height (positive: down).
struct BoxCorrection {
  float top = 0.0f;
  float bottom = 0.0f;
};

// Candidate detections by network class index (index 0 unused).
using SsdCandidates = std::vector<std::vector<Detection>>;

// Adds the detections of one network image (raw outputs over `anchors`) of at
// least `min_score` to `candidates`, in input coordinates: every anchor's
// person score and its best other class, boxes decoded with the scales 10,
// 10, 5, 5, the edges of person boxes corrected by `person_box`.
void ssd_collect(const std::vector<Anchor>& anchors, const float* encodings, const float* logits,
                 int num_classes, int person_class, float min_score, const TileTransform& to_input,
                 const BoxCorrection& person_box, SsdCandidates* candidates);

// Suppresses overlaps above `iou_threshold` per class and keeps the best 25,
// best first, persons as class 0.
void ssd_suppress(SsdCandidates* candidates, float min_score, float iou_threshold,
                  std::vector<Detection>* out);

// Turns the raw outputs over `anchors` (box encodings ty, tx, th, tw per
// anchor; class logits, `num_classes` per anchor, index 0 the background)
// into at most 25 detections, best first: boxes decoded with the scales 10,
// 10, 5, 5, sigmoid scores of at least `min_score`, overlaps above
// `iou_threshold` suppressed per class. Class `person_class` is reported as
// class 0, every other class as its own (non-zero) index; person boxes are
// corrected by `person_box`.
void ssd_decode(const std::vector<Anchor>& anchors, const float* encodings, const float* logits,
                int num_classes, int person_class, float min_score, float iou_threshold,
                std::vector<Detection>* out, const BoxCorrection& person_box = BoxCorrection{});

}  // namespace larod_host
