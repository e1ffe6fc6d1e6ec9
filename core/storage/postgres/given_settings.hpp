#pragma once
// The connection settings a user gave for a connect, by any of libpq's
// means: the URL or key/value string, the definition of the service it or
// PGSERVICE names (service_file.hpp), a setting's environment variable.
// libpq takes them in that order, each for the keywords the ones before
// left unset, and decides the rest itself: only there may the connect
// decide instead (connect_parameters.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovek::postgres {

class GivenSettings {
 public:
  // Those of a connect to `url`; none where they cannot be told for
  // certain: a string libpq cannot read (the connect then fails with its
  // own words), a service whose definition cannot be told, a keyword there
  // that libpq does not take. Only after load_libpq succeeded: libpq reads
  // the string and lists the keywords it knows.
  static std::optional<GivenSettings> of(const std::string& url);

  bool has(std::string_view keyword) const;

 private:
  std::vector<std::string> keywords_;
};

}  // namespace drovek::postgres
