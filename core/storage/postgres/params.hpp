/*
 * Turns a statement's bind values into the parallel arrays that libpq's send calls take. The
 * constructor of Params sizes the arrays and runs each bind through add, which picks the type OID,
 * writes the value's text or bytes into storage and points values at it. Connection uses types for
 * the statement key and the prepare, and values, lengths and formats for each run.
 */
#pragma once
// Binds in the form libpq sends them.
#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/storage/postgres/libpq.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::postgres {

// Type OIDs of the bind types, so the server never has to guess.
inline Oid oid_of(SqlType type) {
  switch (type) {
    case SqlType::Text: return 25;
    case SqlType::Int4: return 23;
    case SqlType::Int8: return 20;
    case SqlType::Float8: return 701;
    case SqlType::Bytea: return 17;
    case SqlType::Bool: return 16;
  }
  // Zero leaves the type for the server to infer.
  return 0;
}

inline std::string array_literal(const SqlTextArray& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      // Quoting every item keeps commas, braces, empty strings and the word NULL as plain text, so
      // only these two characters need a backslash: the items a"b and NULL give {"a\"b","NULL"}.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

inline std::string array_literal(const SqlInt4Array& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(items[i]);
  }
  out += '}';
  return out;
}

// Parameters in libpq's form: text for everything but bytea, which goes binary.
struct Params {
  // Owns the bytes that values points into, so it must stay unchanged until the send call returns;
  // a copied Params would still point into the original's strings.
  std::vector<std::string> storage;
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  explicit Params(const std::vector<SqlValue>& binds) {
    const std::size_t n = binds.size();
    // Sized before the first add: growing later could move short strings and leave earlier
    // pointers dangling.
    storage.resize(n);
    types.resize(n);
    values.resize(n);
    lengths.resize(n);
    formats.resize(n);
    for (std::size_t i = 0; i < n; ++i) add(i, binds[i]);
  }

  void add(std::size_t i, const SqlValue& value) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          bool is_null = false;
          if constexpr (std::is_same_v<T, SqlNull>) {
            // A null keeps its type, so it shares a prepared statement with non-null binds of that
            // type.
            types[i] = oid_of(v.type);
            is_null = true;
          } else if constexpr (std::is_same_v<T, std::string>) {
            types[i] = oid_of(SqlType::Text);
            storage[i] = v;
          } else if constexpr (std::is_same_v<T, std::int32_t>) {
            types[i] = oid_of(SqlType::Int4);
            storage[i] = std::to_string(v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            types[i] = oid_of(SqlType::Int8);
            storage[i] = std::to_string(v);
          } else if constexpr (std::is_same_v<T, double>) {
            types[i] = oid_of(SqlType::Float8);
            // The shortest text that reads back as the same double: 0.1 goes as 0.1.
            storage[i] = fmt::format("{}", v);
          } else if constexpr (std::is_same_v<T, Bytes>) {
            types[i] = oid_of(SqlType::Bytea);
            storage[i].assign(v.begin(), v.end());
            formats[i] = 1;
          } else if constexpr (std::is_same_v<T, bool>) {
            types[i] = oid_of(SqlType::Bool);
            // One character assigned, not a literal: g++ 12 at -O3 warns of a
            // false overlap when a literal replaces the string's contents.
            storage[i].assign(1, v ? 't' : 'f');
          } else if constexpr (std::is_same_v<T, SqlTextArray>) {
            types[i] = 1009;  // text[]
            storage[i] = array_literal(v);
          } else {
            types[i] = 1007;  // int4[]
            storage[i] = array_literal(v);
          }
          // A null pointer means SQL NULL to libpq, while an empty string still gets a valid
          // pointer.
          values[i] = is_null ? nullptr : storage[i].data();
          // libpq needs the length for binary values, which may hold zero bytes; it ignores it for
          // text, which ends at its terminator.
          lengths[i] = static_cast<int>(storage[i].size());
        },
        value);
  }
};

}  // namespace drovek::postgres
