// Reads the host camera's event log (<state-dir>/events.jsonl): the "active"
// value of every event sent, in order.
#pragma once

#include <json-glib/json-glib.h>

#include <fstream>
#include <string>
#include <vector>

// Parses the log line by line as JSON and collects the flag from objects whose kind is "event" and
// that have "values"; a file that cannot be opened gives an empty vector, and unparsable lines are
// skipped.
inline std::vector<bool> sent_events(const std::string& path) {
  std::vector<bool> events;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    JsonParser* parser = json_parser_new();
    if (json_parser_load_from_data(parser, line.c_str(), -1, nullptr)) {
      JsonNode* root = json_parser_get_root(parser);
      if (root != nullptr && JSON_NODE_HOLDS_OBJECT(root)) {
        JsonObject* object = json_node_get_object(root);
        const char* kind = json_object_get_string_member_with_default(object, "kind", "");
        if (g_strcmp0(kind, "event") == 0 && json_object_has_member(object, "values")) {
          JsonObject* values = json_object_get_object_member(object, "values");
          // An event without "active" still counts, as false.
          events.push_back(json_object_get_boolean_member_with_default(values, "active", false));
        }
      }
    }
    // The parser owns the tree, so root, object, values and kind end here.
    g_object_unref(parser);
  }
  return events;
}
