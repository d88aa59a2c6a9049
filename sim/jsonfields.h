// The checks every JSON description of the virtual instrument makes of its objects: unknown
// fields refused, required ones named, values shown shortened. For nlohmann's json and
// ordered_json alike. Private to the virtual instrument's parsers.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "description.h"

namespace tdcsim::jsonfields {

// A value as text, cut to 40 characters.
template <class Json>
std::string shortText(const Json& j) {
  std::string s = j.dump();
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

// DescriptionError unless `obj` is an object whose fields are all among `keys`.
template <class Json>
void allowKeys(const Json& obj, std::initializer_list<std::string_view> keys,
               const std::string& where) {
  if (!obj.is_object())
    throw DescriptionError(where + ": expected an object, got " + shortText(obj));
  for (const auto& item : obj.items()) {
    if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) {
      throw DescriptionError(where + ": unknown field '" + item.key() + "'");
    }
  }
}

// The field `key` of `obj`; DescriptionError naming it when missing.
template <class Json>
const Json& required(const Json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) throw DescriptionError(where + ": missing field '" + key + "'");
  return *it;
}

}  // namespace tdcsim::jsonfields
