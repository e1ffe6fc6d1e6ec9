#include "core/util/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace drovek::util {

void name_this_thread(std::string_view name) {
  const std::string fitted(name.substr(0, kThreadNameLimit));
  // Only a name too long can fail, and this one fits.
  static_cast<void>(pthread_setname_np(pthread_self(), fitted.c_str()));
}

void name_thread(std::thread& thread, std::string_view name) {
  const std::string fitted(name.substr(0, kThreadNameLimit));
  static_cast<void>(pthread_setname_np(thread.native_handle(), fitted.c_str()));
}

}  // namespace drovek::util
