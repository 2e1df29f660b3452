#include "client/platform/shell/call_reader.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace nolvi::platform::shell {
namespace {

// Builds the value from the parser's events. The library's own builder
// looks every key up among the members already read, which makes an object
// of n members cost n² comparisons; this one keeps an index of each open
// object's keys.
class Builder {
 public:
  using Members = Json::object_t::Container;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    open_.push_back(put_value(Json::object()));
    indexes_.emplace_back();
    return true;
  }
  bool key(Json::string_t& k) {
    auto& members = static_cast<Members&>(open_.back()->get_ref<Json::object_t&>());
    auto [at, fresh] = indexes_.back().try_emplace(k, members.size());
    if (fresh) {
      members.emplace_back(std::move(k), nullptr);
      slot_ = &members.back().second;
    } else {
      slot_ = &members[at->second].second;
    }
    return true;
  }
  bool end_object() {
    open_.pop_back();
    indexes_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(put_value(Json::array()));
    indexes_.emplace_back();
    return true;
  }
  bool end_array() { return end_object(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  Json take() { return std::move(root_); }

 private:
  template <class V>
  bool put(V&& v) {
    put_value(Json(std::forward<V>(v)));
    return true;
  }

  // Places a value where the parser stands; returns where it now lives.
  // Nothing is added to a container while a child of it is open, so the
  // pointers on the stack stay valid.
  Json* put_value(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      auto& elements = top.get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  Json root_;
  std::vector<Json*> open_;
  // Per open container (arrays keep an empty one): key to member position.
  std::vector<std::unordered_map<std::string, std::size_t>> indexes_;
  Json* slot_ = nullptr;
};

}  // namespace

std::optional<Json> read_call_json(std::string_view text) {
  Builder builder;
  if (!Json::sax_parse(text, &builder)) return std::nullopt;
  return builder.take();
}

}  // namespace nolvi::platform::shell
