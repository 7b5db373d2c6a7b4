// The breach event publisher and the host event library: the declaration and
// the sends as they appear in the event log, the refused paths with their log
// lines, the completion callback on the main loop and the copying of values.
#include "event_handler_stateful.h"

#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <syslog.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "host_fixture.h"
#include "wait.h"

namespace {

// The numbers other components rely on.
static_assert(AX_VALUE_TYPE_BOOL == 1, "AX_VALUE_TYPE_BOOL");
static_assert(AX_VALUE_TYPE_STRING == 3, "AX_VALUE_TYPE_STRING");

// The event log's lines, each parsed into a JSON object (owned by the list).
class EventLog {
 public:
  // Reads the whole file once, so a later event needs a new EventLog. A file that does not exist
  // gives an empty log, and a line that is not JSON fails the test and is left out, which moves
  // the following indexes down.
  explicit EventLog(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      JsonParser* parser = json_parser_new();
      GError* error = nullptr;
      if (!json_parser_load_from_data(parser, line.c_str(), -1, &error)) {
        ADD_FAILURE() << "not JSON: " << line << ": " << error->message;
        g_error_free(error);
      } else {
        // The parser owns its root and is released at the end of this pass, so the list keeps a
        // node of its own.
        roots_.push_back(json_node_copy(json_parser_get_root(parser)));
      }
      g_object_unref(parser);
    }
  }
  ~EventLog() {
    for (JsonNode* root : roots_) json_node_unref(root);
  }
  // A copy would release the same nodes a second time in its destructor.
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  size_t size() const { return roots_.size(); }
  // The object is borrowed from the list and is valid only while the EventLog lives. An index past
  // the end throws from vector::at.
  JsonObject* at(size_t i) const { return json_node_get_object(roots_.at(i)); }

 private:
  std::vector<JsonNode*> roots_;
};

// An absent member reads as an empty string, so a comparison fails with a readable message and no
// std::string is built from a null pointer.
std::string member_string(JsonObject* object, const char* name) {
  return json_object_has_member(object, name) ? json_object_get_string_member(object, name) : "";
}

JsonObject* member_object(JsonObject* object, const char* name) {
  return json_object_get_object_member(object, name);
}

class EventHandlerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The application keeps these for the life of its process; a test ends sooner.
    ax_event_key_value_set_free(handler.key_value_set());
    ax_event_handler_free(handler.app_data().db_Handler);
  }

  // Called by each test itself and not from SetUp, so that a test can arm a fault or begin a log
  // capture before the declaration is made.
  void declare() {
    handler.init_handler("torvel_social_distance");
    handler.set_declaration();
  }

  std::string log_path() const { return cam.state_dir + "/events.jsonl"; }

  // Declared before the handler, so the camera is set up first and is destroyed after it.
  HostCamera cam;
  event_handler_stateful handler;
};

TEST_F(EventHandlerTest, DeclaresTheStatefulBreachEventWithActiveFalse) {
  hostcam::log_capture_begin();
  declare();
  EXPECT_TRUE(hostcam::log_capture_end().empty());
  EXPECT_EQ(handler.app_data().db_EventName, "active");
  EXPECT_EQ(handler.app_data().db_Trigger, FALSE);

  EventLog log(log_path());
  ASSERT_EQ(log.size(), 1u);
  JsonObject* line = log.at(0);
  EXPECT_EQ(member_string(line, "kind"), "declaration");
  EXPECT_EQ(json_object_get_int_member(line, "declaration"), handler.app_data().db_Declaration);
  // If both ids were 0, the comparison above would pass without showing that a declaration was
  // made.
  EXPECT_NE(handler.app_data().db_Declaration, 0u);
  EXPECT_FALSE(json_object_get_boolean_member(line, "stateless"));

  JsonObject* values = member_object(line, "values");
  EXPECT_EQ(json_object_get_size(values), 3u);
  EXPECT_EQ(member_string(values, "topic0"), "CameraApplicationPlatform");
  EXPECT_EQ(member_string(values, "topic1"), "TorvelSocialDistanceApplication");
  EXPECT_FALSE(json_object_get_boolean_member(values, "active"));
  JsonObject* namespaces = member_object(line, "namespaces");
  EXPECT_EQ(json_object_get_size(namespaces), 2u);
  EXPECT_EQ(member_string(namespaces, "topic0"), "tnsaxis");
  EXPECT_EQ(member_string(namespaces, "topic1"), "tnsaxis");
  // Of the three values only "active" is listed as data; the two topics just name the event.
  JsonArray* data = json_object_get_array_member(line, "data");
  ASSERT_EQ(json_array_get_length(data), 1u);
  EXPECT_STREQ(json_array_get_string_element(data, 0), "active");
  JsonObject* nice = member_object(member_object(line, "nice_names"), "topic1");
  EXPECT_EQ(member_string(nice, "key"), "Torvel Social Distance");
  EXPECT_EQ(member_string(nice, "value"), "Torvel Social Distance Breached");

  // ISO 8601 in UTC.
  std::string time = member_string(line, "time");
  EXPECT_EQ(time.back(), 'Z') << time;
  // With no default time zone given, GLib returns null for a text that carries none, so this also
  // depends on the closing Z.
  GDateTime* parsed = g_date_time_new_from_iso8601(time.c_str(), nullptr);
  ASSERT_NE(parsed, nullptr) << time;
  EXPECT_LT(std::abs(g_date_time_to_unix(parsed) - g_get_real_time() / G_USEC_PER_SEC), 60);
  g_date_time_unref(parsed);
}

