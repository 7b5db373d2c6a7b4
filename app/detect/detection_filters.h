// The detector's filters and decoding as plain functions on the model's
// output: which detections are people, the area limits, the overlap filter,
// the foot points and the boxes behind them. No stream, service or file is
// involved, so each rule can be checked on a small array of detections.
#pragma once

#include <cstdint>
#include <vector>

#include "person_box.h"
#include "xy_point.h"

// The model's detections as its output tensors hold them: detection i has
// its box at p_Locations[4 * i] (top, left, bottom, right, normalised to the
// model input), its class at p_Classes[i] and its score at p_Scores[i]. Only
// the first i_Count are examined. The filters lower scores in place.
struct t_Detections {
  const float* p_Locations;
  const float* p_Classes;
  float* p_Scores;
  int i_Count;
};

// Who counts as a person: the class (truncated toward zero) and a score
// strictly above the sensitivity.
struct t_PersonRule {
  int i_Class;
  float f_Threshold;
};

// The part of the stream the model saw (the centred crop of the model's
// aspect ratio, the whole frame when both agree) and the model input size.
struct t_ModelWindow {
  unsigned int i_ClipX, i_ClipY, i_ClipW, i_ClipH;
  int i_ModelWidth, i_ModelHeight;
};

// The score a filter gives a detection it drops.
constexpr float k_SuppressedScore = 0.01f;

t_ModelWindow model_window(unsigned int i_StreamWidth, unsigned int i_StreamHeight,
                           int i_ModelWidth, int i_ModelHeight);

// Float to unsigned 32-bit by truncation toward zero, negative and NaN giving
// 0 and too large values the largest one, on every architecture.
uint32_t detection_float_to_u32(float f);

bool detection_is_person(const t_Detections& i_Dets, int i_Index, const t_PersonRule& i_Rule);

// A normalised box in stream pixels, mapped through the model's window.
void detection_box_in_pixels(const t_ModelWindow& i_Window, const float* ip_Box, float* op_Top,
                             float* op_Left, float* op_Bottom, float* op_Right);

// Drops people whose box covers less than f_TinyMax or more than f_HugeMax
// (both strict) of the picture the model saw.
void suppress_anomalies(const t_Detections& io_Dets, const t_ModelWindow& i_Window,
                        const t_PersonRule& i_Rule, float f_TinyMax, float f_HugeMax);

enum class t_BoxOverlap { k_Apart, k_Overlapping, k_Degenerate };

// Whether the intersection of two boxes exceeds f_Overlap of the smaller
// one; k_Degenerate when they meet but the smaller one has no area.
t_BoxOverlap boxes_overlap(const t_ModelWindow& i_Window, const float* ip_ThisOne,
                           const float* ip_Stranger, float f_Overlap);

// Drops every later person that overlaps person i_Index, marking both boxes
// of each such pair in op_Touched (i_Count entries, or null). Returns how
// many pairs met with a smaller box of no area.
int suppress_overlapping_with(const t_Detections& io_Dets, const t_ModelWindow& i_Window,
                              const t_PersonRule& i_Rule, float f_Overlap, int i_Index,
                              bool* op_Touched);

// The overlap filter over all people in index order: a dropped person drops
// nobody. op_Touched is cleared first. Returns the degenerate pairs met.
int suppress_overlaps(const t_Detections& io_Dets, const t_ModelWindow& i_Window,
                      const t_PersonRule& i_Rule, float f_Overlap, bool* op_Touched);

// The middle of each person's bottom edge in whole stream pixels, in index
// order.
t_Polygon foot_points(const t_Detections& i_Dets, const t_ModelWindow& i_Window,
                      const t_PersonRule& i_Rule);

// Every detection that entered the filters (a person by its score before
// them, ip_ModelScores, i_ModelScoreCount entries), with whether it survived
// (by the current scores), touches the edge of the picture the model saw, or
// overlaps another box (ip_Touched, or it meets another kept box).
std::vector<t_PersonBox> person_boxes(const t_Detections& i_Dets, const float* ip_ModelScores,
                                      int i_ModelScoreCount, const t_ModelWindow& i_Window,
                                      const t_PersonRule& i_Rule, const bool* ip_Touched);
