// The camera fit, the suggested calibration and the calibration health
// check. See calibration_fit.h.
#include "calibration_fit.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unsupported/Eigen/LevenbergMarquardt>

#include "perspective.h"
#include "polygon_rule.h"

namespace {

const double kPi = 3.14159265358979323846;
// Shoulder width of a person, metres: how wide the figure in a box is.
const double kPersonWidth = 0.45;
// Prior on the lens: a horizontal field of view of about 65 degrees, within
// a factor of 1.5 either way for one standard deviation (surveillance lenses
// run from about 30 to 110 degrees). Box heights carry the focal length only
// weakly (through the perspective of upright people); without the prior a
// few pixels of box margin push the fit to an endless focal length.
const double kFovPriorDeg = 65.0;
const double kLogFocalSigma = 0.4;
const double kLogFocalBias = 0.15;

struct vec3 {
  double x, y, z;
};
vec3 operator+(vec3 a, vec3 b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
vec3 operator-(vec3 a, vec3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
vec3 operator*(double s, vec3 a) {
  return {s * a.x, s * a.y, s * a.z};
}
double dot(vec3 a, vec3 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

// The camera's axes in floor coordinates: right, down and forward in the
// picture.
void axes(const camera_model& c, vec3* op_X, vec3* op_Y, vec3* op_Z) {
  double st = std::sin(c.m_Tilt), ct = std::cos(c.m_Tilt);
  double sr = std::sin(c.m_Roll), cr = std::cos(c.m_Roll);
  vec3 x0 = {1, 0, 0}, y0 = {0, -st, -ct};
  *op_Z = {0, ct, -st};
  *op_X = cr * x0 + sr * y0;
  *op_Y = (-sr) * x0 + cr * y0;
}

// A camera with its axes worked out once: the fit evaluates thousands of
// projections per camera, and the sines and cosines would otherwise be most
// of its cost.
struct camera_view {
  explicit camera_view(const camera_model& i_C) : c(i_C), inv_focal(1.0 / i_C.m_Focal) {
    axes(c, &ax, &ay, &az);
  }
  bool project(double i_X, double i_Y, double i_Z, double* op_U, double* op_V) const {
    vec3 d = vec3{i_X, i_Y, i_Z} - vec3{0, 0, c.m_Height};
    double zc = dot(d, az);
    if (!(zc > 1e-6)) return false;
    *op_U = c.m_Cx + c.m_Focal * dot(d, ax) / zc;
    *op_V = c.m_Cy + c.m_Focal * dot(d, ay) / zc;
    return true;
  }
  bool floor_point(double i_U, double i_V, double* op_X, double* op_Y) const {
    vec3 d = ((i_U - c.m_Cx) * inv_focal) * ax + ((i_V - c.m_Cy) * inv_focal) * ay + az;
    if (!(d.z < -1e-9)) return false;
    double t = c.m_Height / -d.z;
    *op_X = t * d.x;
    *op_Y = t * d.y;
    return std::isfinite(*op_X) && std::isfinite(*op_Y);
  }
  camera_model c;
  double inv_focal;
  vec3 ax, ay, az;
};

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  size_t m = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + m, v.end());
  double hi = v[m];
  if (v.size() % 2 == 1) return hi;
  return (hi + *std::max_element(v.begin(), v.begin() + m)) / 2;
}

// Robust standard deviation: 1.4826 times the median absolute deviation.
double robust_sigma(const std::vector<double>& v, double i_Centre) {
  std::vector<double> d;
  d.reserve(v.size());
  for (double x : v) d.push_back(std::fabs(x - i_Centre));
  return 1.4826 * median_of(d);
}

// Relative misfit of an observed box height against the one the camera
// predicts for people of the mean height standing on the observed foot. A
// person is an upright rectangle across the line of sight (a detector's box
// holds the whole figure, so off-centre and near people show taller boxes
// than their middle line). The prediction averages three heights around the
// mean (people spread by about 6 %): where the camera is barely higher than
// the people, a box grows faster than the height, and the plain mean would
// bias the fit.
double view_residual(const camera_view& c, const t_HeadFoot& o, double i_H) {
  const double a_Half = kPersonWidth / 2;
  // Only picture rows matter. For each side of the figure, the depth along
  // the optical axis and the row's numerator of its floor point; a point z
  // above it adds z times the vertical's share of each.
  double a_Depth[2], a_Row[2];
  auto row = [&](int s, double z, double* op_V) {
    double zc = a_Depth[s] + z * c.az.z;
    if (!(zc > 1e-6)) return false;
    *op_V = c.c.m_Cy + c.c.m_Focal * (a_Row[s] + z * c.ay.z) / zc;
    return true;
  };
  // The box's bottom edge is the nearer of the figure's two floor corners,
  // so the figure stands a little beyond the floor point of the bottom
  // edge's middle: off the picture's centre line the corners lie at
  // different depths. A picture row is a line of constant depth on the
  // floor (the fit's cameras are not rolled), so the middle lies half the
  // figure's width times the sideways direction's share of depth beyond
  // the nearer corner, on the column of the box's middle (x grows with the
  // depth along the optical axis).
  double gx, gy;
  if (!c.floor_point(o.f_FootX, o.f_FootY, &gx, &gy)) return 1.0;
  // The sideways direction is that of the bottom edge's floor point: the
  // shift (a few centimetres at metres away) barely turns it.
  const double n = std::sqrt(gx * gx + gy * gy), a_Inv = n > 1e-9 ? 1.0 / n : 0.0;
  const double sx = n > 1e-9 ? gy * a_Inv : 1.0, sy = -gx * a_Inv;
  const double a_Depth0 = c.az.y * gy - c.az.z * c.c.m_Height;
  if (a_Depth0 > 1e-6) {
    const double a_Beyond = a_Half * std::fabs(sy);
    gx *= 1.0 + c.az.y * a_Beyond / a_Depth0;
    gy += a_Beyond;
  }
  for (int s = 0; s < 2; ++s) {
    double k = s == 0 ? -a_Half : a_Half;
    vec3 d = {gx + k * sx, gy + k * sy, -c.c.m_Height};
    a_Depth[s] = dot(d, c.az);
    a_Row[s] = dot(d, c.ay);
  }
  double bottom = -HUGE_VAL, v;
  for (int s = 0; s < 2; ++s) {
    if (!row(s, 0, &v)) return 1.0;
    bottom = std::max(bottom, v);
  }
  const double a_D = 1.7320508 * 0.06 * i_H;
  const double a_Heights[3] = {i_H - a_D, i_H, i_H + a_D}, a_Weights[3] = {1, 4, 1};
  double a_Pred = 0;
  for (int j = 0; j < 3; ++j) {
    double top = HUGE_VAL;
    for (int s = 0; s < 2; ++s) {
      if (!row(s, a_Heights[j], &v)) return 1.0;
      top = std::min(top, v);
    }
    a_Pred += a_Weights[j] * (bottom - top) / 6.0;
  }
  if (!(a_Pred > 0.5)) return 1.0;
  return std::clamp((o.f_FootY - o.f_HeadY) / a_Pred - 1.0, -1.0, 1.0);
}

}  // namespace

double height_residual(const camera_model& c, const t_HeadFoot& o, double i_H) {
  return view_residual(camera_view(c), o, i_H);
}

namespace {

// The picture area of the box of a person of mean height on the observed
// foot, 0 when the camera cannot see it.
double predicted_box_area(const camera_view& c, const t_HeadFoot& o, double i_H) {
  double gx, gy;
  if (!c.floor_point(o.f_FootX, o.f_FootY, &gx, &gy)) return 0;
  double n = std::sqrt(gx * gx + gy * gy);
  double sx = n > 1e-9 ? gy / n : 1.0, sy = n > 1e-9 ? -gx / n : 0.0;
  double u0 = HUGE_VAL, u1 = -HUGE_VAL, v0 = HUGE_VAL, v1 = -HUGE_VAL, u, v;
  for (double k : {-kPersonWidth / 2, kPersonWidth / 2}) {
    for (double z : {0.0, i_H}) {
      if (!c.project(gx + k * sx, gy + k * sy, z, &u, &v)) return 0;
      u0 = std::min(u0, u);
      u1 = std::max(u1, u);
      v0 = std::min(v0, v);
      v1 = std::max(v1, v);
    }
  }
  return (u1 - u0) * (v1 - v0);
}

// The picture row of the top of the box of a person i_H tall on the
// observed foot; false when the camera cannot see it.
bool predicted_top(const camera_view& c, const t_HeadFoot& o, double i_H, double* op_V) {
  double gx, gy;
  if (!c.floor_point(o.f_FootX, o.f_FootY, &gx, &gy)) return false;
  double n = std::sqrt(gx * gx + gy * gy);
  double sx = n > 1e-9 ? gy / n : 1.0, sy = n > 1e-9 ? -gx / n : 0.0, u, v;
  *op_V = HUGE_VAL;
  for (double k : {-kPersonWidth / 2, kPersonWidth / 2}) {
    if (!c.project(gx + k * sx, gy + k * sy, i_H, &u, &v)) return false;
    *op_V = std::min(*op_V, v);
  }
  return true;
}

template <typename V>
camera_model camera_of(const V& p, double cx, double cy) {
  camera_model c;
  c.m_Height = std::exp(p(0));
  c.m_Tilt = p(1);
  c.m_Focal = std::exp(p(2));
  c.m_Cx = cx;
  c.m_Cy = cy;
  return c;
}

// The fit's parameters: log height, tilt, log focal length (the camera),
// then, when a known length pins the scale, the people's mean height against
// the assumed one (log of the ratio). Box heights alone cannot tell it from
// the camera's scale; left free, the people's width (which the model keeps
// at 0.45 m) decides it (tried: 4 % off and the distances worse). So without
// a known length it is held, and enters the uncertainty as a shift; with one
// it is fitted within its prior.
int parameter_count(bool i_HasLength) {
  return i_HasLength ? 4 : 3;
}
template <typename V>
double mean_height_of(const V& p, double i_H) {
  return p.size() > 3 ? i_H * std::exp(p(3)) : i_H;
}
// People's heights spread by about 5.5 % around their mean (0.09 m of 1.70).
const double kPersonHeightSigma = 0.055;
// Adult populations' mean heights lie within about 3 % of 1.70 m.
const double kMeanHeightSigma = 0.03;
// Detectors' boxes run a pixel or two taller or shorter than the person.
// Fitted as a parameter, such a margin trades with the focal length along
// the data's weakest direction (tried: the lens 50 % off on clean boxes), so
// it enters the fit's uncertainty as a shift that the data cannot average
// away.
const double kBoxMarginSigmaPx = 1.5;

// What pins the scale or the lens beside the people: a known floor
// distance and a prior on the focal length (from the datasheet's field of
// view, or the weak default).
struct fit_constraints {
  double log_f0 = 0, log_f_sigma = 1;
  bool has_length = false;
  double pts[4] = {0, 0, 0, 0};
  double length = 0, length_sigma = 0.01;
  // Of the people's mean height (log), see kParams.
  double height_sigma = 1e-3;
};

// The floor distance between the two known points on this camera; 0 when
// either is above the horizon.
double known_distance(const camera_view& c, const fit_constraints& k) {
  double x0, y0, x1, y1;
  if (!c.floor_point(k.pts[0], k.pts[1], &x0, &y0) ||
      !c.floor_point(k.pts[2], k.pts[3], &x1, &y1)) {
    return 0;
  }
  return std::hypot(x1 - x0, y1 - y0);
}

// Relative error of the known length as marked: the tape's 1 % and a pixel
// of marking at either end, whichever way moves the distance most.
double known_length_sigma(const camera_view& c, const fit_constraints& k) {
  double d = known_distance(c, k);
  if (!(d > 0)) return 0.05;
  double var = 0.01 * 0.01;
  for (int i = 0; i < 4; ++i) {
    fit_constraints m = k;
    m.pts[i] += 1.0;
    double dm = known_distance(c, m);
    var += dm > 0 ? std::pow(dm / d - 1, 2) : 0.05 * 0.05;
  }
  return std::sqrt(var);
}

// Who is who among the observations: for each one the index of its person
// (-1 when not known), and how many people there are.
struct people_index {
  std::vector<int> of;
  int count = 0;
};

// i_OwnHeights false: nobody is known, everyone is of the mean height.
people_index index_people(const std::vector<t_HeadFoot>& i_Obs, bool i_OwnHeights) {
  people_index a_P;
  if (!i_OwnHeights) {
    a_P.of.assign(i_Obs.size(), -1);
    return a_P;
  }
  std::vector<std::pair<int32_t, size_t>> a_Keys;
  for (size_t i = 0; i < i_Obs.size(); ++i) {
    if (i_Obs[i].i_Person != 0) a_Keys.push_back({i_Obs[i].i_Person, i});
  }
  std::sort(a_Keys.begin(), a_Keys.end());
  a_P.of.assign(i_Obs.size(), -1);
  for (size_t j = 0; j < a_Keys.size(); ++j) {
    if (j > 0 && a_Keys[j].first != a_Keys[j - 1].first) ++a_P.count;
    a_P.of[a_Keys[j].second] = a_P.count;
  }
  if (!a_Keys.empty()) ++a_P.count;
  return a_P;
}

// Weighted residuals for Eigen's Levenberg-Marquardt; parameters: see
// parameter_count. A tracked person has a height of their own: their
// observations' residuals are taken against it, the person's share
// (relative to the mean height) fitted in closed form for each camera, with
// the people's spread as its prior. Then the boxes of one person at
// different distances fix the camera's perspective whatever their height,
// and only the people's mean fixes the scale; without it, a few tall
// people who happen to walk near the camera tilt the lens. After the
// observations come a row for each person (their share against the
// spread), the prior on the focal length, on the mean height, and the
// known length (when there is one), in the residuals' own scale (i_Sigma),
// so that each weighs as much as the data allow and no more.
struct fit_functor : Eigen::DenseFunctor<double> {
  fit_functor(const std::vector<t_HeadFoot>& i_Obs, const std::vector<double>& i_W,
              const people_index& i_People, double i_H, double i_Cx, double i_Cy,
              const fit_constraints& i_K, double i_Sigma)
      : Eigen::DenseFunctor<double>(
            parameter_count(i_K.has_length),
            static_cast<int>(i_Obs.size()) + i_People.count + 2 + (i_K.has_length ? 1 : 0)),
        obs(i_Obs),
        w(i_W),
        people(i_People),
        h(i_H),
        cx(i_Cx),
        cy(i_Cy),
        k(i_K),
        sigma(i_Sigma),
        lambda(std::pow(i_Sigma / kPersonHeightSigma, 2)),
        sum(size_t(i_People.count)),
        weight(size_t(i_People.count)) {}
  int operator()(const InputType& p, ValueType& f) const {
    camera_view c(camera_of(p, cx, cy));
    const double a_H = mean_height_of(p, h);
    const Eigen::Index n = Eigen::Index(obs.size());
    for (size_t i = 0; i < obs.size(); ++i) {
      double r = w[i] == 0.0 ? 0.0 : view_residual(c, obs[i], a_H);
      if (offset != nullptr) r += (*offset)[i];
      f(Eigen::Index(i)) = r;
    }
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(weight.begin(), weight.end(), 0.0);
    for (size_t i = 0; i < obs.size(); ++i) {
      const int j = people.of[i];
      if (j < 0) continue;
      sum[size_t(j)] += w[i] * w[i] * f(Eigen::Index(i));
      weight[size_t(j)] += w[i] * w[i];
    }
    // The shares average to nothing: the people's mean height is the
    // assumed one (or the fitted one with a known length). Left to the
    // prior alone, the shares of a few dozen people can take up a scale
    // change of the camera together, cheaper than the fit's misfit of some
    // boxes.
    double a_Mean = 0, a_Count = 0;
    for (size_t j = 0; j < sum.size(); ++j) {
      sum[j] /= weight[j] + lambda;
      const double a_Share = weight[j] / (weight[j] + lambda);
      a_Mean += a_Share * sum[j];
      a_Count += a_Share;
    }
    if (a_Count > 0) {
      for (double& d : sum) d -= a_Mean / a_Count;
    }
    for (size_t i = 0; i < obs.size(); ++i) {
      const int j = people.of[i];
      f(Eigen::Index(i)) = w[i] * (f(Eigen::Index(i)) - (j < 0 ? 0.0 : sum[size_t(j)]));
    }
    const double a_Root = std::sqrt(lambda);
    for (size_t j = 0; j < sum.size(); ++j) f(n + Eigen::Index(j)) = a_Root * sum[j];
    const Eigen::Index m = n + Eigen::Index(sum.size());
    f(m) = sigma * (p(2) - k.log_f0) / k.log_f_sigma;
    f(m + 1) = p.size() > 3 ? sigma * p(3) / k.height_sigma : 0.0;
    if (k.has_length) {
      double d = known_distance(c, k);
      f(m + 2) = sigma * (d > 0 ? std::log(d / k.length) : 3.0) / k.length_sigma;
    }
    last_p = p;
    last_f = f;
    return 0;
  }
  // The Jacobian by forward differences (as Eigen's NumericalDiff takes
  // them). Levenberg-Marquardt asks for it where it has just evaluated the
  // residuals, so those are taken from that evaluation, not computed again:
  // a quarter of the fit's evaluations.
  int df(const InputType& p, JacobianType& J) const {
    ValueType f0;
    if (last_p.size() == p.size() && last_p == p) {
      f0 = last_f;
    } else {
      f0.resize(values());
      (*this)(p, f0);
    }
    const double a_Eps = std::sqrt(std::numeric_limits<double>::epsilon());
    ValueType f1(values());
    for (Eigen::Index j = 0; j < p.size(); ++j) {
      InputType q = p;
      double a_Step = a_Eps * std::fabs(p(j));
      if (a_Step == 0.0) a_Step = a_Eps;
      q(j) += a_Step;
      (*this)(q, f1);
      J.col(j) = (f1 - f0) / a_Step;
    }
    return 0;
  }
  // The rows of the observations and the people: the data, as against the
  // priors.
  Eigen::Index data_rows() const { return Eigen::Index(obs.size()) + people.count; }
  const std::vector<t_HeadFoot>& obs;
  const std::vector<double>& w;
  const people_index& people;
  double h, cx, cy;
  fit_constraints k;
  double sigma, lambda;
  // Added to the residuals before the people's shares are taken: what a
  // shift of every box does to the fit.
  const std::vector<double>* offset = nullptr;
  mutable std::vector<double> sum, weight;
  mutable InputType last_p;
  mutable ValueType last_f;
};

double cauchy_cost(const camera_model& i_C, const std::vector<t_HeadFoot>& obs, double h) {
  camera_view c(i_C);
  // Residuals are at most 1, so a product of eight terms stays below 1e17:
  // one logarithm per eight observations.
  double s = 0, prod = 1;
  for (size_t i = 0; i < obs.size(); ++i) {
    double r = view_residual(c, obs[i], h) / 0.1;
    prod *= 1 + r * r;
    if (i % 8 == 7) {
      s += std::log(prod);
      prod = 1;
    }
  }
  return s + std::log(prod);
}

std::vector<t_HeadFoot> thin(const std::vector<t_HeadFoot>& v, size_t i_Max) {
  if (v.size() <= i_Max) return v;
  std::vector<t_HeadFoot> out;
  out.reserve(i_Max);
  for (size_t i = 0; i < i_Max; ++i) out.push_back(v[i * v.size() / i_Max]);
  return out;
}

// At most i_Max of the observations i_From (indices into v) spread evenly
// over the picture's rows (each band of foot rows keeps its share) and,
// within a band, over time.
std::vector<size_t> band_spread(const std::vector<t_HeadFoot>& v, const std::vector<size_t>& i_From,
                                size_t i_Max, int i_Height) {
  if (i_From.size() <= i_Max) return i_From;
  const int a_Bands = 24;
  auto band = [&](size_t i) {
    return std::clamp(int(v[i].f_FootY * a_Bands / i_Height), 0, a_Bands - 1);
  };
  std::vector<size_t> start(a_Bands + 1, 0);
  for (size_t i : i_From) ++start[size_t(band(i)) + 1];
  for (int b = 0; b < a_Bands; ++b) start[size_t(b) + 1] += start[size_t(b)];
  std::vector<size_t> order(i_From.size());
  for (size_t i : i_From) order[start[size_t(band(i))]++] = i;
  std::vector<size_t> chosen(i_Max);
  for (size_t i = 0; i < i_Max; ++i) chosen[i] = order[i * i_From.size() / i_Max];
  return chosen;
}

// At most i_Max observations: a fit's cost grows with the observations it
// weighs, and a few thousand carry as much of the camera as ten minutes of
// a busy scene. Tracked people are kept whole or not at all (their boxes at
// different distances are what fixes the perspective whatever their
// height), chosen by their numbers' hash, in proportion to their share of
// the observations; the untracked ones spread over rows and time. The same
// observations give the same subsample.
std::vector<size_t> spread_indices(const std::vector<t_HeadFoot>& v, size_t i_Max, int i_Height) {
  if (v.empty()) return {};
  std::vector<size_t> untracked;
  std::vector<std::pair<uint32_t, size_t>> tracked;  // (hash of the person, index)
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].i_Person == 0) {
      untracked.push_back(i);
    } else {
      tracked.push_back({uint32_t(v[i].i_Person) * 2654435761u, i});
    }
  }
  std::sort(tracked.begin(), tracked.end());
  const size_t a_TrackedMax = i_Max * tracked.size() / v.size();
  std::vector<size_t> chosen;
  chosen.reserve(i_Max);
  for (size_t j = 0; j < tracked.size();) {
    size_t e = j;
    while (e < tracked.size() && tracked[e].first == tracked[j].first) ++e;
    if (chosen.size() + (e - j) <= a_TrackedMax) {
      for (size_t q = j; q < e; ++q) chosen.push_back(tracked[q].second);
    }
    j = e;
  }
  for (size_t i : band_spread(v, untracked, i_Max - chosen.size(), i_Height)) chosen.push_back(i);
  // Back in the order seen: the fit's uncertainty reads the runs of the
  // same people from it.
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

