// The annotated frames of vtest.avi and their annotation file, shared by the
// evaluation tools: how a 768 x 576 frame becomes a stream picture, and the
// file's people (foot point, and the top of the head when known).
#pragma once

#include <map>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace vtest {

extern const char* const kVideo;

// How stream pictures come from the video's frames.
struct Geometry {
  int width = 640;
  int height = 360;
  bool crop = false;  // centred window of the stream's aspect; else the whole frame squeezed
};

struct Person {
  float x;  // the foot point, stream pixels
  float y;
  float hx = NAN;  // the top of the head, NAN when not annotated
  float hy = NAN;
  bool has_head() const { return !std::isnan(hy); }
};

struct Annotations {
  Geometry geometry;
  std::vector<std::string> comments;  // the leading comment lines, kept as they are
  std::map<int, std::vector<Person>> frames;
};

// "crop" or "squeeze", optionally followed by ":WxH" (else the size of `base`).
bool parse_geometry(const std::string& text, const Geometry& base, Geometry* out);

// The part of a source frame of `source` size that a stream picture shows.
cv::Rect source_window(const Geometry& geometry, cv::Size source);

// A source frame as the stream picture (BGR).
void to_stream(const cv::Mat& frame, const Geometry& geometry, cv::Mat* out);

// A point of a stream picture of `from` in the stream picture of `to`.
void convert_point(const Geometry& from, const Geometry& to, float x, float y, float* ox,
                   float* oy);

// False (with a message on standard error) when the file cannot be read or
// holds a malformed line.
bool read_annotations(const std::string& path, Annotations* out);
bool write_annotations(const std::string& path, const Annotations& a);

// The annotated frames as stream pictures (BGR), by frame index.
bool read_frames(const Annotations& a, std::map<int, cv::Mat>* frames);

}  // namespace vtest
