// The detector's filters and decoding on an array of detections.
#include "detection_filters.h"

#include <algorithm>
#include <cstring>

#include "imgconverter.h"

// Decides which of the model's detections count as people and where they stand in the stream. The
// window built here links the steps: boxes are normalised to the cropped picture, and
// detection_box_in_pixels maps them back through it. The filters share state through the score
// array alone: a dropped detection gets k_SuppressedScore, so the next detection_is_person passes
// over it. foot_points and person_boxes therefore belong after the filters, and person_boxes also
// needs a copy of the scores taken before them.
t_ModelWindow model_window(unsigned int i_StreamWidth, unsigned int i_StreamHeight,
                           int i_ModelWidth, int i_ModelHeight) {
  t_ModelWindow a_Window{0, 0, 0, 0, i_ModelWidth, i_ModelHeight};
  // Uses the same function as the image conversion, so boxes map back through exactly the crop the
  // model was shown. A 1920x1080 stream with a 300x300 model gives a 1080x1080 window at x 420, y
  // 0.
  cropWindow(i_StreamWidth, i_StreamHeight, (unsigned int)i_ModelWidth, (unsigned int)i_ModelHeight,
             &a_Window.i_ClipX, &a_Window.i_ClipY, &a_Window.i_ClipW, &a_Window.i_ClipH);
  return a_Window;
}

