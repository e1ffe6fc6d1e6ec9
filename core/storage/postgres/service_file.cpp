#include "core/storage/postgres/service_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace drovek::postgres {

namespace {

// libpq refuses a line of about a kilobyte or more; one that long is not
// taken to read here as it reads there.
constexpr std::size_t kLongestLine = 1000;
constexpr std::string_view kBlanks = " \t\r\n\f\v";

enum class Found {
  Defined,    // the file defines the service, with `keywords`
  Undefined,  // the file reads and does not define it
  NoFile,     // there is no such file
  Uncertain,  // it cannot be told for certain what libpq reads there
};

struct Definition {
  Found found = Found::Undefined;
  std::vector<std::string> keywords;
};

std::string_view trimmed(std::string_view line) {
  const std::size_t start = line.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return line.substr(start, line.find_last_not_of(kBlanks) - start + 1);
}

// Letters in small case, blanks left out.
std::string folded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isspace(byte) == 0) out += static_cast<char>(std::tolower(byte));
  }
  return out;
}

// Whether the header names `name` but for letter case or blanks, which
// another libpq might take for it.
bool names_nearly(std::string_view header, std::string_view name) {
  const std::string_view inside = header.substr(1, header.find(']') - 1);
  return folded(inside) == folded(name);
}

// The whole text of the file; none when it cannot be read, with `found`
// telling whether it exists.
std::optional<std::string> file_text(const std::string& path, Found& found) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    found = errno == ENOENT ? Found::NoFile : Found::Uncertain;
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(descriptor);
      if (got == 0) return text;
      found = Found::Uncertain;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

Definition definition_in(const std::string& path, const std::string& name) {
  Definition definition;
  const std::optional<std::string> text = file_text(path, definition.found);
  if (!text) return definition;
  if (text->find('\0') != std::string::npos) return {Found::Uncertain, {}};
  const std::string header = "[" + name + "]";
  bool inside = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view raw = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (raw.size() >= kLongestLine) return {Found::Uncertain, {}};
    const std::string_view line = trimmed(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inside = line.starts_with(header);
      if (inside && definition.found == Found::Defined) return {Found::Uncertain, {}};
      if (!inside && names_nearly(line, name)) return {Found::Uncertain, {}};
      if (inside) definition.found = Found::Defined;
      continue;
    }
    if (!inside) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return {Found::Uncertain, {}};
    definition.keywords.emplace_back(line.substr(0, equals));
  }
  return definition;
}

const char* set_variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The user's home directory as libpq finds it: HOME, else the password
// database's entry of the effective user; none where neither tells.
std::optional<std::string> home_directory() {
  if (const char* home = set_variable("HOME"); home != nullptr) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// The directory of the system's file: PGSYSCONFDIR, else the one libpq
// was built with; none where that is not known, or the variable is set
// empty (libpq would then look in "/").
const char* system_directory() {
  if (const char* directory = std::getenv("PGSYSCONFDIR"); directory != nullptr) {
    return *directory != '\0' ? directory : nullptr;
  }
#ifdef DROVEK_LIBPQ_SYSCONFDIR
  return DROVEK_LIBPQ_SYSCONFDIR;
#else
  return nullptr;
#endif
}

}  // namespace

std::optional<std::vector<std::string>> service_keywords(const std::string& name) {
  // A name a header could not hold as it is.
  if (name.empty() || name.find_first_of("[]") != std::string::npos ||
      name.find_first_of(kBlanks) != std::string::npos) {
    return std::nullopt;
  }
  Definition user;
  if (const char* named = std::getenv("PGSERVICEFILE"); named != nullptr) {
    user = definition_in(named, name);
    // libpq refuses a service file named that is not there.
    if (user.found == Found::NoFile) return std::nullopt;
  } else if (const std::optional<std::string> home = home_directory()) {
    user = definition_in(*home + "/.pg_service.conf", name);
  }
  // Without a home directory libpq goes on to the system's file.
  if (user.found == Found::Defined) return std::move(user.keywords);
  if (user.found == Found::Uncertain) return std::nullopt;
  const char* directory = system_directory();
  if (directory == nullptr) return std::nullopt;
  Definition system = definition_in(std::string(directory) + "/pg_service.conf", name);
  if (system.found != Found::Defined) return std::nullopt;
  return std::move(system.keywords);
}

}  // namespace drovek::postgres
