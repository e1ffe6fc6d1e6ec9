#include <algorithm>

#include "core/storage/migrations/runner.hpp"

namespace drovek::migrations {

Result<MigrationList> ordered_migrations(const MigrationList& migrations) {
  MigrationList sorted = migrations;
  // string_view compares like memcmp, so zero-padded numbers keep their
  // numeric order and a prefix sorts first.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Migration* a, const Migration* b) { return a->name() < b->name(); });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->name() == sorted[i]->name()) {
      return CoreError(ErrorKind::Config, "duplicate migration version: " + std::string(sorted[i]->name()));
    }
  }
  return sorted;
}

}  // namespace drovek::migrations
