// The detector's filters and foot points on small arrays of detections: no
// stream, service or detector object involved.
#include "detection_filters.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>

namespace {

// Up to eight detections on a square model over a square stream of 1024
// pixels unless a case says otherwise; boxes given in stream pixels.
class Dets {
 public:
  // The arrays hold eight entries whatever count is; count only sets how many view() reports. The
  // index given to box() must therefore stay below eight, and an entry left unset has class 0 and
  // score 0.
  explicit Dets(int count = 8) : m_Count(count) {}
  Dets& box(int i, float top, float left, float bottom, float right, float score = 0.9f,
            float cls = 0.0f) {
    // Locations are stored as top, left, bottom, right in fractions of the picture. 1024 is a
    // power of two, so the division changes only the exponent and a pixel value such as 100 comes
    // back without rounding.
    m_Loc[4 * i] = top / 1024;
    m_Loc[4 * i + 1] = left / 1024;
    m_Loc[4 * i + 2] = bottom / 1024;
    m_Loc[4 * i + 3] = right / 1024;
    m_Cls[i] = cls;
    m_Score[i] = score;
    return *this;
  }
  // The view points into this object's own arrays, so a score that a filter overwrites is seen by
  // score() afterwards. The object must outlive the view.
  t_Detections view() { return {m_Loc, m_Cls, m_Score, m_Count}; }
  float score(int i) const { return m_Score[i]; }
  float* scores() { return m_Score; }

 private:
  int m_Count;
  float m_Loc[32] = {};
  float m_Cls[8] = {};
  float m_Score[8] = {};
};

const t_ModelWindow k_Square = model_window(1024, 1024, 1024, 1024);
const t_PersonRule k_Rule = {0, 0.35f};

}  // namespace

TEST(DetectionFilters, PersonIsTheTruncatedClassWithAScoreAboveTheThreshold) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The score must exceed 0.35, so 0.35 itself fails, and a NaN score fails too. Class 0.7
  // truncates to 0 and counts; negative and NaN classes are expected to count as 0 as well, while
  // 5e9, too large for 32 bits, must not.
  const struct {
    float cls, score;
    bool person;
  } cases[] = {{0.0f, 0.35f, false}, {0.0f, 0.3501f, true}, {0.7f, 0.9f, true},
               {1.0f, 0.9f, false},  {-3.5f, 0.9f, true},   {nan, 0.9f, true},
               {0.0f, nan, false},   {-1e20f, 0.9f, true},  {5e9f, 0.9f, false}};
  for (const auto& c : cases) {
    Dets d(1);
    d.box(0, 100, 100, 300, 200, c.score, c.cls);
    EXPECT_EQ(detection_is_person(d.view(), 0, k_Rule), c.person) << c.cls << " " << c.score;
    EXPECT_EQ(foot_points(d.view(), k_Square, k_Rule).size(), c.person ? 1u : 0u);
  }
}

// Both limits strict, as fractions of the picture the model saw: a 300 x 300
// model on 640 x 360 saw the centred 360 x 360.
TEST(DetectionFilters, AreaLimitsAreStrictFractionsOfTheModelsWindow) {
  // The 640 x 360 rows tell the window from the stream: 0.05 x 0.12 is 0.006 of the window and
  // stays, though it is only 0.0034 of the whole stream. Likewise 0.75 of the window goes, though
  // it is 0.42 of the stream.
  const struct {
    unsigned stream_w, stream_h;
    int model;
    float w, h;  // normalised to the model input
    bool kept;
  } cases[] = {{1000, 1000, 1000, 0.05f, 0.1f, true}, {1000, 1000, 1000, 0.05f, 0.099f, false},
               {1000, 1000, 1000, 0.7f, 1.0f, true},  {1000, 1000, 1000, 0.71f, 1.0f, false},
               {640, 360, 300, 0.05f, 0.12f, true},   {640, 360, 300, 0.05f, 0.08f, false},
               {640, 360, 300, 0.7f, 1.0f, true},     {640, 360, 300, 0.75f, 1.0f, false}};
  for (const auto& c : cases) {
    Dets d(1);
    // box() divides by 1024 again, so the detection ends up holding exactly the fractions of the
    // table, whatever the stream size of the case.
    d.box(0, 0, 0, c.h * 1024, c.w * 1024);
    suppress_anomalies(d.view(), model_window(c.stream_w, c.stream_h, c.model, c.model), k_Rule,
                       0.005f, 0.7f);
    EXPECT_EQ(d.score(0), c.kept ? 0.9f : k_SuppressedScore)
        << c.stream_w << "x" << c.stream_h << ": " << c.w << "x" << c.h;
  }
}