std::vector<t_HeadFoot> spread_sample(const std::vector<t_HeadFoot>& v, size_t i_Max,
                                      int i_Height) {
  if (v.size() <= i_Max) return v;
  std::vector<t_HeadFoot> out;
  out.reserve(i_Max);
  for (size_t i : spread_indices(v, i_Max, i_Height)) out.push_back(v[i]);
  return out;
}

// How many observations one independent one is worth: the same person is
// seen in many cycles running, and residuals in a row move together. The
// batch-means estimate: the variance of the means of 16 runs of the series,
// against what independent values would give. At least 1.
double correlation_inflation(const std::vector<double>& i_Series) {
  const size_t a_Batches = 16, m = i_Series.size() / a_Batches;
  if (m < 2) return 1.0;
  double a_Mean = 0;
  for (size_t i = 0; i < m * a_Batches; ++i) a_Mean += i_Series[i];
  a_Mean /= double(m * a_Batches);
  double a_Var = 0, a_VarMeans = 0;
  for (size_t b = 0; b < a_Batches; ++b) {
    double s = 0;
    for (size_t i = b * m; i < (b + 1) * m; ++i) {
      s += i_Series[i];
      a_Var += std::pow(i_Series[i] - a_Mean, 2);
    }
    a_VarMeans += std::pow(s / double(m) - a_Mean, 2);
  }
  a_Var /= double(m * a_Batches - 1);
  a_VarMeans /= double(a_Batches - 1);
  if (!(a_Var > 0)) return 1.0;
  return std::clamp(double(m) * a_VarMeans / a_Var, 1.0, double(m));
}

