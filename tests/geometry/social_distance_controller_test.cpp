// The projective geometry and the distance controller: calibration, mapping
// of feet onto the ground, the inclusive 200 cm test, the breach list and the
// diagnostic lines on standard output.
#include "social_distance_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace {

CalibrationParams make_calibration(const int (&circle)[8], float wrect, float hrect) {
  CalibrationParams p{};
  for (int i = 0; i < 8; i++) p.i_Circle[i] = circle[i];
  p.f_WRectM = wrect;
  p.f_HRectM = hrect;
  return p;
}

// 400 x 200 pixels marking a 4 m x 2 m rectangle: a pure translation by
// (-100, -100), one pixel per centimetre.
const int kTranslation[8] = {100, 100, 500, 100, 100, 300, 500, 300};

bool all_finite(const Matrix3x3& m) {
  for (float e : m.p) {
    if (!std::isfinite(e)) return false;
  }
  return true;
}

// Runs set_locations and returns what it wrote to standard output.
std::string run(Social_Distance_Controller& c, const t_Polygon& feet) {
  testing::internal::CaptureStdout();
  c.set_locations(feet);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(PerspectiveGeometry, DeterminantInverseAndZeroTransform) {
  Matrix3x3 m;
  const float rows[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
  for (int i = 0; i < 9; i++) m.p[i] = rows[i];
  EXPECT_EQ(m.determinant(), -3.0f);

  Matrix3x3 identity;
  identity(0, 0) = identity(1, 1) = identity(2, 2) = 1.0f;
  Matrix3x3 inv = identity.inverse();
  for (int i = 0; i < 9; i++) EXPECT_EQ(inv.p[i], identity.p[i]) << i;

  Matrix3x3 singular;  // rows (1,2,3), (2,4,6), (0,0,1)
  const float srows[9] = {1, 2, 3, 2, 4, 6, 0, 0, 1};
  for (int i = 0; i < 9; i++) singular.p[i] = srows[i];
  EXPECT_FALSE(all_finite(singular.inverse()));

  Matrix3x3 zero;
  for (float e : zero.p) EXPECT_EQ(e, 0.0f);
  Vector3 v = ApplyTransform(zero, 640.0f, 412.0f);
  EXPECT_TRUE(std::isnan(v(0)));
  EXPECT_TRUE(std::isnan(v(1)));
  EXPECT_EQ(v(2), 1.0f);
}

TEST(PerspectiveGeometry, CollinearBasisPointsGiveANonFiniteTransform) {
  Quad source(0, 0, 10, 0, 20, 0, 5, 5);
  Quad dest(0, 0, 100, 0, 0, 100, 100, 100);
  EXPECT_FALSE(all_finite(CreatePerspectiveTransformMatrix(source, dest)));
}

// For a few hundred random convex quadrilaterals, the transform carries every
// source corner onto its destination corner. The quads are what a camera sees
// of a floor rectangle: an axis-aligned rectangle (source: inside 1920 x 1080
// stream pixels, destination: inside 20 m x 20 m, in centimetres) with every
// corner moved by up to 20 % of the side lengths. That keeps them convex (a
// corner would have to move about 35 % to cross a diagonal) and mildly
// perspective, as real calibrations are.
//
// Tolerance: each of the ~25 dependent single-precision operations rounds by
// at most 2^-24 (6e-8) relative to the values involved, and the two 3x3
// inversions amplify that by the basis matrices' condition numbers, which for
// such quads stay below ~100 relative to the quads' extent: 25 * 100 * 6e-8 is
// 1.5e-4 of the destination's extent. We allow 2e-4 of it (4 mm over 20 m,
// far below the 200 cm the controller decides on); 200,000 trials of this
// generator measured at most 1e-5.
TEST(PerspectiveGeometry, RandomConvexQuadsMapCornerOntoCorner) {
  std::mt19937 rng(20261218);
  auto random_quad = [&rng](float width, float height) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f), jitter(-0.2f, 0.2f);
    float w = 200.0f + u(rng) * (width - 200.0f), h = 200.0f + u(rng) * (height - 200.0f);
    float left = u(rng) * (width - w), top = u(rng) * (height - h);
    const float cx[4] = {0, 1, 0, 1}, cy[4] = {0, 0, 1, 1};  // the controller's corner order
    float q[8];
    for (int k = 0; k < 4; k++) {
      q[2 * k] = std::round(left + cx[k] * w + jitter(rng) * w);
      q[2 * k + 1] = std::round(top + cy[k] * h + jitter(rng) * h);
    }
    return Quad(q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7]);
  };

  for (int trial = 0; trial < 400; trial++) {
    Quad source = random_quad(1920.0f, 1080.0f);
    Quad dest = random_quad(2000.0f, 2000.0f);
    const float sx[4] = {source.x0, source.x1, source.x2, source.x3};
    const float sy[4] = {source.y0, source.y1, source.y2, source.y3};
    const float dx[4] = {dest.x0, dest.x1, dest.x2, dest.x3};
    const float dy[4] = {dest.y0, dest.y1, dest.y2, dest.y3};
    float extent = 0.0f;
    for (int k = 0; k < 4; k++)
      extent = std::fmax(extent, std::fmax(std::fabs(dx[k]), std::fabs(dy[k])));
    const float tolerance = 2e-4f * extent;

    Matrix3x3 T = CreatePerspectiveTransformMatrix(source, dest);
    for (int k = 0; k < 4; k++) {
      Vector3 mapped = ApplyTransform(T, sx[k], sy[k]);
      EXPECT_NEAR(mapped(0), dx[k], tolerance) << "trial " << trial << " corner " << k;
      EXPECT_NEAR(mapped(1), dy[k], tolerance) << "trial " << trial << " corner " << k;
      EXPECT_EQ(mapped(2), 1.0f);
    }
  }
}

