// A small strict JSON reader for the tests of zorinfo's --json output: it
// says whether a text is one valid JSON document (RFC 8259: no trailing
// commas, no bare control characters, escapes checked, UTF-8 checked) and
// gives its value as a tree, so a test reads fields by name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct json_value {
  enum kind_t { null_v, bool_v, number_v, string_v, array_v, object_v } kind = null_v;
  bool b = false;
  double number = 0;
  std::string text;   // number_v: as written; string_v: decoded UTF-8
  std::vector<json_value> items;
  std::vector<std::pair<std::string, json_value>> fields;  // in document order

  const json_value* find(const std::string& key) const {
    for (const auto& f : fields)
      if (f.first == key) return &f.second;
    return nullptr;
  }
  const json_value& at(const std::string& key) const {
    static const json_value missing;
    const json_value* v = find(key);
    return v ? *v : missing;
  }
};

// Parses text as exactly one JSON value with optional white space around
// it; false, with where saying why, when it is not valid.
bool parse_json(const std::string& text, json_value& out, std::string& where);

}  // namespace testing_support
