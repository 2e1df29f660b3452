/*
 * Turns JSON request members into checked values and builds the error answers the account routes
 * send. The read_ functions return either the value or a finished 400 answer, so a route hands the
 * error on as it is and goes on only with a checked value. The byte readers share byte_array for
 * the range check and add their own rule on the count. Nothing here keeps state between calls.
 */
#include "relay/accounts/requests.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "relay/accounts/accounts.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"
#include "text/hex.hpp"

namespace nolvi::relay::requests {

using json::Json;

Answer bad(std::string_view why) { return error_answer(400, why); }

// Without a sentence the member is left out, not sent as null.
Answer refusal(std::string_view kind, std::optional<std::string> sentence) {
  Json body{{"kind", kind}};
  if (sentence) body["sentence"] = *sentence;
  return json_answer(403, body);
}

Answer unauthorized() { return error_answer(401, "the relay didn't accept this sign-in"); }

// HTTP reads a plain number in Retry-After as seconds, so wait must be in seconds.
Answer busy(int wait) {
  Answer a = error_answer(429, "too many requests; try again shortly");
  a.headers.emplace_back("retry-after", std::to_string(wait));
  return a;
}

Answer store_trouble() { return error_answer(503, "the relay's store is busy; try again shortly"); }

bool is_hex64(std::string_view v) {
  return v.size() == 64 && v.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<std::array<std::uint8_t, 32>> capability_digest(std::string_view hex) {
  std::array<std::uint8_t, 32> cap{};
  if (!nolvi::text::read_hex_bytes(hex, cap, nolvi::text::HexLetters::LowerOnly)) {
    // A text that fails part way may already have put bytes into cap, so this path wipes too. A
    // plain memset of a buffer about to go away could be optimised out; sodium_memzero is not.
    sodium_memzero(cap.data(), cap.size());
    return std::nullopt;
  }
  auto out = sync_protocol::sha256(sync_protocol::ByteView(cap.data(), cap.size()));
  sodium_memzero(cap.data(), cap.size());
  return out;
}

Read<std::string> read_email(const Json& body) {
  auto it = body.find("email");
  if (it == body.end() || !it->is_string()) return std::unexpected(bad("email must be a text"));
  // Normalized before the checks, so that the length limit, the callers' rate-limit keys and their
  // account lookups all see the same form.
  std::string email = sync_protocol::derive::normalize_email(it->get<std::string>());
  if (email.empty()) return std::unexpected(bad("an email address is required"));
  if (email.size() > kEmailLimit) return std::unexpected(bad("the email address is too long"));
  return email;
}

Read<std::string> read_hex64(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string() || !is_hex64(it->get_ref<const std::string&>())) {
    return std::unexpected(bad(fmt::format("{} must be 64 lowercase hexadecimal digits", name)));
  }
  return it->get<std::string>();
}

Read<std::string> read_text(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) {
    return std::unexpected(bad(fmt::format("{} must be a text", name)));
  }
  return it->get<std::string>();
}

namespace {

// An empty array gives an empty vector, not nothing; a caller that needs a certain length checks
// it itself.
std::optional<std::vector<std::uint8_t>> byte_array(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& n : v) {
    // The range is checked on the 64-bit value, before the cast: 256 would otherwise become 0.
    if (!n.is_number_unsigned() || n.get<std::uint64_t>() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n.get<std::uint64_t>()));
  }
  return out;
}

}  // namespace

Read<std::vector<std::uint8_t>> read_bytes(const Json& body, const char* name) {
  auto it = body.find(name);
  std::optional<std::vector<std::uint8_t>> out;
  if (it != body.end()) out = byte_array(*it);
  if (!out) return std::unexpected(bad(fmt::format("{} must be numbers from 0 to 255", name)));
  return std::move(*out);
}

Read<std::array<std::uint8_t, 16>> read_id(const Json& body, const char* name) {
  auto b = read_bytes(body, name);
  // The error of read_bytes is replaced, so a bad number and a wrong count both get the sentence
  // that names the 16.
  if (!b || b->size() != 16) {
    return std::unexpected(bad(fmt::format("{} must be 16 numbers from 0 to 255", name)));
  }
  std::array<std::uint8_t, 16> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

// Success has two forms: an empty optional when the member is absent or null, and 32 bytes. A
// caller that must have the verifier tests the inner optional as well.
Read<std::optional<std::vector<std::uint8_t>>> read_verifier(const Json& body) {
  auto it = body.find("account_verifier");
  if (it == body.end() || it->is_null()) return std::optional<std::vector<std::uint8_t>>();
  auto out = byte_array(*it);
  if (!out || out->size() != 32) {
    return std::unexpected(bad("account_verifier must be 32 numbers from 0 to 255"));
  }
  return out;
}

Read<DeviceFields> read_device(const Json& body) {
  constexpr std::size_t kLabelLimit = 256;
  auto actor = body.find("actor_id");
  if (actor == body.end() || !actor->is_number_unsigned()) {
    return std::unexpected(bad("actor_id must be a whole number below 2^64"));
  }
  auto label = read_text(body, "label");
  if (!label) return std::unexpected(label.error());
  // size() counts bytes, not letters: 200 letters of two bytes each make 400 and are refused.
  if (label->size() > kLabelLimit) return std::unexpected(bad("the label is over 256 bytes"));
  return DeviceFields{actor->get<std::uint64_t>(), std::move(*label)};
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // "0" passes but "007" does not, so a number has one spelling only.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  // from_chars stops without an error at the first character it can't use, so the end pointer is
  // compared too: "12x" parses 12 and is then refused. 18446744073709551616, one above the largest
  // value, comes back as an error code.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars takes no "+"; a "-" it would take for a signed type only.
  if (ec != std::errc() || p != text.data() + text.size() || text[0] == '-') return std::nullopt;
  return n;
}

}  // namespace nolvi::relay::requests

namespace nolvi::relay {

Answer store_trouble(const StoreFailure& f) {
  // Tested first, so a full disk answers without a retry-after even if conflict is set as well.
  if (f.disk_full) return error_answer(507, "the relay's disk is full");
  Answer a = requests::store_trouble();
  // Writers of one row that kept colliding: a moment later one of them
  // goes through.
  if (f.conflict) a.headers.emplace_back("retry-after", "1");
  return a;
}

}  // namespace nolvi::relay
