#include "core/storage/postgres/libpq.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "core/util/fork_gate.hpp"

namespace drovek::postgres {

namespace {

constexpr const char* kLibpq = "libpq.so.5";
constexpr const char* kLibssl = "libssl.so.3";
constexpr const char* kLibgssapi = "libgssapi_krb5.so.2";

Libpq table;
std::string failure;

std::string loader_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

// libpq brought libssl in with it; its initialisation, asked for once here,
// is what every later connection of the process shares. The configuration
// is read here too, as libpq asks at its first TLS connection: it then
// finds the library set up.
void set_up_tls() {
  void* ssl = dlopen(kLibssl, RTLD_NOW | RTLD_NOLOAD);
  if (ssl == nullptr) return;  // a libpq built without TLS
  using Init = int (*)(std::uint64_t, const void*);
  if (auto init = reinterpret_cast<Init>(dlsym(ssl, "OPENSSL_init_ssl"))) {
    init(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
  }
  dlclose(ssl);
}

// libpq asks GSSAPI for credentials at every connect unless the URL turns
// GSS encryption off. Listing the mechanisms once here makes the library
// load its mechanism list and plugins now, so a connect finds them made.
// Declared by hand: the client's headers are not a build dependency.
void set_up_gssapi() {
  void* gssapi = dlopen(kLibgssapi, RTLD_NOW | RTLD_NOLOAD);
  if (gssapi == nullptr) return;  // a libpq built without GSSAPI
  using List = std::uint32_t (*)(std::uint32_t*, void**);
  auto list = reinterpret_cast<List>(dlsym(gssapi, "gss_indicate_mechs"));
  auto release = reinterpret_cast<List>(dlsym(gssapi, "gss_release_oid_set"));
  if (list != nullptr && release != nullptr) {
    std::uint32_t minor = 0;
    void* mechanisms = nullptr;
    list(&minor, &mechanisms);
    if (mechanisms != nullptr) release(&minor, &mechanisms);
  }
  dlclose(gssapi);
}

// Loading and the first set-up of the libraries under libpq build state
// that every later connection of the process shares, under the libraries'
// own locks: a fork waits until they are done, so a child never finds them
// half-made. Connecting passes no gate: it may wait seconds on a server
// that does not answer, and a fork never waits on the network.
void load() {
  const util::ForkGate::Pass pass;
  // Never closed: connections and results may live until the process ends.
  void* library = dlopen(kLibpq, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    failure = fmt::format("PostgreSQL client library {} could not be loaded: {}", kLibpq, loader_error());
    return;
  }
#define DROVEK_LIBPQ_RESOLVE(name)                                                                         \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(library, #name));                              \
  if (table.name == nullptr) {                                                                             \
    failure = fmt::format("PostgreSQL client library {} lacks {}: {}", kLibpq, #name, loader_error());     \
    return;                                                                                                \
  }
  DROVEK_LIBPQ_FUNCTIONS(DROVEK_LIBPQ_RESOLVE)
#undef DROVEK_LIBPQ_RESOLVE
  set_up_tls();
  set_up_gssapi();
}

}  // namespace

Status load_libpq() {
  static std::once_flag once;
  std::call_once(once, load);
  if (!failure.empty()) return CoreError::storage(failure);
  return {};
}

const Libpq& pq() { return table; }

}  // namespace drovek::postgres
