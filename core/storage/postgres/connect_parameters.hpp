#pragma once
// What a connect hands libpq: the URL or key/value string as the user wrote
// it, for libpq to expand, and ahead of it the settings this library
// decides where the user gave none by any of libpq's means
// (given_settings.hpp): the bounds that notice a silent server
// (silent_peer.hpp), and no GSS encryption where GSSAPI holds no
// credentials. A setting the user gave is never replaced: libpq applies a
// service's definition and the environment only to the keywords the call
// leaves unset, so one added here would override them. Where the settings
// given cannot be told for certain, the string goes alone, and libpq
// decides everything as it would for any program.
#include <string>
#include <vector>

namespace drovek::postgres {

// Null-terminated, for PQconnectdbParams with expand_dbname: pointers into
// the url and static text.
struct ConnectParameters {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
};

// Only after load_libpq succeeded.
ConnectParameters connect_parameters(const std::string& url);

}  // namespace drovek::postgres