// Area of the picture quadrilateral of markers 0, 1, 3, 2 (around it).
double quad_area(const double* p) {
  const int order[4] = {0, 1, 3, 2};
  double a = 0;
  for (int k = 0; k < 4; ++k) {
    int i = order[k], j = order[(k + 1) % 4];
    a += p[2 * i] * p[2 * j + 1] - p[2 * j] * p[2 * i + 1];
  }
  return std::fabs(a) / 2;
}

// The six cameras one standard deviation from the fitted one along the
// principal axes of the covariance: what the data allow as well, to carry
// the uncertainty through to a calibration without linearising it.
std::vector<camera_model> sigma_cameras(const camera_fit_result& i_Fit) {
  const camera_model& c = i_Fit.m_Camera;
  Eigen::Matrix3d cov;
  for (int i = 0; i < 9; ++i) cov(i / 3, i % 3) = i_Fit.m_Cov[i];
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(cov);
  Eigen::Vector3d p(std::log(c.m_Height), c.m_Tilt, std::log(c.m_Focal));
  std::vector<camera_model> out;
  for (int i = 0; i < 3; ++i) {
    double l = std::max(es.eigenvalues()(i), 0.0);
    for (double s : {-1.0, 1.0}) {
      Eigen::Vector3d q = p + s * std::sqrt(l) * es.eigenvectors().col(i);
      out.push_back(camera_of(q, c.m_Cx, c.m_Cy));
    }
  }
  return out;
}

