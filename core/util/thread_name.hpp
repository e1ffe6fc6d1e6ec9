#pragma once
// Names the calling thread as tools that list threads show it (ps, top,
// /proc/<pid>/task/<tid>/comm). Linux keeps 15 bytes of a name and refuses
// a longer one outright, leaving the thread unnamed: a longer name is cut
// to fit instead, so a name always sticks.
#include <cstddef>
#include <string_view>
#include <thread>

namespace drovek::util {

inline constexpr std::size_t kThreadNameLimit = 15;

void name_this_thread(std::string_view name);

// A fixed name is checked where it is written.
template <std::size_t N>
void name_this_thread(const char (&name)[N]) {
  static_assert(N - 1 <= kThreadNameLimit, "Linux keeps at most 15 bytes of a thread name");
  name_this_thread(std::string_view(name, N - 1));
}

// Names `thread` from the thread that started it, so that whatever runs
// on the starting thread after this sees the name, also while the new
// thread has not run yet.
void name_thread(std::thread& thread, std::string_view name);

template <std::size_t N>
void name_thread(std::thread& thread, const char (&name)[N]) {
  static_assert(N - 1 <= kThreadNameLimit, "Linux keeps at most 15 bytes of a thread name");
  name_thread(thread, std::string_view(name, N - 1));
}

}  // namespace drovek::util
