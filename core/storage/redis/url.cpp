/*
 * Turns a Redis URL into a ConnectionInfo by cutting it into scheme, authority and path. parse_url
 * does the cutting: credentials come off the authority first, and what is left must be a host with
 * an optional port for TCP, or nothing for a Unix socket. The helpers fill one ConnectionInfo in
 * place, and a failing step returns an error instead of the partly filled record.
 */
#include "core/storage/redis/url.hpp"

#include <charconv>

namespace drovek::redis {

namespace {

CoreError did_not_parse() { return CoreError::invalid_input("Redis URL did not parse"); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes percent-encoding: "%41" gives 4 * 16 + 1 = 65, the letter A. A percent sign without two
// hex digits after it fails the whole text, and a plus sign stays a plus sign.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

template <class Int>
std::optional<Int> decimal(std::string_view text) {
  Int value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parse has to end at the last character, which refuses "12x". A minus sign does parse, so
  // callers check the range themselves.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "[user]:password" or "user" before the "@".
Status read_credentials(std::string_view userinfo, ConnectionInfo& info) {
  const auto colon = userinfo.find(':');
  const auto user = percent_decoded(userinfo.substr(0, colon));
  if (!user) return did_not_parse();
  // ":secret" leaves the username absent, "user" leaves the password absent, and "user:" sets an
  // empty password.
  if (!user->empty()) info.username = *user;
  if (colon != std::string_view::npos) {
    const auto password = percent_decoded(userinfo.substr(colon + 1));
    if (!password) return did_not_parse();
    info.password = *password;
  }
  return {};
}

Status read_host_port(std::string_view authority, ConnectionInfo& info) {
  std::string_view host = authority;
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:6380"
  // gives host "::1" and port 6380.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return did_not_parse();
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return did_not_parse();
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return did_not_parse();
  info.host = std::string(host);
  // An empty port, as in "host:", keeps the default.
  if (!port.empty()) {
    const auto number = decimal<int>(port);
    if (!number || *number <= 0 || *number > 65535) return did_not_parse();
    info.port = *number;
  }
  return {};
}

}  // namespace

Result<ConnectionInfo> parse_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return CoreError::invalid_input("Redis URL contains a NUL byte");
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return did_not_parse();
  const std::string_view scheme = url.substr(0, scheme_end);
  const bool unix_socket = scheme == "unix" || scheme == "redis+unix";
  if (scheme != "redis" && !unix_socket) return did_not_parse();
  std::string_view rest = url.substr(scheme_end + 3);

  ConnectionInfo info;
  // The first slash ends the authority, so a slash inside a password has to be written %2F.
  const auto path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  // Splitting at the last at sign leaves a raw one in the password with the credentials.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    DROVEK_TRY(read_credentials(authority.substr(0, at), info));
    authority = authority.substr(at + 1);
  }

  if (unix_socket) {
    if (!authority.empty()) return did_not_parse();
    std::string_view query;
    if (const auto question = path.find('?'); question != std::string_view::npos) {
      query = path.substr(question + 1);
      path = path.substr(0, question);
    }
    // The path keeps its leading slash, so a size below 2 means nothing follows it.
    if (path.size() < 2) return did_not_parse();
    info.socket_path = std::string(path);
    if (!query.empty()) {
      if (!query.starts_with("db=")) return did_not_parse();
      const auto database = decimal<std::int64_t>(query.substr(3));
      if (!database || *database < 0) return did_not_parse();
      info.database = *database;
    }
    return info;
  }

  DROVEK_TRY(read_host_port(authority, info));
  // "/2" selects database 2, while a bare "/" keeps 0.
  if (path.size() > 1) {
    const auto database = decimal<std::int64_t>(path.substr(1));
    if (!database || *database < 0) return did_not_parse();
    info.database = *database;
  }
  return info;
}

}  // namespace drovek::redis