// Relative standard deviation of 2 m floor distances (across and along)
// below the middle of the picture, over the sigma cameras.
double scale_sigma(const camera_fit_result& i_Fit, int i_Width, int i_Height) {
  const camera_view c(i_Fit.m_Camera);
  double x0, y0, u0, v0;
  if (!c.floor_point(i_Width / 2.0, 0.75 * i_Height, &x0, &y0) || !c.project(x0, y0, 0, &u0, &v0)) {
    return 1.0;
  }
  double var = 0;
  for (const camera_model& m : sigma_cameras(i_Fit)) {
    const camera_view q(m);
    const double a_Dirs[2][2] = {{2, 0}, {0, 2}};
    for (const auto& d : a_Dirs) {
      double u1, v1, a0, b0, a1, b1;
      if (!c.project(x0 + d[0], y0 + d[1], 0, &u1, &v1) || !q.floor_point(u0, v0, &a0, &b0) ||
          !q.floor_point(u1, v1, &a1, &b1)) {
        return 1.0;
      }
      var += std::pow(std::hypot(a1 - a0, b1 - b0) / 2.0 - 1.0, 2) / 4.0;
    }
  }
  return std::isfinite(var) ? std::sqrt(var) : 1.0;
}

}  // namespace

bool camera_model::project(double i_X, double i_Y, double i_Z, double* op_U, double* op_V) const {
  return camera_view(*this).project(i_X, i_Y, i_Z, op_U, op_V);
}

bool camera_model::floor_point(double i_U, double i_V, double* op_X, double* op_Y) const {
  return camera_view(*this).floor_point(i_U, i_V, op_X, op_Y);
}

// The height above the foot's floor point at which a point shows on the
// head's picture row (the box's top edge gives the row, not the column).
bool camera_model::person_height(const t_HeadFoot& i_Obs, double* op_Height) const {
  double gx, gy;
  if (!floor_point(i_Obs.f_FootX, i_Obs.f_FootY, &gx, &gy)) return false;
  vec3 x, y, z;
  axes(*this, &x, &y, &z);
  vec3 w = vec3{gx, gy, 0} - vec3{0, 0, m_Height};
  vec3 up = {0, 0, 1};
  double dv = i_Obs.f_HeadY - m_Cy;
  double den = dv * dot(up, z) - m_Focal * dot(up, y);
  if (!(std::fabs(den) > 1e-12)) return false;
  *op_Height = (m_Focal * dot(w, y) - dv * dot(w, z)) / den;
  return std::isfinite(*op_Height);
}