struct Sequence {
  const char* name;
  const char* calls;  // 'S' start, 'T' stop
};

class EventSequenceTest : public EventHandlerTest,
                          public ::testing::WithParamInterface<Sequence> {};

// With nothing waiting to be sent, a repeated call is published again: "TT" gives two events with
// the value false. Repeats are merged only behind a refused send, as the retry test below shows.
TEST_P(EventSequenceTest, EachCallSendsOneEventWithItsValue) {
  declare();
  hostcam::log_capture_begin();
  std::vector<bool> expected;
  for (const char* c = GetParam().calls; *c != '\0'; ++c) {
    if (*c == 'S') {
      handler.invoke_send_start_event();
    } else {
      handler.invoke_send_stop_event();
    }
    expected.push_back(*c == 'S');
    EXPECT_EQ(handler.app_data().db_Trigger, *c == 'S' ? TRUE : FALSE);
  }
  EXPECT_TRUE(hostcam::log_capture_end().empty());

  EventLog log(log_path());
  ASSERT_EQ(log.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    JsonObject* line = log.at(i + 1);
    EXPECT_EQ(member_string(line, "kind"), "event");
    EXPECT_EQ(json_object_get_int_member(line, "declaration"), handler.app_data().db_Declaration);
    JsonObject* values = member_object(line, "values");
    EXPECT_EQ(json_object_get_size(values), 1u);
    EXPECT_EQ(json_object_get_boolean_member(values, "active"), expected[i]) << "event " << i;
    // The stamps share one ISO 8601 form in UTC, so comparing them as text compares them in time.
    // Equal stamps are allowed, as two sends can fall on the same instant.
    EXPECT_GE(member_string(line, "time"), member_string(log.at(i), "time"));
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, EventSequenceTest,
                         ::testing::Values(Sequence{"TwoStartsAndAStop", "SST"},
                                           Sequence{"StopBeforeAnyStart", "T"},
                                           Sequence{"TwoStops", "TT"},
                                           Sequence{"StartStopStart", "STS"}),
                         [](const ::testing::TestParamInfo<Sequence>& param_info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the sequences are named without spaces.
                           return std::string(param_info.param.name);
                         });

// The "active" values of the events in the log, in order.
std::vector<bool> sent(const std::string& path) {
  std::vector<bool> out;
  EventLog log(path);
  for (size_t i = 0; i < log.size(); ++i) {
    if (member_string(log.at(i), "kind") != "event") continue;
    out.push_back(json_object_get_boolean_member(member_object(log.at(i), "values"), "active"));
  }
  return out;
}

// Runs the default main context until nothing waits to be sent (the retry
// timer), or the tests' patience runs out.
void run_until_sent(const event_handler_stateful& handler) {
  // Giving up is not reported here, so callers check the outcome themselves. The iteration does
  // not block, which leaves the deadline to wait_until even when no source is ready.
  sdm_test::wait_until(
      [&] {
        g_main_context_iteration(nullptr, FALSE);
        return handler.unsent().empty();
      },
      sdm_test::kPatience, std::chrono::milliseconds(10));
}

// A refused start or stop is logged, keeps the new value, and is sent again
// from the main loop until it goes, before the events that follow it: the
// published order is the order of the calls.
TEST_F(EventHandlerTest, RefusedSendIsLoggedAndRetriedInOrder) {
  declare();
  // In "STTT" each of the first three calls uses up one refusal, and the fourth sends the waiting
  // start and the single merged stop. In "S" with three refusals, the call and two retries fail
  // and the third retry succeeds; only the call itself logs a line.
  const struct {
    const char* calls;  // S start, T stop
    int refused;        // sends refused from the first call on
    std::vector<bool> at_once;
    std::vector<bool> in_the_end;
    std::vector<std::string> lines;
  } cases[] = {
      {"S", 1, {}, {true}, {"invoke_send_start_event Failed!"}},
      {"T", 1, {}, {false}, {"invoke_send_stop_event Failed!"}},
      // The stop waits for the start that failed before it.
      {"ST",
       2,
       {},
       {true, false},
       {"invoke_send_start_event Failed!", "invoke_send_stop_event Failed!"}},
      // Repeated stops while one waits publish one stop; the fourth call
      // finds the platform taking events again and sends both at once.
      {"STTT",
       3,
       {true, false},
       {true, false},
       {"invoke_send_start_event Failed!", "invoke_send_stop_event Failed!",
        "invoke_send_stop_event Failed!"}},
      // A retry that is refused again is tried again later.
      {"S", 3, {}, {true}, {"invoke_send_start_event Failed!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls);
    // Each case starts with an empty log. The declaration was made once, before the loop, and its
    // line goes with the first removal.
    g_unlink(log_path().c_str());
    hostcam::fault_arm("axevent.send", 1, c.refused);
    hostcam::log_capture_begin();
    for (const char* call = c.calls; *call != '\0'; ++call) {
      *call == 'S' ? handler.invoke_send_start_event() : handler.invoke_send_stop_event();
      EXPECT_EQ(handler.app_data().db_Trigger, *call == 'S' ? TRUE : FALSE);
    }
    auto lines = hostcam::log_capture_end();
    std::vector<std::string> emerg;
    for (const auto& line : lines) {
      if (line.priority == LOG_EMERG) emerg.push_back(line.message);
    }
    EXPECT_EQ(emerg, c.lines);
    // The test has not run the main context since the calls, so these are the events the calls
    // sent by themselves, without the retry timer.
    EXPECT_EQ(sent(log_path()), c.at_once);
    run_until_sent(handler);
    EXPECT_TRUE(handler.unsent().empty());
    EXPECT_EQ(sent(log_path()), c.in_the_end);
    // Sending an older value late must not bring it back as the current state: after "ST" the
    // trigger stays FALSE although the start goes out during the retries.
    EXPECT_EQ(handler.app_data().db_Trigger, c.calls[strlen(c.calls) - 1] == 'S' ? TRUE : FALSE);
  }
}

// While the platform refuses every send, at most a bounded number of values
// wait, and the last one called is among them.
TEST_F(EventHandlerTest, WaitingEventsAreBounded) {
  declare();
  // The count of -1 keeps the refusals going until fault_clear_all below.
  hostcam::fault_arm("axevent.send", 1, -1);
  hostcam::log_capture_begin();
  // Starts and stops alternate so that no call can be merged with the one before it and the queue
  // really comes under pressure. The last call, i = 99, is a stop, hence the FALSE expected at the
  // back.
  for (int i = 0; i < 100; ++i) {
    i % 2 == 0 ? handler.invoke_send_start_event() : handler.invoke_send_stop_event();
  }
  hostcam::log_capture_end();
  EXPECT_LE(handler.unsent().size(), event_handler_stateful::k_MaxUnsent);
  EXPECT_EQ(handler.unsent().back(), FALSE);
  hostcam::fault_clear_all();
  run_until_sent(handler);
  std::vector<bool> events = sent(log_path());
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(events.back());
  // Whatever was discarded to keep the bound, no two equal values may end up side by side.
  // Dropping just the stop from start, stop, start would leave two starts in a row and fail here.
  for (size_t i = 1; i < events.size(); ++i) EXPECT_NE(events[i], events[i - 1]) << i;
}

TEST_F(EventHandlerTest, RefusedDeclarationIsLoggedAndSendsStillTried) {
  hostcam::fault_arm("axevent.declare");
  hostcam::log_capture_begin();
  declare();
  handler.invoke_send_start_event();
  handler.invoke_send_stop_event();
  auto lines = hostcam::log_capture_end();
  // Lines of every priority are counted here, so the refused declaration and the two sends must
  // log one line each and nothing more.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line.priority, LOG_EMERG);
  EXPECT_EQ(lines[0].message, "Declaration Failed!");
  EXPECT_EQ(lines[1].message, "invoke_send_start_event Failed!");
  EXPECT_EQ(lines[2].message, "invoke_send_stop_event Failed!");
  EXPECT_EQ(EventLog(log_path()).size(), 0u);
}

// Set only while the log handler is installed, because collect_warning uses it without a check. It
// is assigned before the handler is added and cleared after the handler is removed, as the vector
// lives on the test's stack.
std::vector<std::string>* g_warnings = nullptr;

void collect_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  g_warnings->push_back(message);
}

TEST_F(EventHandlerTest, KeysThatCannotBeAddedGiveAGlibWarningAndTheRestGoesOn) {
  std::vector<std::string> warnings;
  g_warnings = &warnings;
  guint id = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, collect_warning, nullptr);
  hostcam::fault_arm("axevent.add_key_value", 2);  // "topic1"
  declare();
  g_log_remove_handler(nullptr, id);
  g_warnings = nullptr;
  EXPECT_EQ(warnings,
            std::vector<std::string>{"Could not add key values to ax_event_key_value_set"});

  // The declaration still goes out, with what could be added.
  EventLog log(log_path());
  ASSERT_EQ(log.size(), 1u);
  // A full declaration has three values. One is left here, so refusing the second key keeps
  // another one out as well, yet only a single warning is given.
  EXPECT_EQ(json_object_get_size(member_object(log.at(0), "values")), 1u);
}

// --- The host event library on its own.

class EventLibraryTest : public ::testing::Test {
 protected:
  HostCamera cam;
};

// Passed as user data by plain pointer, so it has to live until the callback has run or the
// handler has been freed.
struct Completion {
  guint id = 0;
  int calls = 0;
};

void record_completion(guint declaration, gpointer user_data) {
  Completion* completion = static_cast<Completion*>(user_data);
  completion->id = declaration;
  ++completion->calls;
}

TEST_F(EventLibraryTest, DeclarationCompletesOnTheMainLoop) {
  AXEventHandler* handler = ax_event_handler_new();
  AXEventKeyValueSet* set = ax_event_key_value_set_new();
  gboolean value = FALSE;
  ASSERT_TRUE(ax_event_key_value_set_add_key_value(set, "active", nullptr, &value,
                                                   AX_VALUE_TYPE_BOOL, nullptr));
  Completion first, second;
  guint id1 = 0, id2 = 0;
  ASSERT_TRUE(
      ax_event_handler_declare(handler, set, FALSE, &id1, record_completion, &first, nullptr));
  // The same set is declared a second time, which must give a separate id and a separate
  // completion.
  ASSERT_TRUE(
      ax_event_handler_declare(handler, set, TRUE, &id2, record_completion, &second, nullptr));
  EXPECT_NE(id1, id2);
  EXPECT_EQ(first.calls, 0);  // not from inside the declare call

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(
      2000,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  // An idle source has a lower priority than GLib's default, so default-priority sources that are
  // ready are dispatched before it ends the loop.
  g_idle_add(
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.id, id1);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.id, id2);

  // A handler freed before its declaration completed calls nothing afterwards.
  Completion late;
  guint id3 = 0;
  ASSERT_TRUE(
      ax_event_handler_declare(handler, set, FALSE, &id3, record_completion, &late, nullptr));
  ax_event_handler_free(handler);
  // Runs everything that is still pending, so a completion left behind by the freed handler would
  // show up in the count.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(late.calls, 0);
  ax_event_key_value_set_free(set);
}

TEST_F(EventLibraryTest, EventsKeepTheirOwnCopyOfTheValues) {
  AXEventKeyValueSet* set = ax_event_key_value_set_new();
  gint number = 7;
  gboolean flag = TRUE;
  gdouble ratio = 0.5;
  // Each key takes four arguments: name, namespace, value and type. Numbers and flags are passed
  // by address, a string as the pointer itself, and the last null ends the list.
  ASSERT_TRUE(ax_event_key_value_set_add_key_values(
      set, nullptr, "n", "tnsaxis", &number, AX_VALUE_TYPE_INT, "flag", nullptr, &flag,
      AX_VALUE_TYPE_BOOL, "ratio", nullptr, &ratio, AX_VALUE_TYPE_DOUBLE, "name", nullptr, "first",
      AX_VALUE_TYPE_STRING, nullptr));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GTimeVal stamp = {1700000000, 250000};
  G_GNUC_END_IGNORE_DEPRECATIONS
  AXEvent* event = ax_event_new(set, &stamp);

  // Changing and freeing the set, or the variables, leaves the event as it was.
  number = 8;
  flag = FALSE;
  ASSERT_TRUE(ax_event_key_value_set_add_key_value(set, "name", nullptr, "second",
                                                   AX_VALUE_TYPE_STRING, nullptr));
  ax_event_key_value_set_free(set);

  const AXEventKeyValueSet* copy = ax_event_get_key_value_set(event);
  gint n = 0;
  gboolean f = FALSE;
  gdouble r = 0;
  gchar* s = nullptr;
  EXPECT_TRUE(ax_event_key_value_set_get_integer(copy, "n", "tnsaxis", &n, nullptr));
  EXPECT_TRUE(ax_event_key_value_set_get_boolean(copy, "flag", nullptr, &f, nullptr));
  EXPECT_TRUE(ax_event_key_value_set_get_double(copy, "ratio", nullptr, &r, nullptr));
  EXPECT_TRUE(ax_event_key_value_set_get_string(copy, "name", nullptr, &s, nullptr));
  EXPECT_EQ(n, 7);
  EXPECT_EQ(f, TRUE);
  EXPECT_EQ(r, 0.5);
  EXPECT_STREQ(s, "first");
  // The string read from the set belongs to the caller, unlike the set itself, which remains part
  // of the event.
  g_free(s);
  // Seconds and microseconds join into 1700000000250000. The LL suffix makes the product 64 bits
  // wide on platforms with a 32-bit long too.
  EXPECT_EQ(ax_event_get_time_stamp_us(event), 1700000000LL * G_USEC_PER_SEC + 250000);

  // Keys are told apart by namespace and typed reads check the type.
  GError* error = nullptr;
  // The number was added under "tnsaxis", so asking for "n" without a namespace looks for a
  // different key.
  EXPECT_FALSE(ax_event_key_value_set_get_integer(copy, "n", nullptr, &n, &error));
  EXPECT_TRUE(g_error_matches(error, AX_EVENT_ERROR, AX_EVENT_ERROR_NO_SUCH_KEY));
  // GLib requires the error pointer to be null before it is passed to another call, so it is
  // cleared after every failure.
  g_clear_error(&error);
  EXPECT_FALSE(ax_event_key_value_set_get_boolean(copy, "n", "tnsaxis", &f, &error));
  EXPECT_TRUE(g_error_matches(error, AX_EVENT_ERROR, AX_EVENT_ERROR_WRONG_TYPE));
  g_clear_error(&error);
  ax_event_free(event);
}

TEST_F(EventLibraryTest, SendRefusesUnknownDeclarationsAndUndeclaredKeys) {
  AXEventHandler* handler = ax_event_handler_new();
  AXEventKeyValueSet* set = ax_event_key_value_set_new();
  gboolean value = TRUE;
  ax_event_key_value_set_add_key_value(set, "active", nullptr, &value, AX_VALUE_TYPE_BOOL, nullptr);
  guint id = 0;
  ASSERT_TRUE(ax_event_handler_declare(handler, set, FALSE, &id, nullptr, nullptr, nullptr));

  // Uses the declared key name but as an integer, so the type is all that sets this event apart
  // from a valid one.
  AXEventKeyValueSet* other = ax_event_key_value_set_new();
  gint number = 1;
  ax_event_key_value_set_add_key_value(other, "active", nullptr, &number, AX_VALUE_TYPE_INT,
                                       nullptr);
  AXEvent* wrong_type = ax_event_new(other, nullptr);
  AXEvent* good = ax_event_new(set, nullptr);
  GError* error = nullptr;
  EXPECT_FALSE(ax_event_handler_send_event(handler, id + 100, good, &error));
  EXPECT_TRUE(g_error_matches(error, AX_EVENT_ERROR, AX_EVENT_ERROR_DECLARATION));
  g_clear_error(&error);
  EXPECT_FALSE(ax_event_handler_send_event(handler, id, wrong_type, &error));
  EXPECT_TRUE(g_error_matches(error, AX_EVENT_ERROR, AX_EVENT_ERROR_SEND));
  g_clear_error(&error);
  EXPECT_TRUE(ax_event_handler_send_event(handler, id, good, nullptr));
  EXPECT_TRUE(ax_event_handler_undeclare(handler, id, nullptr));
  // The same event was accepted just before, so the refusal can only come from the declaration
  // being withdrawn.
  EXPECT_FALSE(ax_event_handler_send_event(handler, id, good, nullptr));

  EventLog log(cam.state_dir + "/events.jsonl");
  EXPECT_EQ(log.size(), 2u);  // the declaration and the one good event
  ax_event_free(good);
  ax_event_free(wrong_type);
  ax_event_key_value_set_free(other);
  ax_event_key_value_set_free(set);
  ax_event_handler_free(handler);
}

}  // namespace
