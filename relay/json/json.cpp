#include "relay/json/json.hpp"

#include <set>
#include <vector>

namespace nolvi::relay::json {
namespace {

// Builds the document as nlohmann's own parser does, refusing a member
// named twice in one object and nesting past the bound as it goes: one
// pass over the text, and nothing deeper than the bound is ever built.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictBuilder(Json& root, std::size_t max_depth) : dom_(root, false), max_depth_(max_depth) {}
  std::string repeated;
  bool too_deep = false;

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!deeper()) return false;
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& name) {
    if (!keys_.back().insert(name).second) {
      repeated = name;
      return false;
    }
    return dom_.key(name);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class E>
  bool parse_error(std::size_t at, const std::string& token, const E& e) {
    return dom_.parse_error(at, token, e);
  }
  bool errored() const { return dom_.is_errored(); }

 private:
  bool deeper() {
    if (++depth_ <= max_depth_) return true;
    too_deep = true;
    return false;
  }
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text, std::size_t max_depth) {
  Json out;
  StrictBuilder build(out, max_depth);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &build);
  if (!build.repeated.empty()) return std::unexpected("repeated member \"" + build.repeated + "\"");
  if (build.too_deep) return std::unexpected(std::string("nested too deeply"));
  if (!ok || build.errored()) return std::unexpected(std::string("not JSON"));
  return out;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace nolvi::relay::json