TEST(DetectionFilters, OverlapIsAStrictShareOfTheSmallerBox) {
  // Both boxes are 100 high, so the share depends on widths alone. From 60 the common part is 40
  // of 100, just the limit of 0.4, and the boxes are apart; from 59 it is 41. The box from 50 to
  // 50 has no area and overlaps nothing.
  const struct {
    float stranger_left, stranger_right;
    t_BoxOverlap verdict;
  } cases[] = {{60, 160, t_BoxOverlap::k_Apart},       {59, 159, t_BoxOverlap::k_Overlapping},
               {100, 200, t_BoxOverlap::k_Apart},      {0, 100, t_BoxOverlap::k_Overlapping},
               {10, 60, t_BoxOverlap::k_Overlapping},  {50, 50, t_BoxOverlap::k_Apart},
               {-20, 200, t_BoxOverlap::k_Overlapping}};
  for (const auto& c : cases) {
    Dets d(2);
    d.box(0, 0, 0, 100, 100).box(1, 0, c.stranger_left, 100, c.stranger_right);
    const t_Detections v = d.view();
    EXPECT_EQ(boxes_overlap(k_Square, &v.p_Locations[0], &v.p_Locations[4], 0.4f), c.verdict)
        << c.stranger_left;
  }
}

// The lower index stays; a dropped person drops nobody; both boxes of a
// matched pair are marked.
TEST(DetectionFilters, OverlapFilterKeepsTheEarlierAndChainsNoFurther) {
  Dets d(4);
  // Boxes 0 and 1 share half their area, so 1 goes despite its higher score. Box 2 shares as much
  // with 1, but 1 is already dropped by then, so 2 stays unmarked.
  d.box(0, 0, 0, 100, 100, 0.5f)
      .box(1, 0, 50, 100, 150, 0.99f)
      .box(2, 0, 100, 100, 200)
      .box(3, 500, 500, 600, 600);
  // Starting from true shows that the filter also clears the marks of boxes it finds no partner
  // for.
  bool touched[4] = {true, true, true, true};
  EXPECT_EQ(suppress_overlaps(d.view(), k_Square, k_Rule, 0.4f, touched), 0);
  const float scores[] = {0.5f, k_SuppressedScore, 0.9f, 0.9f};
  const bool marked[] = {true, true, false, false};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d.score(i), scores[i]) << i;
    EXPECT_EQ(touched[i], marked[i]) << i;
  }
  EXPECT_EQ(foot_points(d.view(), k_Square, k_Rule),
            (t_Polygon{{50, 100}, {150, 100}, {550, 600}}));
}

TEST(DetectionFilters, FeetAreTheMiddleOfTheBottomEdgeThroughTheCropWindow) {
  Dets d(3);
  // The middle of 10 and 21 is 15.5 and becomes 15. The left edge at -51.2 counts as 0, which
  // gives 512 and not 486, while the bottom at 2048 is passed on beyond the picture.
  d.box(0, 100, 10, 300, 21).box(1, 500, -51.2f, 700, 1024).box(2, 800, 300, 2048, 400);
  EXPECT_EQ(foot_points(d.view(), k_Square, k_Rule),
            (t_Polygon{{15, 300}, {512, 700}, {350, 2048}}));
  // A square model on 640 x 360 saw x 140 to 500.
  Dets c(1);
  c.box(0, 0, 0, 1024, 1024);
  EXPECT_EQ(foot_points(c.view(), model_window(640, 360, 300, 300), k_Rule),
            (t_Polygon{{320, 360}}));
}

TEST(DetectionFilters, PersonBoxesTellKeptEdgeAndOverlap) {
  Dets d(6);
  d.box(0, 100, 200, 400, 300)
      .box(1, 120, 210, 420, 310, 0.8f)  // overlaps 0
      .box(2, 0, 500, 300, 600)          // at the top edge
      .box(3, 500, 500, 800, 600, 0.3f)  // below the sensitivity
      .box(4, 500, 700, 800, 800, 0.9f, 1.0f)
      .box(5, 500, 800, 800, 900);
  float model_scores[6];
  // The filter overwrites the score of a box it drops, so the model's scores are copied first.
  // That is how box 1 can be reported with its 0.8 and still as not kept.
  std::copy(d.scores(), d.scores() + 6, model_scores);
  bool touched[6];
  suppress_overlaps(d.view(), k_Square, k_Rule, 0.4f, touched);
  std::vector<t_PersonBox> boxes =
      person_boxes(d.view(), model_scores, 6, k_Square, k_Rule, touched);
  const struct {
    float left, score;
    bool kept, edge, overlapped;
  } expected[] = {{200, 0.9f, true, false, true},
                  {210, 0.8f, false, false, true},
                  {500, 0.9f, true, true, false},
                  {800, 0.9f, true, false, false}};
  ASSERT_EQ(boxes.size(), std::size(expected));
  for (size_t i = 0; i < boxes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(boxes[i].f_Left, expected[i].left);
    EXPECT_EQ(boxes[i].f_Score, expected[i].score);
    EXPECT_EQ(boxes[i].b_Kept, expected[i].kept);
    EXPECT_EQ(boxes[i].b_AtEdge, expected[i].edge);
    EXPECT_EQ(boxes[i].b_Overlapped, expected[i].overlapped);
  }
}