camera_fit_result fit_camera(const std::vector<t_HeadFoot>& i_Obs, int i_Width, int i_Height,
                             const camera_fit_settings& i_Settings) {
  camera_fit_result r;
  std::vector<t_HeadFoot> usable;
  for (const t_HeadFoot& o : i_Obs) {
    if (std::isfinite(o.f_FootY) && std::isfinite(o.f_HeadY) && o.f_FootY - o.f_HeadY >= 2.0f) {
      usable.push_back(o);
    }
  }
  r.i_Observations = static_cast<int>(usable.size());
  if (r.i_Observations < i_Settings.i_MinObservations || i_Width <= 0 || i_Height <= 0) {
    r.s_Reason = "not enough data";
    return r;
  }
  const double h = i_Settings.f_MeanPersonHeight;
  const double cx = i_Width / 2.0, cy = i_Height / 2.0;
  std::vector<t_HeadFoot> obs =
      spread_sample(usable, size_t(std::max(i_Settings.i_MaxFitObservations, 50)), i_Height);

  fit_constraints k;
  const bool a_HasFov = i_Settings.f_HfovDeg > 0;
  // A datasheet's field of view is good to about 3 %.
  const double a_FovDeg = a_HasFov ? i_Settings.f_HfovDeg : kFovPriorDeg;
  k.log_f0 = std::log((i_Width / 2.0) / std::tan(a_FovDeg * kPi / 360.0));
  k.log_f_sigma = a_HasFov ? 0.03 : kLogFocalSigma;
  k.has_length = i_Settings.f_KnownLengthM > 0;
  if (k.has_length) k.height_sigma = kMeanHeightSigma;
  if (k.has_length) {
    for (int i = 0; i < 4; ++i) k.pts[i] = i_Settings.f_KnownLength[i];
    k.length = i_Settings.f_KnownLengthM;
  }

  // A coarse search for a starting point over tilt, field of view and
  // height: the whole grid on a few observations, its best few on more, and
  // those and their neighbours in height again on more still, so that the
  // search costs less than the refinement. A known field of view is the
  // only one tried; a known length gives each tilt and lens the one height
  // that matches it (floor distances grow in proportion to the height).
  std::vector<t_HeadFoot> first = thin(obs, 40), coarse = thin(obs, 100), finer = thin(obs, 300);
  const size_t a_Keep = 12, a_KeepFirst = 48;
  const double a_HeightStep = 0.3;  // of the logarithm
  typedef std::pair<double, Eigen::Vector3d> candidate;
  auto keep_best = [](std::vector<candidate>* op_Best, size_t i_Keep, const candidate& i_C) {
    if (op_Best->size() == i_Keep && !(i_C.first < op_Best->back().first)) return;
    if (op_Best->size() == i_Keep) op_Best->pop_back();
    auto at = std::upper_bound(op_Best->begin(), op_Best->end(), i_C.first,
                               [](double c, const candidate& e) { return c < e.first; });
    op_Best->insert(at, i_C);
  };
  std::vector<candidate> grid, candidates;
  for (double tilt_deg = 0; tilt_deg <= 70; tilt_deg += 5) {
    for (double fov_deg = 30; fov_deg <= 110; fov_deg += 10) {
      double f = a_HasFov ? std::exp(k.log_f0) : (i_Width / 2.0) / std::tan(fov_deg * kPi / 360.0);
      if (a_HasFov && fov_deg > 30) break;
      double lh_from = std::log(1.2), lh_to = std::log(30.0);
      if (k.has_length) {
        double d1 = known_distance(
            camera_view(camera_of(Eigen::Vector3d(0, tilt_deg * kPi / 180.0, std::log(f)), cx, cy)),
            k);
        if (!(d1 > 0)) continue;
        lh_from = lh_to = std::log(k.length / d1);
      }
      for (double lh = lh_from; lh <= lh_to + 1e-9; lh += a_HeightStep) {
        Eigen::Vector3d p(lh, tilt_deg * kPi / 180.0, std::log(f));
        keep_best(&grid, a_KeepFirst, {cauchy_cost(camera_of(p, cx, cy), first, h), p});
      }
    }
  }
  for (const candidate& e : grid) {
    keep_best(&candidates, a_Keep, {cauchy_cost(camera_of(e.second, cx, cy), coarse, h), e.second});
  }
  if (candidates.empty()) {
    r.s_Reason = "the known length's points are not both on the floor";
    return r;
  }
  Eigen::VectorXd best(3);
  double best_cost = HUGE_VAL;
  for (const auto& e : candidates) {
    for (double dh : {-a_HeightStep / 2, 0.0, a_HeightStep / 2}) {
      if (k.has_length && dh != 0.0) continue;
      Eigen::VectorXd p = e.second;
      p(0) += dh;
      double cost = cauchy_cost(camera_of(p, cx, cy), finer, h);
      if (cost < best_cost) {
        best_cost = cost;
        best = p;
      }
    }
  }

  // Iteratively reweighted Levenberg-Marquardt: Huber weights from the
  // robust spread of the residuals (against each person's own height when
  // the people are tracked), residuals against the mean height beyond
  // three of their spreads left out, but never beyond less than a tenth: a
  // fit in a wrong valley could otherwise keep the few people that happen
  // to agree with it and look sure.
  const people_index a_People = index_people(obs, i_Settings.b_OwnHeights);
  std::vector<double> w(obs.size(), 1.0);
  const int a_Params = parameter_count(k.has_length);
  Eigen::VectorXd p = Eigen::VectorXd::Zero(a_Params);
  p.head(3) = best;
  double sigma = 0.1, sigma_raw = 0.1;
  std::vector<double> res(obs.size());
  Eigen::VectorXd fv;
  // The first rounds, which move the camera most, on a part of the
  // observations (whole people, spread like the rest); the last two on all.
  const size_t a_EarlyCount = 700;
  const std::vector<size_t> a_Early = spread_indices(obs, a_EarlyCount, i_Height);
  const bool a_Thin = obs.size() > 2 * a_EarlyCount;
  std::vector<t_HeadFoot> early_obs;
  for (size_t i : a_Early) early_obs.push_back(obs[i]);
  const people_index a_EarlyPeople = index_people(early_obs, i_Settings.b_OwnHeights);
  std::vector<double> early_w(a_Early.size());
  for (int round = 0; round < 5; ++round) {
    if (k.has_length) k.length_sigma = known_length_sigma(camera_view(camera_of(p, cx, cy)), k);
    const bool a_OnPart = a_Thin && round < 3;
    for (size_t j = 0; j < a_Early.size(); ++j) early_w[j] = w[a_Early[j]];
    fit_functor e(a_OnPart ? early_obs : obs, a_OnPart ? early_w : w,
                  a_OnPart ? a_EarlyPeople : a_People, h, cx, cy, k, sigma);
    {
      // Steps below a thousandth of a percent of the parameters, or gains
      // below a ten-thousandth of the cost, change no suggestion: the
      // defaults (1.5e-8) spent most rounds on such steps.
      Eigen::LevenbergMarquardt<fit_functor> lm(e);
      lm.setMaxfev(400);
      lm.setXtol(1e-5);
      lm.setFtol(1e-6);
      lm.minimize(p);
    }
    camera_view c(camera_of(p, cx, cy));
    const double a_H = mean_height_of(p, h);
    for (size_t i = 0; i < obs.size(); ++i) res[i] = view_residual(c, obs[i], a_H);
    sigma_raw = std::max(robust_sigma(res, median_of(res)), 0.01);
    // The residuals against each person's own height (the shares from the
    // observations that this round weighed).
    std::vector<double> own(obs.size());
    fit_functor f(obs, w, a_People, h, cx, cy, k, sigma);
    fv.resize(f.values());
    f(p, fv);
    for (size_t i = 0; i < obs.size(); ++i) {
      const int j = a_People.of[i];
      own[i] = res[i] - (j < 0 ? 0.0 : f.sum[size_t(j)]);
    }
    sigma = a_People.count > 0 ? std::max(robust_sigma(own, median_of(own)), 0.01) : sigma_raw;
    const double kh = 1.345 * sigma;
    // The detector drops boxes under 0.5 % of the picture, so near that
    // size only the taller people of a distance are seen. Leaving out the
    // places where an average person's box would be that small (judged by
    // the camera, not by the box seen) keeps the rest free of that choice.
    const double a_MinArea = 1.3 * 0.005 * i_Width * i_Height;
    // Likewise the picture's top edge cuts the heads of the taller people
    // first (boxes cut by the edge are not kept): where a tall person's
    // head (a sixth above the mean) would be out of the picture, only the
    // shorter ones are left.
    const double a_MinTop = 0.01 * i_Height;
    for (size_t i = 0; i < obs.size(); ++i) {
      double a = std::fabs(own[i]), top;
      w[i] = std::fabs(res[i]) > std::max(3 * sigma_raw, 0.1) ? 0.0
                                                              : (a <= kh ? 1.0 : std::sqrt(kh / a));
      if (predicted_box_area(c, obs[i], a_H) < a_MinArea) w[i] = 0.0;
      if (!predicted_top(c, obs[i], a_H * 1.16, &top) || top < a_MinTop) w[i] = 0.0;
    }
  }
  r.m_Camera = camera_of(p, cx, cy);
  r.f_Spread = sigma_raw;
  r.f_PersonHeight = mean_height_of(p, h);
  for (double wi : w) r.i_Used += wi > 0 ? 1 : 0;
  const camera_model& c = r.m_Camera;
  if (r.i_Used < i_Settings.i_MinObservations || !(c.m_Tilt > -0.05 && c.m_Tilt < 1.50) ||
      !(c.m_Focal > 0.2 * i_Width && c.m_Focal < 20.0 * i_Width) ||
      !(c.m_Height > 0.5 && c.m_Height < 100.0)) {
    r.s_Reason = "the people seen do not fit a camera over a level floor";
    return r;
  }

  // The covariance of the camera's parameters and the people's mean height
  // (unknown within its prior). The people's
  // scatter enters as a sandwich: the fit weighs every observation as
  // independent, but the same person seen in many cycles carries less, by
  // the inflation that the series of residuals shows.
  {
    fit_functor f(obs, w, a_People, h, cx, cy, k, sigma);
    Eigen::MatrixXd J(f.values(), a_Params);
    f.df(p, J);
    const Eigen::Index n = f.data_rows();
    Eigen::VectorXd f0(f.values());
    f(p, f0);
    std::vector<double> used;
    used.reserve(obs.size());
    for (size_t i = 0; i < obs.size(); ++i) {
      if (w[i] > 0) used.push_back(f0(Eigen::Index(i)) / w[i]);
    }
    r.f_Inflation = correlation_inflation(used);
    Eigen::MatrixXd A = J.transpose() * J;
    Eigen::MatrixXd Jd = J.topRows(n).transpose() * J.topRows(n);
    Eigen::MatrixXd Jc = A - Jd;
    Eigen::MatrixXd Ainv = A.inverse();
    Eigen::MatrixXd cov = sigma * sigma * Ainv * (r.f_Inflation * Jd + Jc) * Ainv;
    // The shift of the parameters that a change of every residual by
    // i_Offset would cause (the people's shares take their part of it).
    auto shift = [&](const std::vector<double>& i_Offset) {
      f.offset = &i_Offset;
      Eigen::VectorXd f1(f.values());
      f(p, f1);
      f.offset = nullptr;
      Eigen::VectorXd dp = Ainv * (J.transpose() * (f1 - f0));
      return dp;
    };
    // Boxes all kBoxMarginSigmaPx taller.
    std::vector<double> a_Offset(obs.size());
    for (size_t i = 0; i < obs.size(); ++i) {
      a_Offset[i] = kBoxMarginSigmaPx * (1 + res[i]) / double(obs[i].f_FootY - obs[i].f_HeadY);
    }
    Eigen::VectorXd dp = shift(a_Offset);
    cov += dp * dp.transpose();
    if (!k.has_length) {
      // People kMeanHeightSigma taller than assumed.
      for (size_t i = 0; i < obs.size(); ++i) a_Offset[i] = kMeanHeightSigma * (1 + res[i]);
      dp = shift(a_Offset);
      cov += dp * dp.transpose();
    }
    for (int i = 0; i < 9; ++i) r.m_Cov[i] = cov(i / 3, i % 3);
    if (!cov.allFinite()) {
      r.s_Reason = "the people seen do not fit a camera over a level floor";
      return r;
    }
  }
  // The profile over the focal length: the cost, with height and tilt
  // fitted again, at a lens a quarter, half, 0.7, 1.4, two and four times as
  // long. Box heights
  // carry the focal length so weakly that the cost can have a second
  // valley far from the first, which the covariance (a local measure) does
  // not see. A lens whose cost lies within two standard deviations (the
  // same people seen again counted once) is as plausible as the fitted one,
  // and the suggestion counts its error. A known field of view fixes the
  // lens. On a few hundred observations, whole people as in the fit.
  if (!a_HasFov) {
    std::vector<t_HeadFoot> a_Profile;
    for (size_t i : spread_indices(obs, 400, i_Height)) a_Profile.push_back(obs[i]);
    const std::vector<double> a_NoWeights(a_Profile.size(), 1.0);
    const people_index a_ProfilePeople = index_people(a_Profile, i_Settings.b_OwnHeights);
    auto truncated_cost = [&](const Eigen::VectorXd& q) {
      fit_functor g(a_Profile, a_NoWeights, a_ProfilePeople, h, cx, cy, k, sigma);
      Eigen::VectorXd gv(g.values());
      g(q, gv);
      double t = 0;
      for (size_t i = 0; i < a_Profile.size(); ++i) {
        // The scatter of one box: the people's (or, against their own
        // heights, the boxes'), and the box margin's share of its height,
        // which no fit removes.
        const t_HeadFoot& o = a_Profile[i];
        double a_Margin = kBoxMarginSigmaPx / double(o.f_FootY - o.f_HeadY);
        double a_Var = sigma * sigma + a_Margin * a_Margin;
        t += std::min(std::pow(gv(Eigen::Index(i)), 2) / a_Var, 9.0);
      }
      // The people's shares against their spread.
      for (Eigen::Index j = Eigen::Index(a_Profile.size()); j < g.data_rows(); ++j) {
        t += std::pow(gv(j) / sigma, 2);
      }
      return t;
    };
    const double a_Best = truncated_cost(p);
    const double a_Scale = double(r.i_Used) / double(a_Profile.size()) / r.f_Inflation;
    for (double a_Factor : {0.25, 0.5, 0.7, 1.4, 2.0, 4.0}) {
      fit_constraints kq = k;
      kq.log_f0 = p(2) + std::log(a_Factor);
      kq.log_f_sigma = 1e-3;
      Eigen::VectorXd q = p;
      q(2) = kq.log_f0;
      fit_functor f(a_Profile, a_NoWeights, a_ProfilePeople, h, cx, cy, kq, sigma);
      Eigen::LevenbergMarquardt<fit_functor> lm(f);
      lm.setMaxfev(50);
      lm.setXtol(1e-5);
      lm.setFtol(1e-6);
      lm.minimize(q);
      double a_Delta = (truncated_cost(q) - a_Best) * a_Scale;
      // The lens's prior counts as well.
      a_Delta += (std::pow((q(2) - k.log_f0) / k.log_f_sigma, 2) -
                  std::pow((p(2) - k.log_f0) / k.log_f_sigma, 2));
      if (a_Delta < 4.0) r.m_Plausible.push_back(camera_of(q, cx, cy));
    }
  }
  r.f_FitDistanceSigma = scale_sigma(r, i_Width, i_Height);
  r.b_Ok = true;
  return r;
}

