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

// GSSAPI's calls as libpq makes them, declared by hand: the client's headers
// are not a build dependency. Null for a libpq built without GSSAPI.
using AcquireCredentials = std::uint32_t (*)(std::uint32_t* minor, void* name, std::uint32_t time,
                                             void* mechanisms, int usage, void** credentials,
                                             void** actual_mechanisms, std::uint32_t* time_left);
using ReleaseCredentials = std::uint32_t (*)(std::uint32_t* minor, void** credentials);
constexpr int kInitiate = 1;  // GSS_C_INITIATE
struct Gssapi {
  AcquireCredentials acquire = nullptr;
  ReleaseCredentials release = nullptr;
};
Gssapi gssapi;

void find_gssapi() {
  void* library = dlopen(kLibgssapi, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return;
  auto acquire = reinterpret_cast<AcquireCredentials>(dlsym(library, "gss_acquire_cred"));
  auto release = reinterpret_cast<ReleaseCredentials>(dlsym(library, "gss_release_cred"));
  // Kept open by libpq, which needs it, for the life of the process.
  dlclose(library);
  if (acquire != nullptr && release != nullptr) gssapi = {acquire, release};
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
  find_gssapi();
}

}  // namespace

Status load_libpq() {
  static std::once_flag once;
  std::call_once(once, load);
  if (!failure.empty()) return CoreError::storage(failure);
  return {};
}

const Libpq& pq() { return table; }

bool gssapi_credentials_found() {
  if (gssapi.acquire == nullptr) return false;
  std::uint32_t minor = 0;
  void* credentials = nullptr;
  // As libpq asks: the default principal's credentials, for any mechanism.
  const std::uint32_t major =
      gssapi.acquire(&minor, nullptr, 0, nullptr, kInitiate, &credentials, nullptr, nullptr);
  if (credentials != nullptr) gssapi.release(&minor, &credentials);
  return major == 0;
}

}  // namespace drovek::postgres
