#include "core/storage/postgres/given_settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/storage/postgres/libpq.hpp"
#include "core/storage/postgres/service_file.hpp"

namespace drovek::postgres {

namespace {

// libpq reads the string a connect hands it as a connection string when it
// holds "=" or begins as a URI does, and any other as a database's name.
bool connection_string(std::string_view url) {
  return url.find('=') != std::string_view::npos || url.starts_with("postgresql://") ||
         url.starts_with("postgres://");
}

struct FreeOptions {
  void operator()(PQconninfoOption* options) const { pq().PQconninfoFree(options); }
};

}  // namespace

std::optional<GivenSettings> GivenSettings::of(const std::string& url) {
  const bool whole = connection_string(url);
  char* error = nullptr;
  // Every keyword libpq knows, with a value where the string sets it.
  const std::unique_ptr<PQconninfoOption, FreeOptions> options(
      pq().PQconninfoParse(whole ? url.c_str() : "", &error));
  if (!options) {
    if (error != nullptr) pq().PQfreemem(error);
    return std::nullopt;
  }
  GivenSettings given;
  if (!whole) given.keywords_.emplace_back("dbname");
  std::vector<std::string_view> known;
  std::optional<std::string> service;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    const std::string_view keyword = option->keyword;
    known.push_back(keyword);
    // A variable set, even empty: libpq takes an empty value as given, and
    // may refuse it.
    const char* value = option->val != nullptr ? option->val
                        : option->envvar != nullptr ? std::getenv(option->envvar)
                                                    : nullptr;
    if (value == nullptr) continue;
    given.keywords_.emplace_back(keyword);
    if (keyword == "service") service = value;
    // A later libpq takes the service file from the string too, and then
    // looks where service_file.hpp does not.
    if (keyword == "servicefile" && option->val != nullptr) return std::nullopt;
  }
  if (!service) return given;
  std::optional<std::vector<std::string>> defined = service_keywords(*service);
  if (!defined) return std::nullopt;
  for (std::string& keyword : *defined) {
    // libpq refuses a keyword it does not know there, and a service inside
    // a service.
    if (keyword == "service" || std::find(known.begin(), known.end(), keyword) == known.end()) return std::nullopt;
    given.keywords_.push_back(std::move(keyword));
  }
  return given;
}

bool GivenSettings::has(std::string_view keyword) const {
  return std::find(keywords_.begin(), keywords_.end(), keyword) != keywords_.end();
}

}  // namespace drovek::postgres