bool floor_homography::from_calibration(const double* ip_Points, double i_WidthM,
                                        double i_HeightM) {
  if (!(i_WidthM > 0 && i_HeightM > 0)) return false;
  const double* p = ip_Points;
  BasicQuad<double> a_Source(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
  BasicQuad<double> a_Floor(0, 0, i_WidthM, 0, 0, i_HeightM, i_WidthM, i_HeightM);
  BasicMatrix3x3<double> a_H = CreatePerspectiveTransformMatrix(a_Source, a_Floor);
  // Scaled to m_H[8] = 1; degenerate markers give a singular basis and so
  // non-finite elements.
  const double a_Scale = a_H.p[8];
  if (!std::isfinite(a_Scale) || a_Scale == 0) return false;
  for (int i = 0; i < 9; ++i) {
    m_H[i] = a_H.p[i] / a_Scale;
    if (!std::isfinite(m_H[i])) return false;
  }
  return true;
}

bool floor_homography::map(double i_U, double i_V, double* op_X, double* op_Y) const {
  double w = m_H[6] * i_U + m_H[7] * i_V + m_H[8];
  if (!(std::fabs(w) > 1e-12)) return false;
  *op_X = (m_H[0] * i_U + m_H[1] * i_V + m_H[2]) / w;
  *op_Y = (m_H[3] * i_U + m_H[4] * i_V + m_H[5]) / w;
  return std::isfinite(*op_X) && std::isfinite(*op_Y);
}

double distance_error_at_2m(const camera_model& i_Truth, const double* ip_Points, double i_WidthM,
                            double i_HeightM) {
  floor_homography cal;
  if (!cal.from_calibration(ip_Points, i_WidthM, i_HeightM)) return -1;
  double g[8];
  for (int i = 0; i < 4; ++i) {
    if (!i_Truth.floor_point(ip_Points[2 * i], ip_Points[2 * i + 1], &g[2 * i], &g[2 * i + 1])) {
      return -1;
    }
  }
  double sum = 0;
  int n = 0;
  for (int a = 0; a < 5; ++a) {
    for (int b = 0; b < 5; ++b) {
      double s = 0.1 + 0.2 * a, t = 0.1 + 0.2 * b;
      // Bilinear point of the true floor quadrilateral 0, 1, 2, 3.
      double px = (1 - s) * (1 - t) * g[0] + s * (1 - t) * g[2] + (1 - s) * t * g[4] + s * t * g[6];
      double py = (1 - s) * (1 - t) * g[1] + s * (1 - t) * g[3] + (1 - s) * t * g[5] + s * t * g[7];
      const double dirs[2][2] = {{2, 0}, {0, 2}};
      for (const auto& d : dirs) {
        double u0, v0, u1, v1, x0, y0, x1, y1;
        if (!i_Truth.project(px - d[0] / 2, py - d[1] / 2, 0, &u0, &v0) ||
            !i_Truth.project(px + d[0] / 2, py + d[1] / 2, 0, &u1, &v1) ||
            !cal.map(u0, v0, &x0, &y0) || !cal.map(u1, v1, &x1, &y1)) {
          return -1;
        }
        double e = std::hypot(x1 - x0, y1 - y0) / 2.0 - 1.0;
        sum += e * e;
        ++n;
      }
    }
  }
  return std::sqrt(sum / n);
}

calibration_suggestion suggest_calibration(const camera_fit_result& i_Fit,
                                           const std::vector<double>& i_AOI, int i_Width,
                                           int i_Height) {
  calibration_suggestion s;
  if (!i_Fit.b_Ok) {
    s.s_Reason = i_Fit.s_Reason.empty() ? "not enough data" : i_Fit.s_Reason;
    return s;
  }
  const camera_model& c = i_Fit.m_Camera;
  const double margin = 0.03;
  // An area of interest without area (a fresh install's, all corners on one
  // spot) is no area yet: the whole picture counts.
  double aoi_area = 0;
  for (size_t i = 0, n = i_AOI.size() / 2; n >= 3 && i < n; ++i) {
    size_t j = (i + 1) % n;
    aoi_area += i_AOI[2 * i] * i_AOI[2 * j + 1] - i_AOI[2 * j] * i_AOI[2 * i + 1];
  }
  const bool use_aoi = std::fabs(aoi_area) / 2 >= 0.01 * i_Width * i_Height;
  auto allowed = [&](double u, double v) {
    if (u < margin * i_Width || u > (1 - margin) * i_Width || v < margin * i_Height ||
        v > (1 - margin) * i_Height) {
      return false;
    }
    return !use_aoi || winds_once_around(i_AOI, u, v);
  };
  auto floor_ok = [&](double x, double y, double* u, double* v) {
    return c.project(x, y, 0, u, v) && allowed(*u, *v);
  };
  // Floor rows from the nearest visible one to where a metre shrinks below
  // a tenth of the picture's lowest metre.
  double x_near, y_near, x_far, y_far;
  if (!c.floor_point(i_Width / 2.0, (1 - margin) * i_Height, &x_near, &y_near)) {
    s.s_Reason = "the camera sees no floor";
    return s;
  }
  double v_far = (margin * i_Height);
  // Keep the far edge well below the horizon.
  double v_horizon = c.m_Cy - c.m_Focal * std::tan(c.m_Tilt);
  // and where a rounding of the markers to whole percent still costs little:
  // at most three quarters up from the horizon to the picture's bottom.
  v_far =
      std::max({v_far, v_horizon + 0.25 * ((1 - margin) * i_Height - v_horizon), 0.25 * i_Height});
  if (!c.floor_point(i_Width / 2.0, v_far, &x_far, &y_far) || y_far <= y_near) {
    s.s_Reason = "the camera sees too little floor";
    return s;
  }
  const int NY = 40, NX = 160;
  std::vector<double> ys(NY);
  for (int i = 0; i < NY; ++i) ys[i] = y_near + (y_far - y_near) * i / (NY - 1);
  // The allowed x interval on each floor row (one interval: the area of
  // interest is taken as convex).
  const double x_span = 3 * (y_far + c.m_Height);
  std::vector<double> lo(NY, HUGE_VAL), hi(NY, -HUGE_VAL);
  for (int i = 0; i < NY; ++i) {
    for (int k = 0; k <= NX; ++k) {
      double x = -x_span + 2 * x_span * k / NX, u, v;
      if (floor_ok(x, ys[i], &u, &v)) {
        lo[i] = std::min(lo[i], x);
        hi[i] = std::max(hi[i], x);
      }
    }
  }
  double best_area = 0, best[4] = {0, 0, 0, 0};
  for (int a = 0; a < NY; ++a) {
    for (int b = a + 1; b < NY; ++b) {
      double l = -HUGE_VAL, h = HUGE_VAL;
      for (int k = a; k <= b; ++k) {
        l = std::max(l, lo[k]);
        h = std::min(h, hi[k]);
      }
      if (!(h > l)) continue;
      double p[8];
      const double gx[4] = {l, h, l, h}, gy[4] = {ys[a], ys[a], ys[b], ys[b]};
      bool ok = true;
      for (int k = 0; k < 4 && ok; ++k) ok = floor_ok(gx[k], gy[k], &p[2 * k], &p[2 * k + 1]);
      if (!ok) continue;
      double area = quad_area(p);
      if (area > best_area) {
        best_area = area;
        best[0] = l;
        best[1] = h;
        best[2] = ys[a];
        best[3] = ys[b];
      }
    }
  }
  if (!(best_area > 0.02 * i_Width * i_Height)) {
    s.s_Reason = "the area of interest shows too little floor";
    return s;
  }
  // Whole percent, as the markers take them; the rectangle's size from the
  // floor points of the stored pixel positions.
  const double gx[4] = {best[0], best[1], best[0], best[1]};
  const double gy[4] = {best[2], best[2], best[3], best[3]};
  double px[8], g[8];
  for (int k = 0; k < 4; ++k) {
    double u = 0, v = 0;
    if (!c.project(gx[k], gy[k], 0, &u, &v)) {
      s.s_Reason = "the camera sees too little floor";
      return s;
    }
    s.i_Percent[2 * k] = std::clamp(int(std::lround(u * 100.0 / i_Width)), 0, 100);
    s.i_Percent[2 * k + 1] = std::clamp(int(std::lround(v * 100.0 / i_Height)), 0, 100);
    px[2 * k] = double(s.i_Percent[2 * k] * i_Width / 100);
    px[2 * k + 1] = double(s.i_Percent[2 * k + 1] * i_Height / 100);
    if (!c.floor_point(px[2 * k], px[2 * k + 1], &g[2 * k], &g[2 * k + 1])) {
      s.s_Reason = "the camera sees too little floor";
      return s;
    }
  }
  auto len = [&](int i, int j) {
    return std::hypot(g[2 * j] - g[2 * i], g[2 * j + 1] - g[2 * i + 1]);
  };
  s.f_WidthM = std::round((len(0, 1) + len(2, 3)) / 2 * 100) / 100;
  s.f_HeightM = std::round((len(0, 2) + len(1, 3)) / 2 * 100) / 100;
  double e_round = distance_error_at_2m(c, px, s.f_WidthM, s.f_HeightM);
  if (e_round < 0) {
    s.s_Reason = "the suggested markers give no usable calibration";
    return s;
  }
  // The error these markers would have if the camera were any of the sigma
  // cameras: the fit's uncertainty carried through to exactly this
  // rectangle; twice the standard deviation is what is stated.
  double var = e_round * e_round;
  for (const camera_model& m : sigma_cameras(i_Fit)) {
    double e = distance_error_at_2m(m, px, s.f_WidthM, s.f_HeightM);
    var += (e < 0 ? 1.0 : e * e - e_round * e_round) / 2.0;
  }
  s.f_ExpectedErrorPercent = 200.0 * std::sqrt(std::max(var, e_round * e_round));
  // A lens as plausible as the fitted one: its error is what could be.
  for (const camera_model& m : i_Fit.m_Plausible) {
    double e = distance_error_at_2m(m, px, s.f_WidthM, s.f_HeightM);
    s.f_ExpectedErrorPercent = std::max(s.f_ExpectedErrorPercent, e < 0 ? 100.0 : 100.0 * e);
  }
  s.b_Ready = s.f_ExpectedErrorPercent <= k_ReadyErrorPercent;
  if (!s.b_Ready) {
    s.s_Missing =
        "the depth scale is uncertain here: measure one distance on the floor, or enter the "
        "lens's field of view";
  }
  s.b_Ok = true;
  return s;
}

namespace {

// The floor area (square metres) that the picture's pixel square at (u, v)
// covers under the map, 0 where it has none.
template <typename Map>
double local_area(Map i_Map, double i_U, double i_V) {
  double q[4][2];
  const double du[4] = {-1, 1, 0, 0}, dv[4] = {0, 0, -1, 1};
  for (int k = 0; k < 4; ++k) {
    if (!i_Map(i_U + du[k], i_V + dv[k], &q[k][0], &q[k][1])) return 0;
  }
  return std::fabs((q[1][0] - q[0][0]) * (q[3][1] - q[2][1]) -
                   (q[1][1] - q[0][1]) * (q[3][0] - q[2][0])) /
         4.0;
}

// How much a series varies over the picture: its 90th percentile less its
// 10th.
double spread_10_90(std::vector<double> v) {
  if (v.size() < 2) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() * 9 / 10] - v[v.size() / 10];
}

}  // namespace

