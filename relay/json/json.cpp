#include "relay/json/json.hpp"

#include <set>
#include <vector>

namespace nolvi::relay::json {
namespace {

// Watches the parse for a member named twice in one object; the document
// itself is built by a second, ordinary parse once the text passed.
class RepeatWatch : public nlohmann::json_sax<Json> {
 public:
  explicit RepeatWatch(std::size_t max_depth) : max_depth_(max_depth) {}
  std::string repeated;
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (!deeper()) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!keys_.back().insert(name).second) {
      repeated = name;
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return deeper(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool deeper() {
    if (++depth_ <= max_depth_) return true;
    too_deep = true;
    return false;
  }
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text, std::size_t max_depth) {
  RepeatWatch watch(max_depth);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &watch);
  if (!watch.repeated.empty()) return std::unexpected("repeated member \"" + watch.repeated + "\"");
  if (watch.too_deep) return std::unexpected(std::string("nested too deeply"));
  if (!ok) return std::unexpected(std::string("not JSON"));
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace nolvi::relay::json
