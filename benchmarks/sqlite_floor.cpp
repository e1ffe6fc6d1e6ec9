// The plain-SQLite floor for enqueueing: the row drovek wrote into a jobs
// table, written again COUNT times with nothing around it but the
// transaction, on a connection opened with the settings of drovek's pool.
//
//   sqlite_floor DB_PATH single COUNT        one row per transaction
//   sqlite_floor DB_PATH batch COUNT SIZE    SIZE rows per transaction, one
//                                            multi-row insert each
//
// Prints rows per second. The file must hold exactly one job row; it is
// taken as the template and removed before the clock starts.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* kPoolPragmas[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_size_limit = 67108864",
    "PRAGMA synchronous = NORMAL",
};

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no connection"));
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) fail(db, sql);
  return stmt;
}

void step_done(sqlite3* db, sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) fail(db, "insert");
  sqlite3_reset(stmt);
}

// The template's columns that hold a value: drovek leaves absent optional
// columns out of its insert, so the floor binds no more than it does.
struct Template {
  std::vector<std::string> columns;
  std::vector<sqlite3_value*> values;
  std::size_t id_at = 0;
  std::string id_prefix;  // the time-ordered head of the template's id
};

Template take_template(sqlite3* db) {
  Template t;
  sqlite3_stmt* stmt = prepare(db, "SELECT * FROM jobs");
  if (sqlite3_step(stmt) != SQLITE_ROW) fail(db, "the file holds no job row to copy");
  for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
    if (sqlite3_column_type(stmt, c) == SQLITE_NULL) continue;
    std::string name = sqlite3_column_name(stmt, c);
    if (name == "id") {
      t.id_at = t.columns.size();
      t.id_prefix = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      t.id_prefix.resize(18);
    }
    t.columns.push_back(std::move(name));
    t.values.push_back(sqlite3_value_dup(sqlite3_column_value(stmt, c)));
  }
  if (sqlite3_step(stmt) != SQLITE_DONE) fail(db, "the file holds more than one job row");
  sqlite3_finalize(stmt);
  exec(db, "DELETE FROM jobs");
  return t;
}

std::string insert_sql(const Template& t, int rows) {
  std::string sql = "INSERT INTO jobs (";
  std::string one = "(";
  for (std::size_t c = 0; c < t.columns.size(); ++c) {
    sql += (c ? ", \"" : "\"") + t.columns[c] + "\"";
    one += c ? ", ?" : "?";
  }
  sql += ") VALUES ";
  one += ")";
  for (int r = 0; r < rows; ++r) sql += (r ? ", " : "") + one;
  return sql;
}

// Ids rise like drovek's time-ordered ones, so the key index grows at its end.
std::string row_id(const Template& t, long n) {
  char tail[24];
  std::snprintf(tail, sizeof tail, "-%04lx-%012lx", (n >> 48) & 0xffff, n & 0xffffffffffffL);
  return t.id_prefix + tail;
}

void bind_row(sqlite3* db, sqlite3_stmt* stmt, const Template& t, int row, const std::string& id) {
  const int base = row * static_cast<int>(t.columns.size());
  for (std::size_t c = 0; c < t.columns.size(); ++c) {
    const int at = base + static_cast<int>(c) + 1;
    const int rc = c == t.id_at ? sqlite3_bind_text(stmt, at, id.c_str(), -1, SQLITE_TRANSIENT)
                                : sqlite3_bind_value(stmt, at, t.values[c]);
    if (rc != SQLITE_OK) fail(db, "bind");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::string(argv[2]) == "batch" && argc < 5)) {
    std::fprintf(stderr, "usage: %s DB_PATH single COUNT | DB_PATH batch COUNT SIZE\n", argv[0]);
    return 2;
  }
  sqlite3* db = nullptr;
  try {
    const bool batch = std::string(argv[2]) == "batch";
    const long count = std::atol(argv[3]);
    const int size = batch ? std::atoi(argv[4]) : 1;
    if (count <= 0 || size <= 0 || count % size != 0) throw std::runtime_error("COUNT must be a multiple of SIZE");
    if (sqlite3_open(argv[1], &db) != SQLITE_OK) fail(db, "open");
    for (const char* pragma : kPoolPragmas) exec(db, pragma);
    const Template t = take_template(db);
    sqlite3_stmt* insert = prepare(db, insert_sql(t, size));
    sqlite3_stmt* begin = prepare(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* commit = prepare(db, "COMMIT");

    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(count));
    for (long n = 0; n < count; ++n) ids.push_back(row_id(t, n));

    const auto started = std::chrono::steady_clock::now();
    for (long n = 0; n < count; n += size) {
      step_done(db, begin);
      for (int r = 0; r < size; ++r) bind_row(db, insert, t, r, ids[static_cast<std::size_t>(n + r)]);
      step_done(db, insert);
      step_done(db, commit);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    std::printf("%.1f\n", static_cast<double>(count) / elapsed.count());

    for (sqlite3_stmt* stmt : {insert, begin, commit}) sqlite3_finalize(stmt);
    for (sqlite3_value* value : t.values) sqlite3_value_free(value);
    sqlite3_close(db);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sqlite_floor: %s\n", error.what());
    sqlite3_close(db);
    return 1;
  }
}
