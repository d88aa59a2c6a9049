/*
 * Writes JSON straight to a stream. Object keeps its members in a sorted map, each either a small
 * nlohmann value dumped in place or a Writer called with the current indent. array builds a Writer
 * that loops over an index, and numbers and rows build arrays over spans whose memory the owner
 * pointer keeps alive.
 */
#include "jsonstream.h"

#include <cmath>
#include <utility>

namespace tdctool::jsonstream {
namespace {

void spaces(std::ostream& os, int n) {
  for (int i = 0; i < n; ++i) os.put(' ');
}

// A small value as dump(2) writes it at this depth.
void small(std::ostream& os, const nlohmann::json& value, int indent) {
  // dump(2) indents from column 0, so each line break gets the current indent added. An object at
  // indent 2 has its members at 4 spaces and its closing brace at 2.
  const std::string text = value.dump(2);
  for (char c : text) {
    os.put(c);
    if (c == '\n') spaces(os, indent);  // a string's line break is escaped, never raw
  }
}

void number(std::ostream& os, double v) {
  if (std::isfinite(v)) {
    // Finite doubles use nlohmann's own number form, so they match a full dump; NaN and infinities
    // become null.
    os << nlohmann::json(v).dump();  // nlohmann's own form of the number
  } else {
    os << "null";
  }
}

void number(std::ostream& os, std::uint64_t v) {
  os << v;
}

template <class T>
Writer numbersOf(std::shared_ptr<const void> owner, std::span<const T> values) {
  // The lambda holds a copy of owner, so the span's storage lives as long as the writer.
  return array(values.size(), [owner = std::move(owner), values](std::ostream& os, std::size_t i,
                                                                 int) { number(os, values[i]); });
}

}  // namespace

Object::Object(const nlohmann::json& object) {
  if (object.is_null()) return;
  for (const auto& [key, value] : object.items()) members_[key] = value;
}

void Object::set(const std::string& key, nlohmann::json value) {
  members_[key] = std::move(value);
}

void Object::set(const std::string& key, Writer value) {
  members_[key] = std::move(value);
}

std::vector<std::string> Object::keys() const {
  std::vector<std::string> out;
  for (const auto& member : members_) out.push_back(member.first);
  return out;
}

const nlohmann::json* Object::find(const std::string& key) const {
  const auto at = members_.find(key);
  // A member that is written by a Writer gives null, just as a missing key does.
  return at == members_.end() ? nullptr : std::get_if<nlohmann::json>(&at->second);
}

void Object::write(std::ostream& os, int indent) const {
  if (members_.empty()) {
    os << "{}";
    return;
  }
  os << "{\n";
  std::size_t i = 0;
  for (const auto& [key, value] : members_) {
    spaces(os, indent + 2);
    os << nlohmann::json(key).dump() << ": ";
    if (const auto* j = std::get_if<nlohmann::json>(&value)) {
      small(os, *j, indent + 2);
    } else {
      std::get<Writer>(value)(os, indent + 2);
    }
    // Every member but the last is followed by a comma.
    os << (++i < members_.size() ? ",\n" : "\n");
  }
  spaces(os, indent);
  os << '}';
}

Writer array(std::size_t count,
             std::function<void(std::ostream& os, std::size_t i, int indent)> element) {
  return [count, element = std::move(element)](std::ostream& os, int indent) {
    // An empty array is written as [] on one line, as dump writes it.
    if (count == 0) {
      os << "[]";
      return;
    }
    os << "[\n";
    for (std::size_t i = 0; i < count; ++i) {
      spaces(os, indent + 2);
      element(os, i, indent + 2);
      os << (i + 1 < count ? ",\n" : "\n");
    }
    spaces(os, indent);
    os << ']';
  };
}

Writer numbers(std::shared_ptr<const void> owner, std::span<const double> values) {
  return numbersOf(std::move(owner), values);
}

Writer numbers(std::shared_ptr<const void> owner, std::span<const std::uint64_t> values) {
  return numbersOf(std::move(owner), values);
}

Writer rows(std::shared_ptr<const void> owner, std::span<const std::uint64_t> values,
            std::size_t rows, std::size_t columns) {
  return array(rows, [owner = std::move(owner), values, columns](std::ostream& os, std::size_t r,
                                                                 int indent) {
    // Row r covers elements r*columns up to (r+1)*columns-1, so with 3 columns row 2 is elements 6
    // to 8. The inner writers get no owner because the outer lambda already holds it.
    numbers(nullptr, values.subspan(r * columns, columns))(os, indent);
  });
}

Writer rows(std::shared_ptr<const void> owner,
            const std::vector<std::vector<std::uint64_t>>& values) {
  return array(values.size(),
               [owner = std::move(owner), &values](std::ostream& os, std::size_t r, int indent) {
                 numbers(nullptr, std::span<const std::uint64_t>(values[r]))(os, indent);
               });
}

}  // namespace tdctool::jsonstream
