// The annotated vtest.avi frames and their annotation file (vtest_frames.h).
#include "vtest_frames.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>

#include "vdo-host.h"

namespace vtest {

// Turns frames of a 768 x 576 video into stream pictures and keeps the foot and head points marked
// on them in a text file. A geometry ties the two together: it sets how a frame is cropped or
// scaled, and the points are pixels of the resulting picture. Reading the file yields the geometry
// and the people per frame index; these then select and scale the frames to decode. Points move
// between geometries by way of source frame pixels.
const char* const kVideo = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

namespace {

// The video's frame size, which every geometry's window is a part of.
const cv::Size kSource(768, 576);

}  // namespace

// Starts from a copy of base and assigns out only on success, so both may be the same object, as
// read_annotations passes them, and a bad text leaves out unchanged.
bool parse_geometry(const std::string& text, const Geometry& base, Geometry* out) {
  Geometry g = base;
  const std::string fit = text.substr(0, text.find(':'));
  if (fit == "crop") {
    g.crop = true;
  } else if (fit == "squeeze") {
    g.crop = false;
  } else {
    return false;
  }
  if (text.find(':') != std::string::npos) {
    int w = 0, h = 0;
    char rest;
    // The extra %c catches trailing text: "640x360" converts 2 items, "640x360p" 3 and is refused.
    if (std::sscanf(text.c_str() + text.find(':') + 1, "%dx%d%c", &w, &h, &rest) != 2 || w <= 0 ||
        h <= 0)
      return false;
    g.width = w;
    g.height = h;
  }
  *out = g;
  return true;
}

cv::Rect source_window(const Geometry& geometry, cv::Size source) {
  if (!geometry.crop) return cv::Rect(cv::Point(0, 0), source);
  return vdo_host::centred_window(source, cv::Size(geometry.width, geometry.height));
}

void to_stream(const cv::Mat& frame, const Geometry& geometry, cv::Mat* out) {
  const cv::Size size(geometry.width, geometry.height);
  if (geometry.crop) {
    vdo_host::fit_picture(frame, size, out);
  } else {
    cv::resize(frame, *out, size, 0, 0, cv::INTER_AREA);
  }
}

void convert_point(const Geometry& from, const Geometry& to, float x, float y, float* ox,
                   float* oy) {
  const cv::Rect a = source_window(from, kSource);
  const cv::Rect b = source_window(to, kSource);
  // Undo the scaling of one picture, then apply the other's. From squeeze 640x360 to squeeze
  // 1280x720, x = 320 becomes 384 in the source and then 640. Nothing is clipped, so a result may
  // be negative or beyond the picture; the caller must check.
  const double sx = a.x + double(x) * a.width / from.width;
  const double sy = a.y + double(y) * a.height / from.height;
  *ox = static_cast<float>(std::round((sx - b.x) * to.width / b.width * 10) / 10);
  *oy = static_cast<float>(std::round((sy - b.y) * to.height / b.height * 10) / 10);
}

bool read_annotations(const std::string& path, Annotations* out) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  Annotations a;
  std::string line;
  bool data = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      // Comments after the first data line are not stored, so writing the file back drops them.
      if (!data) a.comments.push_back(line);
      continue;
    }
    data = true;
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "stream") {
      std::string size, fit;
      words >> size >> fit;
      if (!parse_geometry(fit + ":" + size, a.geometry, &a.geometry)) {
        std::fprintf(stderr, "%s: bad stream line \"%s\"\n", path.c_str(), line.c_str());
        return false;
      }
      continue;
    }
    char* end = nullptr;
    const long frame = std::strtol(first.c_str(), &end, 10);
    if (end == first.c_str() || *end != '\0' || frame < 0) {
      std::fprintf(stderr, "%s: bad line \"%s\"\n", path.c_str(), line.c_str());
      return false;
    }
    // Creates the entry even when no points follow, so a frame without people survives a rewrite;
    // a repeated frame number appends to the same list.
    std::vector<Person>& people = a.frames[static_cast<int>(frame)];
    for (std::string point; words >> point;) {
      // "x,y" (the foot) or "x,y,hx,hy" (the foot and the top of the head).
      Person p{0, 0};
      char rest;
      // A lone third number (n = 3) or text after the fourth (n = 5) is refused.
      const int n = std::sscanf(point.c_str(), "%f,%f,%f,%f%c", &p.x, &p.y, &p.hx, &p.hy, &rest);
      if (n == 2) {
        p.hx = p.hy = NAN;
      } else if (n != 4) {
        std::fprintf(stderr, "%s: bad point \"%s\"\n", path.c_str(), point.c_str());
        return false;
      }
      people.push_back(p);
    }
  }
  *out = a;
  return true;
}

namespace {

std::string number(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", std::round(v * 10) / 10);
  return text;
}

}  // namespace

bool write_annotations(const std::string& path, const Annotations& a) {
  std::ostringstream out;
  for (const auto& c : a.comments) out << c << "\n";
  out << "stream " << a.geometry.width << "x" << a.geometry.height << " "
      << (a.geometry.crop ? "crop" : "squeeze") << "\n";
  for (const auto& entry : a.frames) {
    out << entry.first;
    for (const Person& p : entry.second) {
      out << " " << number(p.x) << "," << number(p.y);
      if (p.has_head()) out << "," << number(p.hx) << "," << number(p.hy);
    }
    out << "\n";
  }
  // The whole text is built before the file is opened, because opening truncates the previous
  // contents.
  const std::string text = out.str();
  std::ofstream file(path, std::ios::trunc);
  file << text;
  if (!file.flush()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

bool read_frames(const Annotations& a, std::map<int, cv::Mat>* frames) {
  frames->clear();
  if (a.frames.empty()) return true;
  cv::VideoCapture video(kVideo);
  if (!video.isOpened()) {
    std::fprintf(stderr, "cannot open %s\n", kVideo);
    return false;
  }
  cv::Mat frame;
  const int last = a.frames.rbegin()->first;
  for (int index = 0; index <= last && video.read(frame); ++index) {
    if (!a.frames.count(index)) continue;
    // A new Mat per frame: copies share pixels, so reusing one would overwrite the pictures
    // already stored.
    cv::Mat stream;
    to_stream(frame, a.geometry, &stream);
    (*frames)[index] = stream;
  }
  // Only annotated indices are stored, so a smaller count means the video ended before the last of
  // them.
  if (frames->size() != a.frames.size()) {
    std::fprintf(stderr, "%zu annotated frames, %zu read from %s\n", a.frames.size(),
                 frames->size(), kVideo);
    return false;
  }
  return true;
}

}  // namespace vtest
