#pragma once

// Building an ordered JSON object member by member where the caller knows
// its keys are distinct, as every reply writer does: each member is
// appended with its value moved in. The library's own ways copy instead
// (an initializer list holds its values const) or look each key up among
// the members before it (operator[]), which is most of the time a large
// reply such as the agenda's takes to build.
//
//   JsonMembers row(3);
//   row.add("rel_path", path).add("seq", seq).add("rule", nullptr);
//   out.push_back(row.take());

#include <cstddef>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace nolvi::base {

class JsonMembers {
 public:
  using Json = nlohmann::ordered_json;

  // `expected`: how many members will be added (room is made for them).
  explicit JsonMembers(std::size_t expected) : json_(Json::object()) {
    members().reserve(expected);
  }

  // The key must not be among the members added before.
  JsonMembers& add(std::string key, Json value) {
    members().emplace_back(std::move(key), std::move(value));
    return *this;
  }

  // The object; this is left empty.
  Json take() { return std::move(json_); }

 private:
  Json::object_t::Container& members() {
    return static_cast<Json::object_t::Container&>(json_.get_ref<Json::object_t&>());
  }

  Json json_;
};

}  // namespace nolvi::base
