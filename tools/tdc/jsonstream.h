// JSON written as it is made, for results of millions of values: an object's small members are
// nlohmann values, its long arrays are written element by element from the result itself, so
// printing a result costs no tree or text of its size. The layout is that of nlohmann's
// dump(2): keys sorted, two spaces per level, NaN and infinities as null.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tdctool::jsonstream {

// Writes a value whose first line is already placed, `indent` spaces into its lines.
using Writer = std::function<void(std::ostream& os, int indent)>;

// An object of small members and written ones, in key order.
class Object {
 public:
  Object() = default;
  // The members of a JSON object (or nothing for null).
  explicit Object(const nlohmann::json& object);
  // Sets a member (replacing one of the same key).
  void set(const std::string& key, nlohmann::json value);
  void set(const std::string& key, Writer value);
  // The whole object, `indent` spaces in.
  void write(std::ostream& os, int indent = 0) const;
  // The members' keys, in key order.
  std::vector<std::string> keys() const;
  // The small member `key`; null when there is none or it is a written one.
  const nlohmann::json* find(const std::string& key) const;

 private:
  std::map<std::string, std::variant<nlohmann::json, Writer>> members_;
};

// An array of `count` values; element(os, i, indent) writes the i-th.
Writer array(std::size_t count,
             std::function<void(std::ostream& os, std::size_t i, int indent)> element);
// Numbers written from `values`, which `owner` keeps alive while the writer lives. Doubles that
// are not finite are written as null.
Writer numbers(std::shared_ptr<const void> owner, std::span<const double> values);
Writer numbers(std::shared_ptr<const void> owner, std::span<const std::uint64_t> values);
// An array of `rows` arrays of `columns` numbers from a row-major `values`.
Writer rows(std::shared_ptr<const void> owner, std::span<const std::uint64_t> values,
            std::size_t rows, std::size_t columns);
// An array of arrays of numbers.
Writer rows(std::shared_ptr<const void> owner,
            const std::vector<std::vector<std::uint64_t>>& values);

}  // namespace tdctool::jsonstream
