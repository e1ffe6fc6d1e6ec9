/*
 * Walks the keys that match a pattern by repeating SCAN with the cursor of the last reply, giving
 * each page to a callback, until the cursor returns to 0.
 */
#include "core/storage/redis/scan.hpp"

#include "core/storage/redis/replies.hpp"

namespace drovek::redis {

Status scan_keys(Connection& connection, const std::string& pattern, std::optional<std::string_view> type,
                 std::size_t count, const std::function<Status(const std::vector<std::string>&)>& visit) {
  std::string cursor = "0";
  do {
    Command command{"SCAN", cursor, "MATCH", pattern, "COUNT", std::to_string(count)};
    if (type) {
      command.push_back("TYPE");
      command.push_back(std::string(*type));
    }
    DROVEK_TRY_ASSIGN(const auto reply, connection.command(command));
    if (reply.kind != Reply::Kind::Array || reply.elements.size() != 2) {
      return CoreError::redis("unexpected reply type: expected a cursor and keys");
    }
    DROVEK_TRY_ASSIGN(const auto next, optional_text(reply.elements[0]));
    DROVEK_TRY_ASSIGN(const auto keys, texts(reply.elements[1]));
    // A page may be empty in mid-walk, so the callback must accept no keys; only the cursor tells
    // the end.
    DROVEK_TRY(visit(keys));
    // A nil cursor ends the walk too.
    cursor = next.value_or("0");
  } while (cursor != "0");
  return {};
}

}  // namespace drovek::redis