// A plain cast of a negative, NaN or too large float is undefined.
uint32_t detection_float_to_u32(float f) {
  // Written as a negated comparison because a NaN fails every comparison and so ends up here as
  // well.
  if (!(f > 0.0f)) return 0;
  // 2^32 is exact as a float while UINT32_MAX is not; the next smaller float, 4294967040, still
  // fits the cast below.
  if (f >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(f);
}

// Reads the current score, so the answer for one detection changes once a filter has lowered it. A
// class of 0.9 truncates to 0, and a score equal to the threshold is not enough.
bool detection_is_person(const t_Detections& i_Dets, int i_Index, const t_PersonRule& i_Rule) {
  return detection_float_to_u32(i_Dets.p_Classes[i_Index]) == (uint32_t)i_Rule.i_Class &&
         i_Dets.p_Scores[i_Index] > i_Rule.f_Threshold;
}

// Entries 0 and 2 are vertical and scale with the window's height, 1 and 3 with its width. In a
// 1080 wide window at x 420, a left of 0.5 becomes 420 + 540 = 960. Nothing is clamped, so a box
// reaching past the model's picture stays outside the window.
void detection_box_in_pixels(const t_ModelWindow& i_Window, const float* ip_Box, float* op_Top,
                             float* op_Left, float* op_Bottom, float* op_Right) {
  *op_Top = (float)i_Window.i_ClipY + ip_Box[0] * (float)i_Window.i_ClipH;
  *op_Left = (float)i_Window.i_ClipX + ip_Box[1] * (float)i_Window.i_ClipW;
  *op_Bottom = (float)i_Window.i_ClipY + ip_Box[2] * (float)i_Window.i_ClipH;
  *op_Right = (float)i_Window.i_ClipX + ip_Box[3] * (float)i_Window.i_ClipW;
}

// The limits are fractions of the crop window: measuring a cropped model's
// boxes against the whole frame would shrink every box's share and drop
// people of ordinary size as too small.
void suppress_anomalies(const t_Detections& io_Dets, const t_ModelWindow& i_Window,
                        const t_PersonRule& i_Rule, float f_TinyMax, float f_HugeMax) {
  float SceneArea = (float)i_Window.i_ClipH * (float)i_Window.i_ClipW;
  for (int i = 0; i < io_Dets.i_Count; ++i) {
    if (!detection_is_person(io_Dets, i, i_Rule)) continue;
    float a_Box[4];
    memcpy(a_Box, &io_Dets.p_Locations[4 * i], sizeof a_Box);
    float ThisTop, ThisLeft, ThisBottom, ThisRight;
    detection_box_in_pixels(i_Window, a_Box, &ThisTop, &ThisLeft, &ThisBottom, &ThisRight);
    float ThisWidth = ThisRight - ThisLeft;
    float ThisHeight = ThisBottom - ThisTop;
    float ThisArea = ThisWidth * ThisHeight;
    float ThisAreaOutOfWholeScene = ThisArea / SceneArea;
    // A share exactly on a limit is kept. A box with just one pair of sides reversed has a
    // negative area and drops out as too small, given a positive f_TinyMax.
    if (ThisAreaOutOfWholeScene < f_TinyMax || ThisAreaOutOfWholeScene > f_HugeMax) {
      io_Dets.p_Scores[i] = k_SuppressedScore;
    }
  }
}

// Divides by the smaller box rather than by the union, so a small box inside a large one counts in
// full: 50x50 inside 100x200 gives 2500 / 2500 = 1, where the union would give 0.125.
t_BoxOverlap boxes_overlap(const t_ModelWindow& i_Window, const float* ip_ThisOne,
                           const float* ip_Stranger, float f_Overlap) {
  float ThisTop, ThisLeft, ThisBottom, ThisRight;
  detection_box_in_pixels(i_Window, ip_ThisOne, &ThisTop, &ThisLeft, &ThisBottom, &ThisRight);
  float StrangerTop, StrangerLeft, StrangerBottom, StrangerRight;
  detection_box_in_pixels(i_Window, ip_Stranger, &StrangerTop, &StrangerLeft, &StrangerBottom,
                          &StrangerRight);

  // Without the clamp to 0, boxes apart in both directions would multiply two negative gaps into a
  // positive intersection.
  float x_overlap =
      std::max(0.0f, std::min(ThisRight, StrangerRight) - std::max(ThisLeft, StrangerLeft));
  float y_overlap =
      std::max(0.0f, std::min(ThisBottom, StrangerBottom) - std::max(ThisTop, StrangerTop));
  float a_intersection = x_overlap * y_overlap;
  if (!(a_intersection > 0.0f)) return t_BoxOverlap::k_Apart;

  float ThisArea = (ThisRight - ThisLeft) * (ThisBottom - ThisTop);
  float StrangerArea = (StrangerRight - StrangerLeft) * (StrangerBottom - StrangerTop);
  float SmallerArea = std::min(ThisArea, StrangerArea);
  // Guards the division below.
  if (!(SmallerArea > 0.0f)) return t_BoxOverlap::k_Degenerate;
  float IOS = a_intersection / SmallerArea;
  return IOS > f_Overlap ? t_BoxOverlap::k_Overlapping : t_BoxOverlap::k_Apart;
}

int suppress_overlapping_with(const t_Detections& io_Dets, const t_ModelWindow& i_Window,
                              const t_PersonRule& i_Rule, float f_Overlap, int i_Index,
                              bool* op_Touched) {
  int a_Degenerate = 0;
  float a_ThisOne[4];
  memcpy(a_ThisOne, &io_Dets.p_Locations[4 * i_Index], sizeof a_ThisOne);
  // Looks only at later indexes and compares no scores: of two overlapping people the one with the
  // lower index stays.
  for (int s = i_Index + 1; s < io_Dets.i_Count; ++s) {
    if (!detection_is_person(io_Dets, s, i_Rule)) continue;
    float a_Stranger[4];
    memcpy(a_Stranger, &io_Dets.p_Locations[4 * s], sizeof a_Stranger);
    t_BoxOverlap a_Verdict = boxes_overlap(i_Window, a_ThisOne, a_Stranger, f_Overlap);
    if (a_Verdict == t_BoxOverlap::k_Degenerate) ++a_Degenerate;
    if (a_Verdict != t_BoxOverlap::k_Overlapping) continue;
    io_Dets.p_Scores[s] = k_SuppressedScore;
    if (op_Touched != nullptr) op_Touched[i_Index] = op_Touched[s] = true;
  }
  return a_Degenerate;
}

int suppress_overlaps(const t_Detections& io_Dets, const t_ModelWindow& i_Window,
                      const t_PersonRule& i_Rule, float f_Overlap, bool* op_Touched) {
  if (op_Touched != nullptr) std::fill(op_Touched, op_Touched + io_Dets.i_Count, false);
  int a_Degenerate = 0;
  for (int i = 0; i < io_Dets.i_Count; ++i) {
    // Asked when the index is reached, not beforehand. If 0 overlaps 1 and 1 overlaps 2, but 0 and
    // 2 are apart, then 1 is dropped by 0 and 2 survives.
    if (detection_is_person(io_Dets, i, i_Rule)) {
      a_Degenerate +=
          suppress_overlapping_with(io_Dets, i_Window, i_Rule, f_Overlap, i, op_Touched);
    }
  }
  return a_Degenerate;
}

t_Polygon foot_points(const t_Detections& i_Dets, const t_ModelWindow& i_Window,
                      const t_PersonRule& i_Rule) {
  t_Polygon a_FeetLocations;
  for (int i = 0; i < i_Dets.i_Count; ++i) {
    if (!detection_is_person(i_Dets, i, i_Rule)) continue;
    float a_Box[4];
    memcpy(a_Box, &i_Dets.p_Locations[4 * i], sizeof a_Box);
    float a_Top, a_Left, a_Bottom, a_Right;
    detection_box_in_pixels(i_Window, a_Box, &a_Top, &a_Left, &a_Bottom, &a_Right);
    // Each edge is truncated before the mean is taken, and one left of or above the frame becomes
    // 0. A left of 100.7 and a right of 201.2 give (100 + 201) / 2 = 150.
    int a_x1 = (int)detection_float_to_u32(a_Left);
    int a_y2 = (int)detection_float_to_u32(a_Bottom);
    int a_x2 = (int)detection_float_to_u32(a_Right);
    // The mean of two ints always fits an int; the sum may not.
    int a_FeetX = (int)(((int64_t)a_x1 + (int64_t)a_x2) / 2);
    a_FeetLocations.push_back({a_FeetX, a_y2});
  }
  return a_FeetLocations;
}

std::vector<t_PersonBox> person_boxes(const t_Detections& i_Dets, const float* ip_ModelScores,
                                      int i_ModelScoreCount, const t_ModelWindow& i_Window,
                                      const t_PersonRule& i_Rule, const bool* ip_Touched) {
  std::vector<t_PersonBox> a_Boxes;
  const t_ModelWindow& w = i_Window;
  // Two model pixels of slack: a box the model clipped at the edge ends on
  // it or one pixel short of it.
  const float a_SlackX = 2.0f * (float)w.i_ClipW / (float)w.i_ModelWidth;
  const float a_SlackY = 2.0f * (float)w.i_ClipH / (float)w.i_ModelHeight;
  // For a 1080x1080 window at x 420 and a 300x300 model the slack is 7.2 pixels, so a box is clear
  // of the sides only between 427.2 and 1492.8.
  const float a_MinX = (float)w.i_ClipX + a_SlackX,
              a_MaxX = (float)(w.i_ClipX + w.i_ClipW) - a_SlackX;
  const float a_MinY = (float)w.i_ClipY + a_SlackY,
              a_MaxY = (float)(w.i_ClipY + w.i_ClipH) - a_SlackY;
  for (int i = 0; i < i_Dets.i_Count && i < i_ModelScoreCount; ++i) {
    if (detection_float_to_u32(i_Dets.p_Classes[i]) != (uint32_t)i_Rule.i_Class) continue;
    // Tests the score from before the filters, so people they dropped are listed too; b_Kept below
    // tests the current one.
    if (!(ip_ModelScores[i] > i_Rule.f_Threshold)) continue;
    t_PersonBox a_Box;
    detection_box_in_pixels(w, &i_Dets.p_Locations[4 * i], &a_Box.f_Top, &a_Box.f_Left,
                            &a_Box.f_Bottom, &a_Box.f_Right);
    a_Box.f_Score = ip_ModelScores[i];
    a_Box.b_Kept = detection_is_person(i_Dets, i, i_Rule);
    // A negated "inside on all four sides", so a side exactly on the margin, or a NaN, counts as
    // at the edge.
    a_Box.b_AtEdge = !(a_Box.f_Top > a_MinY && a_Box.f_Left > a_MinX && a_Box.f_Bottom < a_MaxY &&
                       a_Box.f_Right < a_MaxX);
    a_Box.b_Overlapped = ip_Touched != nullptr && ip_Touched[i];
    a_Boxes.push_back(a_Box);
  }
  // A kept box that meets another kept one may hide part of a person or be
  // hidden in part: mark it too.
  for (size_t a = 0; a < a_Boxes.size(); ++a) {
    for (size_t b = a + 1; b < a_Boxes.size(); ++b) {
      t_PersonBox& p = a_Boxes[a];
      t_PersonBox& q = a_Boxes[b];
      if (!p.b_Kept || !q.b_Kept) continue;
      // Any shared area is enough here, whereas the filter needs more than f_Overlap of the
      // smaller box. Boxes that merely share a border line are not marked.
      if (std::min(p.f_Right, q.f_Right) > std::max(p.f_Left, q.f_Left) &&
          std::min(p.f_Bottom, q.f_Bottom) > std::max(p.f_Top, q.f_Top)) {
        p.b_Overlapped = q.b_Overlapped = true;
      }
    }
  }
  return a_Boxes;
}
