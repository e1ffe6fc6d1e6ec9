#pragma once
// A connection service's definition, found and read as libpq finds and
// reads it. A service named by the `service` keyword or PGSERVICE is looked
// for in the user's file (PGSERVICEFILE, which must then exist, else
// ~/.pg_service.conf, the home directory being HOME or else the user's
// entry in the password database), then, when that file does not define
// it, in the system's (pg_service.conf in PGSYSCONFDIR, else in the
// directory libpq was built with, as its pg_config told the build). The
// first file that defines it gives all its settings, and no other file
// any. A file is made of lines: blank ones, comments
// beginning with "#", a header "[name]" opening a service's section, and
// "keyword=value" settings of the section above them; blanks around a line
// are no part of it. libpq takes the first section of the name, and gives
// a service's settings to the keywords the connect's own string leaves
// unset, ahead of the environment.
#include <optional>
#include <string>
#include <vector>

namespace drovek::postgres {

// The keywords the definition of the service `name` sets, as written; none
// where that cannot be told for certain: a service libpq would not find (it
// then refuses the connect), a file that cannot be read, a definition that
// libpq might read otherwise (its name twice, a header that names it but for
// letter case or blanks, a setting without "=", a line of a kilobyte or
// more, a NUL byte), or one to look for in the system's directory where
// that directory is not known (no pg_config at the build, PGSYSCONFDIR set
// empty).
std::optional<std::vector<std::string>> service_keywords(const std::string& name);

}  // namespace drovek::postgres