TEST(SocialDistanceController, TranslationCalibrationMapsPixelsToCentimetres) {
  Social_Distance_Controller c;
  EXPECT_EQ(c.distance_limit, 200);
  ASSERT_TRUE(c.calibrate(make_calibration(kTranslation, 4.0f, 2.0f)));
  EXPECT_EQ(run(c, {{300, 200}}), "Foot (300,200) mapped to (200,100)\n");
}

TEST(SocialDistanceController, DiagnosticLinesAndNoFeet) {
  Social_Distance_Controller c;
  ASSERT_TRUE(c.calibrate(make_calibration(kTranslation, 4.0f, 2.0f)));
  EXPECT_EQ(run(c, {}), "");
  EXPECT_TRUE(c.get_breaches().empty());

  // Distances are single precision: sqrt(4168) rounds to 64.56005f, shown as 64.5601.
  EXPECT_EQ(run(c, {{640, 412}, {702, 430}, {101, 100}}),
            "Foot (640,412) mapped to (540,312)\n"
            "Foot (702,430) mapped to (602,330)\n"
            "Foot (101,100) mapped to (1,0)\n"
            "0: (640,412) | 1: (702,430) = 64.5601\n"
            "0: (640,412) | 2: (101,100) = 622.788\n"
            "1: (702,430) | 2: (101,100) = 685.639\n");
}

// The limit is inclusive: exactly 200 cm breaches, a hair more does not.
TEST(SocialDistanceController, LimitIsInclusive) {
  Social_Distance_Controller c;
  ASSERT_TRUE(c.calibrate(make_calibration(kTranslation, 4.0f, 2.0f)));
  run(c, {{100, 100}, {300, 100}});
  EXPECT_EQ(c.get_breaches(), (t_Polygon{{100, 100}, {300, 100}}));
  run(c, {{100, 100}, {301, 100}});
  EXPECT_TRUE(c.get_breaches().empty());

  // 10000 px marking 100.005 m: 200 px are 200.01 cm.
  const int wide[8] = {0, 0, 10000, 0, 0, 10000, 10000, 10000};
  ASSERT_TRUE(c.calibrate(make_calibration(wide, 100.005f, 100.005f)));
  run(c, {{0, 0}, {200, 0}});
  ASSERT_GT(c.people_position_transform[1](0), 200.0f);
  EXPECT_TRUE(c.get_breaches().empty());
}

