// Tracks of people: the optimal assignment against brute force, a track's
// life (tentative, confirmed, coasting, ended, ids restarted), and identity
// on a rendered scene of crossing, meeting and grouped people seen through
// the blob detector, scored with IDF1 and identity switches.
#include "people_tracker.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vdo-host.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "host_fixture.h"
#include "location_controller_larod.h"
#include "people_contacts.h"
#include "social_distance_controller.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// ---- assignment ----------------------------------------------------------------

struct AssignCase {
  const char* name;
  int rows, cols;
  std::vector<double> cost;
  std::vector<int32_t> expected;
};

TEST(AssignMinCost, TableOfCases) {
  const AssignCase cases[] = {
      {"empty", 0, 3, {}, {}},
      {"no columns", 2, 0, {}, {-1, -1}},
      {"greedy is wrong", 2, 2, {1, 2, 2, 100}, {1, 0}},
      {"more columns", 2, 3, {5, 1, 9, 1, 9, 9}, {1, 0}},
      {"more rows", 3, 2, {5, 1, 1, 9, 9, 9}, {1, 0, -1}},
      {"forbidden left alone", 2, 2, {1, kInf, kInf, kInf}, {0, -1}},
      {"all forbidden", 2, 2, {kInf, kInf, kInf, kInf}, {-1, -1}},
      // Two allowed pairs beat one cheaper pair.
      {"most pairs first", 2, 2, {0, 50, 1, kInf}, {1, 0}},
  };
  for (const AssignCase& c : cases) {
    EXPECT_EQ(assign_min_cost(c.cost, c.rows, c.cols, kInf), c.expected) << c.name;
  }
}

// Random matrices with forbidden pairs: the result is a valid assignment with
// as many allowed pairs and as low a cost as the best permutation.
TEST(AssignMinCost, MatchesBruteForce) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> U(0, 10);
  for (int round = 0; round < 300; ++round) {
    const int rows = 1 + int(rng() % 6), cols = 1 + int(rng() % 6);
    std::vector<double> cost(size_t(rows * cols));
    for (double& v : cost) v = U(rng) < 3 ? kInf : U(rng);
    std::vector<int32_t> got = assign_min_cost(cost, rows, cols, kInf);
    ASSERT_EQ(got.size(), size_t(rows));
    std::set<int32_t> cols_used;
    int got_pairs = 0;
    double got_cost = 0;
    for (int r = 0; r < rows; ++r) {
      if (got[r] < 0) continue;
      ASSERT_LT(got[r], cols);
      ASSERT_TRUE(cols_used.insert(got[r]).second) << "column used twice";
      ASSERT_LT(cost[size_t(r * cols + got[r])], kInf);
      ++got_pairs;
      got_cost += cost[size_t(r * cols + got[r])];
    }
    // Brute force over injections of rows into columns (-1 = none).
    int best_pairs = 0;
    double best_cost = 0;
    std::vector<int32_t> pick(size_t(rows), -1);
    std::function<void(int, int, double, std::vector<bool>&)> walk =
        [&](int r, int pairs, double sum, std::vector<bool>& used) {
          if (r == rows) {
            if (pairs > best_pairs || (pairs == best_pairs && sum < best_cost)) {
              best_pairs = pairs;
              best_cost = sum;
            }
            return;
          }
          walk(r + 1, pairs, sum, used);
          for (int c = 0; c < cols; ++c) {
            if (used[c] || !(cost[size_t(r * cols + c)] < kInf)) continue;
            used[c] = true;
            walk(r + 1, pairs + 1, sum + cost[size_t(r * cols + c)], used);
            used[c] = false;
          }
        };
    std::vector<bool> used(size_t(cols), false);
    walk(0, 0, 0, used);
    EXPECT_EQ(got_pairs, best_pairs) << "round " << round;
    EXPECT_NEAR(got_cost, best_cost, 1e-9) << "round " << round;
  }
}

// ---- a track's life ------------------------------------------------------------

// One walker at 1 m/s along x, seen every 0.2 s except in the cycles listed.
std::vector<int32_t> walk(people_tracker& tracker, double t0, double t1,
                          const std::set<int>& missed = {}) {
  std::vector<int32_t> ids;
  int k = 0;
  for (double t = t0; t < t1 + 1e-9; t += 0.2, ++k) {
    std::vector<t_FloorPoint> seen;
    if (!missed.count(k)) seen.push_back({t, 2.0});
    std::vector<int32_t> got = tracker.update(t, seen);
    ids.push_back(got.empty() ? -1 : got[0]);
  }
  return ids;
}

