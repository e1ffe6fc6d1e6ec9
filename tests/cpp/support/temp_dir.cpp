/*
 * Makes a uniquely named directory and removes its whole tree on destruction.
 */
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace drovek::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "drovek-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the pattern must be a mutable string.
  const char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path_ = made;
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace drovek::testing
