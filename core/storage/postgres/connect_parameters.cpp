#include "core/storage/postgres/connect_parameters.hpp"

#include <optional>

#include "core/storage/postgres/given_settings.hpp"
#include "core/storage/postgres/libpq.hpp"
#include "core/storage/postgres/silent_peer.hpp"
#include "core/util/fork_gate.hpp"

namespace drovek::postgres {

namespace {

// A connect passes no fork gate: it may wait seconds on a server that does
// not answer, and a fork never waits on the network (a connection being
// opened as the process forks is the parent's; the child opens its own).
// But libpq asks GSSAPI for credentials at every connect that may encrypt
// with it (gssencmode "prefer", its default), under GSSAPI's locks, which
// a fork would copy held for the child's own connect to wait on for ever.
// So where libpq would decide, that question is asked here, through the
// gate, and without credentials the connect goes without GSS encryption,
// as libpq would have found for itself.
bool gssapi_without_credentials() {
  const util::ForkGate::Pass pass;
  return !gssapi_credentials_found();
}

}  // namespace

ConnectParameters connect_parameters(const std::string& url) {
  ConnectParameters parameters;
  const auto add = [&](const char* keyword, const char* value) {
    parameters.keywords.push_back(keyword);
    parameters.values.push_back(value);
  };
  if (const std::optional<GivenSettings> given = GivenSettings::of(url)) {
    for (const LibpqSetting& bound : silent_peer_bounds()) {
      if (!given->has(bound.keyword)) add(bound.keyword, bound.value);
    }
    if (!given->has("gssencmode") && gssapi_without_credentials()) add("gssencmode", "disable");
  }
  add("dbname", url.c_str());
  add(nullptr, nullptr);
  return parameters;
}

}  // namespace drovek::postgres
