/*
 * Fills one ServeSettings in two passes over the arguments: the first reads the file given with
 * --config, the second applies the options, which therefore override the file wherever they stand.
 * What neither names keeps its default. A failure comes back as a sentence, and the half-filled
 * settings are dropped with it.
 */
#include "relay/config/config.hpp"

#include <charconv>

#include <toml++/toml.h>

namespace nolvi::relay {
namespace {

std::expected<void, std::string> set_listen(ServeSettings& s, std::string_view text) {
  auto l = parse_listen(text);
  if (!l) return std::unexpected("can't read the listen address " + std::string(text));
  s.host = l->first;
  s.port = l->second;
  return {};
}

std::expected<void, std::string> read_file(ServeSettings& s, const std::filesystem::path& path) {
  toml::table t;
  try {
    t = toml::parse_file(path.string());
  } catch (const toml::parse_error& e) {
    return std::unexpected("can't read " + path.string() + ": " + std::string(e.description()));
  }
  // Paths in the file are read against its own folder: db = "relay.db" in /etc/relay/relay.toml
  // means /etc/relay/relay.db. For a bare relay.toml the parent is empty and the path stays
  // relative to the working directory.
  const auto base = path.parent_path();
  auto file_path = [&](const char* key, std::filesystem::path& out) {
    if (auto v = t[key].value<std::string>()) {
      std::filesystem::path p = *v;
      out = p.is_relative() ? base / p : p;
    }
  };
  if (auto v = t["listen"].value<std::string>()) {
    if (auto r = set_listen(s, *v); !r) return r;
  }
  // A database URL is no file: it is not read against the file's folder.
  if (auto v = t["db"].value<std::string>(); v && is_database_url(*v)) {
    s.db = *v;
  } else {
    file_path("db", s.db);
  }
  file_path("spool", s.spool);
  file_path("cert", s.cert);
  file_path("key", s.key);
  if (auto v = t["test_hooks"].value<bool>()) s.test_hooks = *v;
  if (auto v = t["require_kit"].value<bool>()) s.accounts.require_kit = *v;
  if (auto v = t["require_invitation"].value<bool>()) s.accounts.require_invitation = *v;
  auto cost = [&](const char* key, std::uint32_t& out, std::uint32_t least) {
    if (auto v = t[key].value<std::int64_t>()) {
      // Compared as 64-bit before the narrowing cast, so 4294967297 is refused and does not wrap
      // to 1. The ceiling is 4194304.
      if (*v < least || *v > (std::int64_t{1} << 22)) return false;
      out = static_cast<std::uint32_t>(*v);
    }
    return true;
  };
  if (!cost("argon2_memory_kib", s.accounts.argon2.memory_kib, 8) ||
      !cost("argon2_time", s.accounts.argon2.time, 1) ||
      !cost("argon2_parallelism", s.accounts.argon2.parallelism, 1)) {
    return std::unexpected("an argon2 setting in " + path.string() + " is out of range");
  }
  auto seconds = [&](const char* key, double& out) {
    if (auto v = t[key].value<double>()) {
      // Written as a negated range so that nan, which TOML allows, is refused too.
      if (!(*v > 0 && *v <= 86400)) return false;
      out = *v;
    }
    return true;
  };
  auto count = [&](const char* key, auto& out, std::int64_t top) {
    if (auto v = t[key].value<std::int64_t>()) {
      if (*v < 1 || *v > top) return false;
      out = static_cast<std::remove_reference_t<decltype(out)>>(*v);
    }
    return true;
  };
  FrontLimits& f = s.front;
  if (!seconds("header_timeout_s", f.header_s) || !seconds("idle_timeout_s", f.idle_s) ||
      !seconds("drain_timeout_s", f.drain_s) || !seconds("body_grace_s", f.body_grace_s) ||
      !seconds("body_min_rate", f.body_min_rate) ||
      !count("max_connections_per_address", f.per_address, 1'000'000) ||
      !count("max_connections", f.connections, 1'000'000) ||
      !count("handler_threads", f.handler_threads, 1024)) {
    return std::unexpected("a connection setting in " + path.string() + " is out of range");
  }
  return {};
}

}  // namespace

std::optional<std::pair<std::string, int>> parse_listen(std::string_view text) {
  std::string host;
  std::string_view port;
  // In "[::1]:8470" the "]:" is found at 4, which gives host "::1" without its brackets and port
  // "8470". Unbracketed text splits at its last colon.
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first character it can't use, so end must reach the end of the text:
  // "8470x" is refused. It does accept a minus sign, hence the test below 0; port 0 is let
  // through.
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return std::nullopt;
  }
  return std::pair{host, p};
}

std::expected<ServeSettings, std::string> parse_serve_args(std::span<const std::string> args) {
  ServeSettings s;
  // The file first, so that options beside it win.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--config") {
      if (auto r = read_file(s, args[i + 1]); !r) return std::unexpected(r.error());
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--test-hooks") {
      s.test_hooks = true;
      continue;
    }
    if (a == "--create") {
      s.create = true;
      continue;
    }
    // The flags without a value are handled above, so anything left needs one; an unknown word at
    // the very end gets this message too.
    if (i + 1 >= args.size()) return std::unexpected("unknown or incomplete option " + a);
    const std::string& v = args[++i];
    if (a == "--listen") {
      if (auto r = set_listen(s, v); !r) return std::unexpected(r.error());
    } else if (a == "--db") {
      // Taken as typed: a relative path here belongs to the working directory, unlike one in the
      // file.
      s.db = v;
    } else if (a == "--spool") {
      s.spool = v;
    } else if (a == "--cert") {
      s.cert = v;
    } else if (a == "--key") {
      s.key = v;
    } else if (a != "--config") {
      // --config itself passes, since the first pass read its file and only its value had to be
      // skipped.
      return std::unexpected("unknown option " + a);
    }
  }
  // Tested once both sources are merged, so a certificate from the file may pair with a key given
  // as an option.
  if (s.cert.empty() != s.key.empty()) {
    return std::unexpected(std::string("a certificate needs its key, and a key its certificate"));
  }
  return s;
}

}  // namespace nolvi::relay
