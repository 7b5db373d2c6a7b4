// Contact time of pairs of tracks: accumulation within the limit, gaps
// bridged or not, the close-contact total, the closest distance, pairs
// closed by a track that ends, and cycles that stall.
#include "people_contacts.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A stretch of cycles 0.2 s apart in which track 2 stands i_Apart metres
// from track 1 (negative: track 2 is not there).
struct Stretch {
  double seconds;
  double apart;
};

struct ContactCase {
  const char* name;
  double contact_seconds;  // the close-contact total
  std::vector<Stretch> plan;
  // Expected closed contacts: start, end, total.
  std::vector<std::vector<double>> closed;
};

std::vector<t_Contact> run(const ContactCase& c, double* op_Closest = nullptr) {
  t_ContactParams p = default_contact_params();
  p.f_ContactSeconds = c.contact_seconds;
  contact_tracker contacts(p);
  double t = 0;
  for (const Stretch& s : c.plan) {
    const int cycles = int(s.seconds / 0.2 + 0.5);
    for (int k = 0; k < cycles; ++k) {
      std::vector<t_TrackPoint> tracks = {{1, {0, 0}}};
      if (s.apart >= 0) tracks.push_back({2, {0, s.apart}});
      contacts.update(t, tracks);
      if (op_Closest && !contacts.open_contacts().empty()) {
        *op_Closest = contacts.open_contacts()[0].f_Closest;
      }
      t += 0.2;
    }
  }
  contacts.close_all();
  return contacts.take_closed();
}

TEST(ContactTracker, TableOfPlans) {
  const ContactCase cases[] = {
      {"ten seconds within", 0, {{10, 1.5}}, {{0, 9.8, 9.8}}},
      {"the limit is inclusive", 0, {{2, 2.0}}, {{0, 1.8, 1.8}}},
      {"just beyond is no contact", 0, {{10, 2.01}}, {}},
      // 5 s apart: one contact; the time apart is not counted, nor the steps
      // into and out of it.
      {"a short gap is bridged", 0, {{10, 1}, {5, 3}, {10, 1}}, {{0, 24.8, 19.6}}},
      {"a long gap splits", 0, {{10, 1}, {15, 3}, {10, 1}}, {{0, 9.8, 9.8}, {25, 34.8, 9.8}}},
      // Track 2 leaves for a moment: its contact ends (a new track would
      // come back under a new id).
      {"a track that ends closes its pairs",
       0,
       {{4, 1}, {1, -1}, {4, 1}},
       {{0, 3.8, 3.8}, {5, 8.8, 3.8}}},
      {"short contacts are not close ones", 15, {{10, 1}, {15, 3}, {20, 1}}, {{25, 44.8, 19.8}}},
  };
  for (const ContactCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<t_Contact> got = run(c);
    ASSERT_EQ(got.size(), c.closed.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].i_IdA, 1);
      EXPECT_EQ(got[i].i_IdB, 2);
      EXPECT_NEAR(got[i].f_Start, c.closed[i][0], 1e-6);
      EXPECT_NEAR(got[i].f_End, c.closed[i][1], 1e-6);
      EXPECT_NEAR(got[i].f_Total, c.closed[i][2], 1e-6);
    }
  }
}

TEST(ContactTracker, KeepsTheClosestDistance) {
  double closest = 0;
  std::vector<t_Contact> got = run({"", 0, {{2, 1.8}, {2, 0.6}, {2, 1.2}}, {}}, &closest);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].f_Closest, 0.6);
  EXPECT_DOUBLE_EQ(closest, 0.6);  // the open contact shows it too
}

// A cycle that comes 30 s late adds at most the longest step, so that a
// stalled application does not make up contact time.
TEST(ContactTracker, AStalledCycleCountsForTheLongestStepOnly) {
  contact_tracker contacts(default_contact_params());
  std::vector<t_TrackPoint> tracks = {{3, {0, 0}}, {7, {1, 0}}};
  contacts.update(0, tracks);
  contacts.update(0.2, tracks);
  contacts.update(30.2, tracks);
  std::vector<t_Contact> open = contacts.open_contacts();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_NEAR(open[0].f_Total, 0.2 + default_contact_params().f_MaxStepSeconds, 1e-9);
  EXPECT_EQ(open[0].i_IdA, 3);
  EXPECT_EQ(open[0].i_IdB, 7);
}

// The guidance's 15 minutes: a pair that stays 16 minutes is a close
// contact, one that stays 14 is not.
TEST(ContactTracker, TheDefaultCloseContactIsFifteenMinutes) {
  EXPECT_DOUBLE_EQ(default_contact_params().f_ContactSeconds, 900);
  EXPECT_EQ(run({"", 900, {{16 * 60, 1}}, {}}).size(), 1u);
  EXPECT_TRUE(run({"", 900, {{14 * 60, 1}}, {}}).empty());
}

}  // namespace
