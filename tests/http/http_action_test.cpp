// The action table's dispatch: which entry a request finds, and the header
// lines, status and body each kind of entry answers with.
#include "http_action.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "http_text.h"

namespace {

// Calls of write_result append here, so a case can tell a handler that ran from one the dispatch
// never reached; it has to be emptied before each case.
std::string g_Seen;

// Returns a value unlike the 7 it prints, so an answer built from the return value would fail the
// comparison.
int read_seven(GDataOutputStream* ip_Dos) {
  my_output_utility(ip_Dos, "%d", 7);
  return 1;  // not part of the answer
}

// Hands the "result" parameter back as the handler's return code, 0 when absent, so each case
// picks its own outcome. The reason is set even on success, which shows that a 200 answer leaves
// it out.
int write_result(GHashTable* ip_Params, std::string* op_Reason) {
  g_Seen += "write;";
  const char* a_Value = static_cast<const char*>(g_hash_table_lookup(ip_Params, "result"));
  *op_Reason = "the reason";
  return a_Value == nullptr ? 0 : std::stoi(a_Value);
}

bool is_own(const char* ip_Action) {
  return g_str_has_prefix(ip_Action, "own_");
}

// Writes its own status line and blank line; the expected text has no Content-Type, so the
// dispatch must put nothing in front.
void answer_own(const char* ip_Action, GHashTable*, GDataOutputStream* ip_Dos) {
  my_output_utility(ip_Dos, "Status: 204 No Content\r\n\r\n%s", ip_Action);
}

const http_action k_Table[] = {
    {nullptr, is_own, nullptr, nullptr, answer_own},
    {"read", nullptr, read_seven, nullptr, nullptr},
    {"write", nullptr, nullptr, write_result, nullptr},
};

// Runs one request through lookup and dispatch and returns the raw bytes written. The parameter
// table has no destroy functions and keeps the bare pointers, so ip_Result must outlive the call.
std::string answer(const char* ip_Action, const char* ip_Method, const char* ip_Result = nullptr) {
  g_autoptr(GHashTable) a_Params = g_hash_table_new(g_str_hash, g_str_equal);
  if (ip_Result != nullptr) g_hash_table_insert(a_Params, (gpointer) "result", (gpointer)ip_Result);
  g_autoptr(GOutputStream) a_Stream = g_memory_output_stream_new_resizable();
  {
    // The inner scope drops the data stream before the memory stream under it is closed and read.
    g_autoptr(GDataOutputStream) a_Dos = g_data_output_stream_new(a_Stream);
    const http_action* a_Entry = find_http_action(k_Table, G_N_ELEMENTS(k_Table), ip_Action);
    answer_http_action(a_Entry, ip_Action, ip_Method, a_Params, a_Dos);
  }
  g_output_stream_close(a_Stream, NULL, NULL);
  GMemoryOutputStream* a_Memory = G_MEMORY_OUTPUT_STREAM(a_Stream);
  // The buffer is not null-terminated and may be larger than what was written, hence the explicit
  // data size.
  return std::string(static_cast<const char*>(g_memory_output_stream_get_data(a_Memory)),
                     g_memory_output_stream_get_data_size(a_Memory));
}

const std::string kText = "Content-Type: text/plain\r\n";

}  // namespace

TEST(HttpAction, EachKindAnswersWithItsStatusAndBody) {
  struct Case {
    const char* p_Action;
    const char* p_Method;
    const char* p_Result;
    std::string s_Answer;
    const char* p_Seen;
  };
  // Handler codes 0, -1 and -2 map to 200, 400 and 500. HEAD on "write" gets 405 with nothing
  // recorded, so the refusal comes before the handler. Unknown, empty, null and wrongly cased
  // names all get an empty 200.
  const Case k_Cases[] = {
      {"read", "GET", nullptr, kText + "Status: 200 OK\r\n\r\n7", ""},
      {"read", "HEAD", nullptr, kText + "Status: 200 OK\r\n\r\n7", ""},
      {"write", "GET", "0", kText + "Status: 200 OK\r\n\r\n", "write;"},
      {"write", "POST", "-1", kText + "Status: 400 Bad Request\r\n\r\nthe reason", "write;"},
      {"write", "GET", "-2", kText + "Status: 500 Internal Server Error\r\n\r\nthe reason",
       "write;"},
      {"write", "HEAD", "0",
       kText + "Status: 405 Method Not Allowed\r\nAllow: GET, POST\r\n\r\n"
               "Method Not Allowed: write changes settings only by GET or POST",
       ""},
      {"own_thing", "GET", nullptr, "Status: 204 No Content\r\n\r\nown_thing", ""},
      {"unknown", "GET", nullptr, kText + "Status: 200 OK\r\n\r\n", ""},
      {"", "GET", nullptr, kText + "Status: 200 OK\r\n\r\n", ""},
      {nullptr, "GET", nullptr, kText + "Status: 200 OK\r\n\r\n", ""},
      {"READ", "GET", nullptr, kText + "Status: 200 OK\r\n\r\n", ""},
  };
  for (const Case& c : k_Cases) {
    g_Seen.clear();
    std::string a_Name = std::string(c.p_Action ? c.p_Action : "(none)") + " by " + c.p_Method;
    EXPECT_EQ(answer(c.p_Action, c.p_Method, c.p_Result), c.s_Answer) << a_Name;
    EXPECT_EQ(g_Seen, c.p_Seen) << a_Name;
  }
}

TEST(HttpText, PercentRoundsHalvesAwayFromZero) {
  EXPECT_EQ(to_percent(479, 480), 100);
  EXPECT_EQ(to_percent(4, 480), 1);
  EXPECT_EQ(to_percent(2, 480), 0);
  // -12 of 480 is -2.5 percent, which rounds to -3, not -2.
  EXPECT_EQ(to_percent(-12, 480), -3);
  // Multiplying by 100 in an int would overflow here; the exact quotient is about 447392426.46.
  EXPECT_EQ(to_percent(2147483647, 480), 447392426);
  EXPECT_FLOAT_EQ(to_percent_f(479, 480), 99.791664f);
  EXPECT_EQ(to_pixel(NAN), 0);
  EXPECT_EQ(to_pixel(1e30f), 1000000);
  EXPECT_EQ(to_pixel(-2.5f), -3);
}

TEST(HttpText, ResultsListFeetThenBreaches) {
  t_Polygon a_Feet = {{48, 135}, {480, 270}};
  EXPECT_EQ(analysis_results_text({}, {}, {}, 480, 270), "");
  EXPECT_EQ(analysis_results_text(a_Feet, {true, false}, {}, 480, 270),
            "10.00:50.00#1;100.00:100.00#0;");
  // 48 of 480 and 135 of 270 give 10.00:50.00. The flags pair with the feet by index, while a
  // breach gets a leading plus and no flag.
  EXPECT_EQ(analysis_results_text(a_Feet, {true, true}, {{48, 135}}, 480, 270),
            "10.00:50.00#1;100.00:100.00#1;+10.00:50.00;");
}