calibration_health check_calibration(const camera_fit_result& i_Fit,
                                     const floor_homography& i_Calibration,
                                     const std::vector<t_HeadFoot>& i_Recent,
                                     const camera_fit_settings& i_Settings) {
  calibration_health r;
  if (!i_Fit.b_Ok) {
    r.s_Reason = i_Fit.s_Reason.empty() ? "not enough data" : i_Fit.s_Reason;
    return r;
  }
  const camera_view c(i_Fit.m_Camera);
  std::vector<camera_view> a_SigmaViews;
  for (const camera_model& m : sigma_cameras(i_Fit)) a_SigmaViews.emplace_back(m);
  std::vector<double> heights, a_LogRatio;
  std::vector<std::vector<double>> a_SigmaLogRatio(a_SigmaViews.size());
  for (const t_HeadFoot& o : i_Recent) {
    double rel = view_residual(c, o, i_Fit.f_PersonHeight);
    if (std::fabs(rel) > 3 * i_Fit.f_Spread) continue;  // sitting, occluded, children
    // The person's height on the fitted camera, in the fit's own terms.
    double hm = i_Fit.f_PersonHeight * (1.0 + rel);
    // Floor scale of the calibration against the camera's, at the foot: the
    // square root of the ratio of their local area scales.
    auto map_cal = [&](double u, double v, double* x, double* y) {
      return i_Calibration.map(u, v, x, y);
    };
    double acal = local_area(map_cal, o.f_FootX, o.f_FootY);
    double acam = local_area(
        [&](double u, double v, double* x, double* y) { return c.floor_point(u, v, x, y); },
        o.f_FootX, o.f_FootY);
    if (!(acam > 0) || !(acal > 0) || !std::isfinite(acal)) continue;
    heights.push_back(hm * std::sqrt(acal / acam));
    a_LogRatio.push_back(0.5 * std::log(acal / acam));
    // The same against each sigma camera: how much the ratio may vary
    // over the picture because the camera is not known exactly.
    for (size_t m = 0; m < a_SigmaViews.size(); ++m) {
      double am = local_area([&](double u, double v, double* x,
                                 double* y) { return a_SigmaViews[m].floor_point(u, v, x, y); },
                             o.f_FootX, o.f_FootY);
      a_SigmaLogRatio[m].push_back(am > 0 ? 0.5 * std::log(am / acam) : 0.0);
    }
  }
  r.i_People = static_cast<int>(heights.size());
  if (r.i_People < i_Settings.i_MinObservations / 2) {
    r.s_Reason = "not enough data";
    return r;
  }
  // A calibration and a camera that differ only in scale have a constant
  // ratio of floor scales. Where it varies over the picture by more than
  // the camera's uncertainty allows, the calibration's floor and the floor
  // of the camera the people fit have different shapes: the markers are
  // wrong, or the people fit no camera. Their median height then means
  // nothing.
  double a_Allowed = 0;
  for (const auto& v : a_SigmaLogRatio) a_Allowed += std::pow(spread_10_90(v), 2) / 2;
  const double a_Shape = spread_10_90(a_LogRatio);
  r.b_Ok = true;
  if (a_Shape > 3 * std::sqrt(a_Allowed) + 0.05) {
    char a_Text[200];
    std::snprintf(a_Text, sizeof a_Text,
                  "the calibration's floor and the floor that the people seen stand on differ "
                  "in shape (scale varies by %.0f %% over the picture): the markers are off, or "
                  "the people seen fit no camera",
                  100 * (std::exp(a_Shape) - 1));
    r.s_Reason = a_Text;
    return r;
  }
  r.f_MedianHeight = median_of(heights);
  r.f_Spread = robust_sigma(heights, r.f_MedianHeight);
  r.f_OffPercent = 100.0 * (r.f_MedianHeight / i_Settings.f_MeanPersonHeight - 1.0);
  // The median's own scatter (the same people seen in many cycles count
  // once per run), and the fit's uncertainty of the floor scale, which
  // holds the people's mean height and the box margin; three standard
  // deviations of the two are what chance may give.
  double a_Rel = r.f_Spread / std::max(r.f_MedianHeight, 0.1);
  double a_MedianVar = 1.57 * a_Rel * a_Rel * correlation_inflation(heights) / double(r.i_People);
  double a_Sigma = std::sqrt(a_MedianVar + i_Fit.f_FitDistanceSigma * i_Fit.f_FitDistanceSigma);
  r.f_UncertaintyPercent = 300.0 * a_Sigma;
  r.b_Ok = true;
  if (r.f_UncertaintyPercent > k_JudgeablePercent) {
    char a_Text[160];
    std::snprintf(a_Text, sizeof a_Text,
                  "the people seen fix the floor scale only to about %.0f %% here: measure one "
                  "distance on the floor, or enter the lens's field of view",
                  r.f_UncertaintyPercent);
    r.s_Reason = a_Text;
    return r;
  }
  r.b_Judged = true;
  r.b_Consistent = std::fabs(r.f_OffPercent) <= r.f_UncertaintyPercent;
  return r;
}