// Breaches are listed in the order first found, each person once; two people
// on the same spot are two entries with the same coordinates.
TEST(SocialDistanceController, BreachOrderAndUniqueness) {
  Social_Distance_Controller c;
  ASSERT_TRUE(c.calibrate(make_calibration(kTranslation, 4.0f, 2.0f)));
  // Only the pairs (0,2) and (1,2) are within 200 cm.
  run(c, {{100, 100}, {500, 100}, {300, 100}});
  EXPECT_EQ(c.get_breaches(), (t_Polygon{{100, 100}, {300, 100}, {500, 100}}));

  EXPECT_EQ(run(c, {{250, 250}, {250, 250}}),
            "Foot (250,250) mapped to (150,150)\n"
            "Foot (250,250) mapped to (150,150)\n"
            "0: (250,250) | 1: (250,250) = 0\n");
  EXPECT_EQ(c.get_breaches(), (t_Polygon{{250, 250}, {250, 250}}));

  // Each call starts afresh.
  run(c, {{100, 100}});
  EXPECT_TRUE(c.get_breaches().empty());
}

// A calibration that cannot give a usable transform is refused and the
// previous transform stays in force.
TEST(SocialDistanceController, DegenerateCalibrationKeepsPreviousTransform) {
  struct Case {
    const char* what;
    int circle[8];
    float wrect, hrect;
  };
  const Case cases[] = {
      {"first three points collinear", {0, 0, 100, 100, 200, 200, 300, 0}, 4.0f, 2.0f},
      {"points 0 and 1 coincide", {50, 50, 50, 50, 100, 300, 500, 300}, 4.0f, 2.0f},
      {"zero rectangle width", {100, 100, 500, 100, 100, 300, 500, 300}, 0.0f, 2.0f},
      {"fourth point on the line of points 1 and 2", {0, 0, 100, 0, 0, 100, 50, 50}, 4.0f, 2.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Social_Distance_Controller c;
    ASSERT_TRUE(c.calibrate(make_calibration(kTranslation, 4.0f, 2.0f)));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(c.calibrate(make_calibration(k.circle, k.wrect, k.hrect)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Degenerate Matrix\n");
    EXPECT_EQ(run(c, {{300, 200}}), "Foot (300,200) mapped to (200,100)\n");
  }
}

// Before any calibration every foot maps to NaN and nothing ever breaches.
TEST(SocialDistanceController, UncalibratedMapsToNaNAndNeverBreaches) {
  Social_Distance_Controller c;
  EXPECT_EQ(run(c, {{5, 5}, {5, 5}, {6, 5}}),
            "Foot (5,5) mapped to (nan,nan)\n"
            "Foot (5,5) mapped to (nan,nan)\n"
            "Foot (6,5) mapped to (nan,nan)\n"
            "0: (5,5) | 1: (5,5) = nan\n"
            "0: (5,5) | 2: (6,5) = nan\n"
            "1: (5,5) | 2: (6,5) = nan\n");
  EXPECT_TRUE(c.get_breaches().empty());

  // A refused first calibration leaves it uncalibrated.
  const int collinear[8] = {0, 0, 1, 1, 2, 2, 3, 0};
  testing::internal::CaptureStdout();
  EXPECT_FALSE(c.calibrate(make_calibration(collinear, 4.0f, 2.0f)));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(run(c, {{7, 8}}), "Foot (7,8) mapped to (nan,nan)\n");
}

TEST(SocialDistanceController, PairsAreEveryIndexPairInLexicographicOrder) {
  Social_Distance_Controller c;
  EXPECT_TRUE(c.makeCombi(-1, 2).empty());  // no feet
  EXPECT_TRUE(c.makeCombi(0, 2).empty());   // one foot
  EXPECT_EQ(c.makeCombi(3, 2),
            (std::vector<std::vector<int>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
}
