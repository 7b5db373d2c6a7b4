// The deterministic `blob` back-end: every 8-connected region of saturated,
// bright pixels of one hue is one person. Made for synthetic scenes, whose
// people are upright blocks of saturated colour on an unsaturated background.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "larod-host/backend.h"

namespace larod_host {
namespace {

struct BlobParams {
  int min_pixels = 30;
  double min_saturation = 0.5;
  double min_value = 0.3;
  double hue_tolerance = 20.0;  // degrees
  double score = 0.9;
};

class BlobBackend : public Backend {
 public:
  explicit BlobBackend(const BlobParams& params) : params_(params) {}

  bool detect(const uint8_t* rgb, int width, int height, std::vector<Detection>* out,
              std::string* error) override;

 private:
  int find(int i) {
    while (parent_[i] != i) {
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }
  void join(int a, int b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (a < b) std::swap(a, b);
    parent_[a] = b;  // the smaller index is the root: deterministic labels
  }

  BlobParams params_;
  std::vector<int> parent_;
  std::vector<float> hue_;     // hue in degrees of a selected pixel, -1 otherwise
  std::vector<float> chroma_;  // its colourfulness (largest minus smallest channel)
};

// Hue difference on the colour circle, 0..180 degrees.
float hue_distance(float a, float b) {
  float d = std::fabs(a - b);
  return d > 180.0f ? 360.0f - d : d;
}

bool BlobBackend::detect(const uint8_t* rgb, int width, int height, std::vector<Detection>* out,
                         std::string* error) {
  if (rgb == nullptr || width <= 0 || height <= 0) {
    *error = "blob: empty input image";
    return false;
  }
  const int n = width * height;
  hue_.assign(static_cast<size_t>(n), -1.0f);
  chroma_.assign(static_cast<size_t>(n), 0.0f);
  parent_.resize(static_cast<size_t>(n));
  std::iota(parent_.begin(), parent_.end(), 0);

  // Select saturated, bright pixels and note their hue (HSV, hue 0..360).
  const float min_s = static_cast<float>(params_.min_saturation);
  const float min_v = static_cast<float>(params_.min_value * 255.0);
  for (int i = 0; i < n; ++i) {
    const float r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
    const float mx = std::max({r, g, b});
    const float mn = std::min({r, g, b});
    if (mx <= 0.0f || mx < min_v) continue;
    const float delta = mx - mn;
    if (delta / mx < min_s) continue;
    float h;
    if (mx == r) {
      h = 60.0f * (g - b) / delta;
    } else if (mx == g) {
      h = 60.0f * (b - r) / delta + 120.0f;
    } else {
      h = 60.0f * (r - g) / delta + 240.0f;
    }
    if (h < 0.0f) h += 360.0f;
    hue_[static_cast<size_t>(i)] = h;
    chroma_[static_cast<size_t>(i)] = delta;
  }

  // Join 8-connected neighbours of similar hue (each pair looked at once).
  const float tol = static_cast<float>(params_.hue_tolerance);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int i = y * width + x;
      const float h = hue_[static_cast<size_t>(i)];
      if (h < 0.0f) continue;
      const int neighbours[4][2] = {{1, 0}, {-1, 1}, {0, 1}, {1, 1}};
      for (const auto& d : neighbours) {
        const int nx = x + d[0], ny = y + d[1];
        if (nx < 0 || nx >= width || ny >= height) continue;
        const int j = ny * width + nx;
        const float hj = hue_[static_cast<size_t>(j)];
        if (hj >= 0.0f && hue_distance(h, hj) <= tol) join(i, j);
      }
    }
  }