TEST(PeopleTracker, ANewTrackIsTentativeUntilSeenThreeTimes) {
  people_tracker tracker;
  EXPECT_EQ(walk(tracker, 0, 1.0), (std::vector<int32_t>{0, 0, 1, 1, 1, 1}));
  ASSERT_EQ(tracker.tracks().size(), 1u);
  EXPECT_NEAR(tracker.tracks()[0].f_VX, 1.0, 0.2);
  EXPECT_NEAR(tracker.tracks()[0].f_VY, 0.0, 0.2);
}

TEST(PeopleTracker, ATentativeTrackMissedOnceEnds) {
  people_tracker tracker;
  EXPECT_EQ(walk(tracker, 0, 1.0, {1}), (std::vector<int32_t>{0, -1, 0, 0, 1, 1}));
  EXPECT_TRUE(tracker.take_ended().empty());
}

// Missed for a second, the walker comes back to the same id where the
// prediction expects it; missed for longer than the coasting time, the track
// ends and the walker gets a new one.
TEST(PeopleTracker, AConfirmedTrackCoastsThroughShortGapsAndEndsAfterLongOnes) {
  people_tracker tracker;
  std::vector<int32_t> ids = walk(tracker, 0, 4.0, {6, 7, 8, 9, 10});
  EXPECT_EQ(ids[5], 1);
  EXPECT_EQ(ids[11], 1);
  EXPECT_EQ(ids.back(), 1);
  EXPECT_TRUE(tracker.take_ended().empty());

  std::set<int> gap;
  for (int k = 1; k <= 12; ++k) gap.insert(k);  // 2.4 s unseen
  ids = walk(tracker, 4.2, 7.2, gap);
  std::vector<t_EndedTrack> ended = tracker.take_ended();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].i_Id, 1);
  EXPECT_DOUBLE_EQ(ended[0].f_FirstSeen, 0.0);
  EXPECT_NEAR(ended[0].f_LastSeen, 4.2, 1e-9);
  EXPECT_EQ(ids.back(), 2);
}

TEST(PeopleTracker, RestartedIdsNumberTheLiveTracksFromOne) {
  people_tracker tracker;
  for (double t = 0; t < 0.9; t += 0.2) tracker.update(t, {{0, 0}, {3, 0}, {6, 0}});
  // The first person leaves; the other two stay.
  for (double t = 1.0; t < 3.5; t += 0.2) tracker.update(t, {{3, 0}, {6, 0}});
  ASSERT_EQ(tracker.take_ended().size(), 1u);
  tracker.restart_ids();
  std::map<double, int32_t> id_at;  // x -> id
  for (const t_Track& t : tracker.tracks()) id_at[std::round(t.f_X)] = t.i_Id;
  EXPECT_EQ(id_at, (std::map<double, int32_t>{{3, 1}, {6, 2}}));
  for (double t = 3.6; t < 4.3; t += 0.2) tracker.update(t, {{3, 0}, {6, 0}, {9, 0}});
  id_at.clear();
  for (const t_Track& t : tracker.tracks()) id_at[std::round(t.f_X)] = t.i_Id;
  EXPECT_EQ(id_at, (std::map<double, int32_t>{{3, 1}, {6, 2}, {9, 3}}));
}

// Two walkers that pass 0.6 m apart at walking speed keep their ids: the
// motion model tells them apart where the nearest position would not.
TEST(PeopleTracker, WalkersPassingCloseKeepTheirIds) {
  people_tracker tracker;
  std::map<int32_t, std::set<int32_t>> ids_of;  // walker -> track ids seen
  for (int k = 0; k <= 50; ++k) {
    const double t = 0.2 * k;
    std::vector<t_FloorPoint> seen = {{0.0 + 1.2 * t, 2.0}, {12.0 - 1.2 * t, 2.6}};
    std::vector<int32_t> got = tracker.update(t, seen);
    for (int w = 0; w < 2; ++w) {
      if (got[size_t(w)] > 0) ids_of[w].insert(got[size_t(w)]);
    }
  }
  EXPECT_EQ(ids_of[0], (std::set<int32_t>{1}));
  EXPECT_EQ(ids_of[1], (std::set<int32_t>{2}));
}

// ---- identity on a rendered scene ----------------------------------------------------

