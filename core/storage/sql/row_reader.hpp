#pragma once
// Turning rows into records from the same column list the select names.
// Each record declares once which column fills which field; a reader is
// made for a select list by looking each listed column up in those
// bindings, at compile time, so a select list and its decoding cannot drift
// apart (a listed column without a binding does not compile).
//
//   inline constexpr FieldBinding<Breaker> kBreakerFields[] = {
//       bind_field<&Breaker::task_name>(b::task_name), ...};
//   inline constexpr auto kBreakerReader = row_reader(b::columns, kBreakerFields);
//   ... connection.query_one<Breaker>(select, kBreakerReader);
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/storage/job.hpp"
#include "core/storage/records.hpp"
#include "core/storage/schema/table_decl.hpp"
#include "core/storage/sql/connection.hpp"

namespace drovek::sql {

// A column's value as the field's type reads it.
template <class T>
T read_value(const Row& row, int column) {
  if constexpr (std::is_same_v<T, std::string>) {
    return row.text(column);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return row.opt_text(column);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return row.int64(column);
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    return row.opt_int64(column);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return row.int32(column);
  } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
    return row.opt_int32(column);
  } else if constexpr (std::is_same_v<T, double>) {
    return row.real(column);
  } else if constexpr (std::is_same_v<T, bool>) {
    return row.flag(column);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return row.blob(column);
  } else if constexpr (std::is_same_v<T, std::optional<Bytes>>) {
    return row.opt_blob(column);
  } else if constexpr (std::is_same_v<T, JobStatus>) {
    return job_status_from_int(row.int64(column));
  } else if constexpr (std::is_same_v<T, TopicMode>) {
    return topic_mode_from_text(row.text(column));
  } else {
    static_assert(sizeof(T) == 0, "no column reading for this field type");
  }
}

template <class Record>
struct FieldBinding {
  std::string_view column;
  void (*read)(Record& record, const Row& row, int column);
};

template <class Record, class T>
Record record_of(T Record::*);
template <class Record, class T>
T field_of(T Record::*);

// The binding of one column to the field `Member` points at.
template <auto Member>
constexpr auto bind_field(const schema::ColumnDecl& column) {
  using Record = decltype(record_of(Member));
  using Field = decltype(field_of(Member));
  return FieldBinding<Record>{column.name, [](Record& record, const Row& row, int index) {
                                record.*Member = read_value<Field>(row, index);
                              }};
}

template <class Record, std::size_t N>
class RowReader {
 public:
  consteval RowReader(std::span<const schema::ColumnDecl, N> columns, std::span<const FieldBinding<Record>> fields) {
    for (std::size_t i = 0; i < N; ++i) reads_[i] = find(columns[i].name, fields);
  }

  Record operator()(const Row& row) const {
    Record record{};
    for (std::size_t i = 0; i < N; ++i) reads_[i](record, row, static_cast<int>(i));
    return record;
  }

 private:
  static consteval auto find(std::string_view column, std::span<const FieldBinding<Record>> fields) {
    for (const auto& field : fields) {
      if (field.column == column) return field.read;
    }
    throw "a listed column has no field binding";
  }

  std::array<void (*)(Record&, const Row&, int), N> reads_{};
};

template <class Record, std::size_t N, std::size_t M>
consteval RowReader<Record, N> row_reader(const std::array<schema::ColumnDecl, N>& columns,
                                          const FieldBinding<Record> (&fields)[M]) {
  return RowReader<Record, N>(std::span<const schema::ColumnDecl, N>(columns),
                              std::span<const FieldBinding<Record>>(fields, M));
}

}  // namespace drovek::sql
