#include "core/storage/postgres/libpq.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <mutex>
#include <string>

namespace drovek::postgres {

namespace {

constexpr const char* kLibpq = "libpq.so.5";
constexpr const char* kLibssl = "libssl.so.3";

Libpq table;
std::string failure;

std::string loader_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

// libpq brought libssl in with it; its initialisation, asked for once here,
// is what every later connection of the process shares.
void set_up_tls() {
  void* ssl = dlopen(kLibssl, RTLD_NOW | RTLD_NOLOAD);
  if (ssl == nullptr) return;  // a libpq built without TLS
  using Init = int (*)(std::uint64_t, const void*);
  if (auto init = reinterpret_cast<Init>(dlsym(ssl, "OPENSSL_init_ssl"))) {
    init(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
  }
  dlclose(ssl);
}

void load() {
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