// A 10 m x 6 m floor seen steeply from above. Red and blue walk to and fro
// 0.8 m apart and pass each other twice a round, the nearer one hiding the
// other for a moment; green walks across the floor through both; yellow and
// magenta stand side by side 0.7 m apart until magenta walks away; cyan walks
// a diagonal through the middle. Crossings are counted from the truth.
const char* kCrowdScene = R"([scene]
size=1920x1080
fps=10
points=360,120 1560,120 160,1040 1760,1040
rectangle=10x6
[person:red]
colour=#e02020
path=0:50,150 15:950,150 30:50,150
loop=true
[person:blue]
colour=#2040e0
path=0:950,230 15:50,230 30:950,230
loop=true
[person:green]
colour=#20c040
path=0:430,30 10:430,570 20:430,30
loop=true
[person:yellow]
colour=#e0e020
path=0:200,480
[person:magenta]
colour=#e020e0
path=0:270,490 25:270,490 35:950,490
[person:cyan]
colour=#20e0e0
path=0:950,600 20:50,60 40:950,600
)";

class TrackedSceneTest : public ::testing::Test {
 protected:
  TrackedSceneTest() {
    app_ = "sdm-tracker-test-" + std::to_string(getpid());
    package_ = std::string(SDM_PACKAGES_DIR) + app_;
    g_mkdir_with_parents(package_.c_str(), 0755);
    std::ofstream(package_ + "/blob.model")
        << "[model]\nbackend=blob\ninput-width=480\ninput-height=270\n";
  }
  ~TrackedSceneTest() override {
    std::string cmd = "rm -rf '" + package_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << package_;
  }
  // Plays i_Text as the camera's scene, 0.2 s a frame, through the blob
  // detector for i_Frames frames; hands each frame's scene time and the
  // floor positions (metres, through the scene's own calibration) of the
  // foot points found to i_Each.
  void play(const std::string& i_Text, int i_Frames,
            const std::function<void(double, const std::vector<t_FloorPoint>&)>& i_Each) {
    scene_ = camera_.dir + "/scene.ini";
    std::ofstream(scene_) << i_Text;
    camera_.write_conf("[video]\nresolutions=640x360\nframe-step=0.2\nsource=scene:" + scene_ +
                       "\n");
    location_controller_larod detector;
    ASSERT_TRUE(detector.init_larod(app_, "blob.model", "labels.txt", 480, 270, LAROD_CHIP_CPU, 200,
                                    false));
    vdo_host::SceneInfo info;
    std::string why;
    ASSERT_TRUE(vdo_host::scene_info(scene_, &info, &why)) << why;
    const float sx = 640.0f / float(info.width), sy = 360.0f / float(info.height);
    const float w = float(info.rect_width_m), h = float(info.rect_height_m);
    Matrix3x3 to_floor = CreatePerspectiveTransformMatrix(
        Quad(float(info.points[0]) * sx, float(info.points[1]) * sy, float(info.points[2]) * sx,
             float(info.points[3]) * sy, float(info.points[4]) * sx, float(info.points[5]) * sy,
             float(info.points[6]) * sx, float(info.points[7]) * sy),
        Quad(0, 0, w, 0, 0, h, w, h));
    for (int k = 0; k < i_Frames; ++k) {
      const double t = vdo_host::clock_seconds();
      ASSERT_EQ(detector.larod_prepare_data_and_do_ai(), 0) << "frame " << k;
      std::vector<t_FloorPoint> seen;
      for (const t_XYPoint& p : detector.get_locations()) {
        Vector3 g = ApplyTransform(to_floor, float(p.x), float(p.y));
        seen.push_back({g(0), g(1)});
      }
      i_Each(t, seen);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  HostCamera camera_;
  std::string app_, package_, scene_;
};

// Per frame: the true people (name, metres) and the tracker's confirmed
// tracks seen in that frame (id, metres).
struct Frame {
  std::vector<std::pair<std::string, t_FloorPoint>> truth;
  std::vector<std::pair<int32_t, t_FloorPoint>> tracks;
};

double distance(const t_FloorPoint& a, const t_FloorPoint& b) {
  return std::hypot(a.f_X - b.f_X, a.f_Y - b.f_Y);
}

// Identity F1: true and tracked identities matched one to one so that they
// share the most frames (within i_Radius metres); 2 IDTP / (true + tracked).
// The match goes to *op_Track (true name -> track id).
double idf1(const std::vector<Frame>& frames, double i_Radius,
            std::map<std::string, int32_t>* op_Track) {
  std::map<std::string, int> gi;
  std::map<int32_t, int> hi;
  double n_truth = 0, n_tracks = 0;
  for (const Frame& f : frames) {
    for (const auto& g : f.truth) gi.emplace(g.first, int(gi.size()));
    for (const auto& h : f.tracks) hi.emplace(h.first, int(hi.size()));
    n_truth += double(f.truth.size());
    n_tracks += double(f.tracks.size());
  }
  if (gi.empty() || hi.empty()) return 0;
  std::vector<double> shared(gi.size() * hi.size(), 0);
  for (const Frame& f : frames) {
    for (const auto& g : f.truth) {
      for (const auto& h : f.tracks) {
        if (distance(g.second, h.second) <= i_Radius) {
          shared[size_t(gi[g.first]) * hi.size() + size_t(hi[h.first])] += 1;
        }
      }
    }
  }
  std::vector<double> cost(shared.size());
  for (size_t i = 0; i < shared.size(); ++i) cost[i] = -shared[i];
  std::vector<int32_t> pick = assign_min_cost(cost, int32_t(gi.size()), int32_t(hi.size()), kInf);
  double idtp = 0;
  for (const auto& g : gi) {
    const int32_t h = pick[size_t(g.second)];
    if (h < 0) continue;
    idtp += shared[size_t(g.second) * hi.size() + size_t(h)];
    for (const auto& t : hi) {
      if (t.second == h) (*op_Track)[g.first] = t.first;
    }
  }
  return 2 * idtp / (n_truth + n_tracks);
}

// Identity switches: frame by frame, each true person matched to the nearest
// free track within i_Radius; a switch when the track differs from the one
// last matched to that person.
int switches(const std::vector<Frame>& frames, double i_Radius) {
  std::map<std::string, int32_t> last;
  int count = 0;
  for (const Frame& f : frames) {
    std::vector<double> cost(f.truth.size() * f.tracks.size(), kInf);
    for (size_t g = 0; g < f.truth.size(); ++g) {
      for (size_t h = 0; h < f.tracks.size(); ++h) {
        double d = distance(f.truth[g].second, f.tracks[h].second);
        if (d <= i_Radius) cost[g * f.tracks.size() + h] = d;
      }
    }
    std::vector<int32_t> pick =
        assign_min_cost(cost, int32_t(f.truth.size()), int32_t(f.tracks.size()), kInf);
    for (size_t g = 0; g < pick.size(); ++g) {
      if (pick[g] < 0) continue;
      int32_t id = f.tracks[size_t(pick[g])].first;
      auto it = last.find(f.truth[g].first);
      if (it != last.end() && it->second != id) ++count;
      last[f.truth[g].first] = id;
    }
  }
  return count;
}

// Times two true people pass each other closer than 2 m: a crossing.
int crossings(const std::vector<Frame>& frames) {
  std::map<std::pair<std::string, std::string>, bool> near;
  int count = 0;
  for (const Frame& f : frames) {
    for (size_t a = 0; a < f.truth.size(); ++a) {
      for (size_t b = a + 1; b < f.truth.size(); ++b) {
        bool now = distance(f.truth[a].second, f.truth[b].second) < 2.0;
        bool& was = near[{f.truth[a].first, f.truth[b].first}];
        if (now && !was) ++count;
        was = now;
      }
    }
  }
  return count;
}

TEST_F(TrackedSceneTest, IdentitiesHoldThroughCrossingsMeetingsAndGroups) {
  people_tracker tracker;
  // Every contact kept (no least total), for the tracks and for the truth.
  t_ContactParams all = default_contact_params();
  all.f_ContactSeconds = 0;
  contact_tracker tracked(all), truth_contacts(all);
  std::map<std::string, int32_t> number_of;  // true name -> a number for the truth's contacts
  std::vector<Frame> frames;
  play(kCrowdScene, 200, [&](double t, const std::vector<t_FloorPoint>& seen) {
    std::vector<int32_t> ids = tracker.update(t, seen);
    Frame f;
    for (size_t j = 0; j < ids.size(); ++j) {
      if (ids[j] > 0) f.tracks.push_back({ids[j], seen[j]});
    }
    std::vector<vdo_host::SceneFoot> truth;
    std::string why;
    ASSERT_TRUE(vdo_host::scene_feet(scene_, t, 0, 0, &truth, &why)) << why;
    std::vector<t_TrackPoint> truth_points, track_points;
    for (const auto& p : truth) {
      f.truth.push_back({p.name, {p.ground_x_cm / 100.0, p.ground_y_cm / 100.0}});
      number_of.emplace(p.name, int32_t(number_of.size()) + 1);
      truth_points.push_back({number_of[p.name], f.truth.back().second});
    }
    for (const t_Track& tr : tracker.tracks()) {
      if (tr.b_Confirmed) track_points.push_back({tr.i_Id, {tr.f_X, tr.f_Y}});
    }
    truth_contacts.update(t, truth_points);
    tracked.update(t, track_points);
    frames.push_back(f);
  });
  ASSERT_FALSE(HasFatalFailure());
  const int crossed = crossings(frames);
  const int switched = switches(frames, 0.5);
  std::map<std::string, int32_t> track_of;
  const double score = idf1(frames, 0.5, &track_of);
  EXPECT_GE(crossed, 10);
  EXPECT_LE(switched * 10, crossed) << switched << " switches in " << crossed << " crossings";
  EXPECT_GE(score, 0.90) << switched << " switches in " << crossed << " crossings";
  std::printf("IDF1 %.3f, %d switches in %d crossings\n", score, switched, crossed);

  // People do not walk through one another here: the closest two come is
  // what the scene promises.
  double closest = kInf;
  for (const Frame& f : frames) {
    for (size_t a = 0; a < f.truth.size(); ++a) {
      for (size_t b = a + 1; b < f.truth.size(); ++b) {
        closest = std::min(closest, distance(f.truth[a].second, f.truth[b].second));
      }
    }
  }
  EXPECT_GE(closest, 0.45);
  EXPECT_LT(closest, 1.0);

  // Contact time: every true pair that spent 5 s or more within 2 m, against
  // the contacts of the tracks that stand for the two people.
  truth_contacts.close_all();
  tracked.close_all();
  std::map<std::pair<int32_t, int32_t>, double> tracked_total;
  for (const t_Contact& c : tracked.take_closed()) tracked_total[{c.i_IdA, c.i_IdB}] += c.f_Total;
  std::map<int32_t, std::string> name_of;
  for (const auto& n : number_of) name_of[n.second] = n.first;
  int checked = 0;
  std::map<std::pair<int32_t, int32_t>, double> truth_total;
  for (const t_Contact& c : truth_contacts.take_closed())
    truth_total[{c.i_IdA, c.i_IdB}] += c.f_Total;
  for (const auto& kv : truth_total) {
    if (kv.second < 5.0) continue;
    const std::string& a = name_of[kv.first.first];
    const std::string& b = name_of[kv.first.second];
    ASSERT_TRUE(track_of.count(a) && track_of.count(b)) << a << " " << b;
    const int32_t ta = std::min(track_of[a], track_of[b]), tb = std::max(track_of[a], track_of[b]);
    const double got = tracked_total[{ta, tb}];
    EXPECT_NEAR(got, kv.second, std::max(2.0, 0.05 * kv.second)) << a << " and " << b;
    std::printf("%s and %s: %.1f s within 2 m, tracked %.1f s\n", a.c_str(), b.c_str(), kv.second,
                got);
    ++checked;
  }
  EXPECT_GE(checked, 4);
}

// Footfall and dwell: six people cross the floor one after another, each in
// the scene for 10 s; each is one track that ends with a stay of 10 s.
TEST_F(TrackedSceneTest, EachPersonWhoCameByIsOneStayOfTheRightLength) {
  std::string text =
      "[scene]\nsize=1920x1080\nfps=10\npoints=360,120 1560,120 160,1040 1760,1040\n"
      "rectangle=10x6\n";
  const char* colours[6] = {"#e02020", "#2040e0", "#20c040", "#e0e020", "#e020e0", "#20e0e0"};
  for (int i = 0; i < 6; ++i) {
    const int t0 = 4 * i, y = 100 + 80 * i;
    text += "[person:p" + std::to_string(i) + "]\ncolour=" + colours[i] +
            "\npath=" + std::to_string(t0) + ":50," + std::to_string(y) + " " +
            std::to_string(t0 + 10) + ":950," + std::to_string(y) +
            "\nenter=" + std::to_string(t0) + "\nleave=" + std::to_string(t0 + 10) + "\n";
  }
  people_tracker tracker;
  std::vector<t_EndedTrack> stays;
  play(text, 200, [&](double t, const std::vector<t_FloorPoint>& seen) {
    tracker.update(t, seen);
    for (const t_EndedTrack& e : tracker.take_ended()) stays.push_back(e);
  });
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(stays.size(), 6u);
  for (size_t i = 0; i < stays.size(); ++i) {
    EXPECT_NEAR(stays[i].f_FirstSeen, 4.0 * double(i), 0.45) << i;
    EXPECT_NEAR(stays[i].f_LastSeen - stays[i].f_FirstSeen, 9.8, 0.45) << i;
  }
}

}  // namespace