  // Bounding box and pixel count of every region, keyed by its root, and
  // the colourfulness of its first row, of its last row and of all of it.
  struct Region {
    int root, pixels, x0, y0, x1, y1;
    float all, first, last;
    int first_pixels, last_pixels;
  };
  std::vector<int> slot(static_cast<size_t>(n), -1);
  std::vector<Region> regions;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int i = y * width + x;
      if (hue_[static_cast<size_t>(i)] < 0.0f) continue;
      const int root = find(i);
      int& s = slot[static_cast<size_t>(root)];
      if (s < 0) {
        s = static_cast<int>(regions.size());
        regions.push_back({root, 0, x, y, x, y, 0, 0, 0, 0, 0});
      }
      Region& r = regions[static_cast<size_t>(s)];
      const float c = chroma_[static_cast<size_t>(i)];
      r.pixels++;
      r.all += c;
      r.x0 = std::min(r.x0, x);
      r.x1 = std::max(r.x1, x);
      // Raster order: the first pixel is in the region's first row.
      if (y == r.y0) {
        r.first += c;
        r.first_pixels++;
      }
      if (y > r.y1) {
        r.y1 = y;
        r.last = 0;
        r.last_pixels = 0;
      }
      if (y == r.y1) {
        r.last += c;
        r.last_pixels++;
      }
    }
  }
  regions.erase(std::remove_if(regions.begin(), regions.end(),
                               [&](const Region& r) { return r.pixels < params_.min_pixels; }),
                regions.end());
  // Largest first; regions are found in raster order of their first pixel,
  // which breaks ties.
  std::stable_sort(regions.begin(), regions.end(),
                   [](const Region& a, const Region& b) { return a.pixels > b.pixels; });
  if (regions.size() > 25) regions.resize(25);

  out->clear();
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  for (const Region& r : regions) {
    // A figure's top and bottom edge cross pixel rows: a row it covers in
    // part blends its colour with the background's and is selected when
    // the blend is still saturated enough, so whole-pixel edges make the
    // box up to a pixel taller than the figure (more where chroma
    // subsampling has spread the colour a row further). The share of the
    // row covered is about its colourfulness against the region's inside,
    // and the edge moves in by the rest. A picture of crisp edges keeps
    // whole-pixel ones.
    float top = static_cast<float>(r.y0), bottom = static_cast<float>(r.y1 + 1);
    const int inner_pixels = r.pixels - r.first_pixels - r.last_pixels;
    if (r.y1 - r.y0 >= 2 && inner_pixels > 0) {
      const float inner = (r.all - r.first - r.last) / static_cast<float>(inner_pixels);
      if (inner > 0.0f) {
        top += 1.0f - std::clamp(r.first / static_cast<float>(r.first_pixels) / inner, 0.0f, 1.0f);
        bottom -= 1.0f - std::clamp(r.last / static_cast<float>(r.last_pixels) / inner, 0.0f, 1.0f);
      }
    }
    out->push_back({top / h, static_cast<float>(r.x0) / w, bottom / h,
                    static_cast<float>(r.x1 + 1) / w, 0.0f, static_cast<float>(params_.score)});
  }
  return true;
}

}  // namespace

std::unique_ptr<Backend> create_blob_backend(GKeyFile* model, const std::string& /*model_path*/,
                                             std::string* error) {
  BlobParams params;
  struct {
    const char* key;
    double* value;
    double min, max;
  } reals[] = {{"min-saturation", &params.min_saturation, 0.0, 1.0},
               {"min-value", &params.min_value, 0.0, 1.0},
               {"hue-tolerance", &params.hue_tolerance, 0.0, 180.0},
               {"score", &params.score, 0.0, 1.0}};
  for (auto& r : reals) {
    if (!g_key_file_has_key(model, "blob", r.key, nullptr)) continue;
    g_autoptr(GError) gerror = nullptr;
    double v = g_key_file_get_double(model, "blob", r.key, &gerror);
    if (gerror != nullptr || !(v >= r.min && v <= r.max)) {
      *error = std::string("blob: bad [blob] ") + r.key + " (range " + std::to_string(r.min) +
               " to " + std::to_string(r.max) + ")";
      return nullptr;
    }
    *r.value = v;
  }
  if (g_key_file_has_key(model, "blob", "min-pixels", nullptr)) {
    g_autoptr(GError) gerror = nullptr;
    int v = g_key_file_get_integer(model, "blob", "min-pixels", &gerror);
    if (gerror != nullptr || v < 1) {
      *error = "blob: bad [blob] min-pixels (a whole number, at least 1)";
      return nullptr;
    }
    params.min_pixels = v;
  }
  return std::make_unique<BlobBackend>(params);
}

}  // namespace larod_host
