#include "core/storage/redis/layout_plan.hpp"

#include <charconv>

#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"

namespace drovek::redis {

namespace {

// Steps per RPUSH and per LRANGE.
constexpr std::size_t kChunk = 500;
// A draft left by a process that died while writing it goes by itself.
constexpr const char* kDraftMs = "86400000";

// KEYS: the mark, the plan, the draft, the warning's list, the count.
// ARGV: the steps the draft must hold, then what the warning names. The
// draft becomes the plan only in a store with neither a mark nor a plan:
// no step has run there, so the warning's list and the count are those of
// an earlier survey that never got its plan in, and start afresh.
const Script kInstallScript(R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 or redis.call('EXISTS', KEYS[2]) == 1 then
  redis.call('DEL', KEYS[3])
  return 0
end
if redis.call('LLEN', KEYS[3]) ~= tonumber(ARGV[1]) then
  return redis.error_reply('the draft of the key move lost steps')
end
redis.call('DEL', KEYS[4], KEYS[5])
if tonumber(ARGV[1]) > 0 then
  redis.call('RENAME', KEYS[3], KEYS[2])
  redis.call('PERSIST', KEYS[2])
end
for i = 2, #ARGV do redis.call('RPUSH', KEYS[4], ARGV[i]) end
return 1
)lua");

// KEYS: the mark, the plan, the count, the warning's list. An empty array
// when the store was marked already, else "marked" and what the warning
// names.
const Script kFinishScript(R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return {} end
redis.call('SET', KEYS[1], '1')
local left = redis.call('LRANGE', KEYS[4], 0, -1)
redis.call('DEL', KEYS[2], KEYS[3], KEYS[4])
table.insert(left, 1, 'marked')
return left
)lua");

}  // namespace

LayoutKeys layout_keys(const RedisBackend& backend) {
  return {redis_key(backend, {"layout", "names_escaped"}), redis_key(backend, {"layout", "move_plan"}),
          redis_key(backend, {"layout", "move_position"}), redis_key(backend, {"layout", "move_left"})};
}

// The kind, then each field as its length in decimal, ":" and its bytes.
std::string encode_step(const LayoutStep& step) {
  std::string text(1, static_cast<char>(step.kind));
  for (const std::string& field : step.fields) {
    text += std::to_string(field.size());
    text += ':';
    text += field;
  }
  return text;
}

std::optional<LayoutStep> decode_step(std::string_view text) {
  if (text.empty()) return std::nullopt;
  LayoutStep step;
  switch (text.front()) {
    case 'k': step.kind = LayoutStep::Kind::Key; break;
    case 'b': step.kind = LayoutStep::Kind::Backlog; break;
    case 'm': step.kind = LayoutStep::Kind::Member; break;
    default: return std::nullopt;
  }
  std::size_t at = 1;
  while (at < text.size()) {
    const std::size_t colon = text.find(':', at);
    if (colon == std::string_view::npos) return std::nullopt;
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + colon, length);
    if (error != std::errc() || end != text.data() + colon || length > text.size() - colon - 1) return std::nullopt;
    step.fields.emplace_back(text.substr(colon + 1, length));
    at = colon + 1 + length;
  }
  const std::size_t fields = step.fields.size();
  if (step.kind == LayoutStep::Kind::Member ? fields < 3 : fields != 2) return std::nullopt;
  return step;
}

Status install_plan(Connection& connection, const LayoutKeys& keys, const std::vector<LayoutStep>& steps,
                    const std::vector<std::string>& left, const std::string& token) {
  const std::string draft = keys.plan + ":" + token;
  for (std::size_t start = 0; start < steps.size(); start += kChunk) {
    Command push{"RPUSH", draft};
    for (std::size_t i = start; i < std::min(steps.size(), start + kChunk); ++i) push.push_back(encode_step(steps[i]));
    DROVEK_TRY(connection.pipeline({std::move(push), {"PEXPIRE", draft, kDraftMs}}));
  }
  std::vector<std::string> args{std::to_string(steps.size())};
  args.insert(args.end(), left.begin(), left.end());
  DROVEK_TRY(run_script(connection, kInstallScript, {keys.done, keys.plan, draft, keys.left, keys.position}, args));
  return {};
}

Result<std::optional<std::vector<LayoutStep>>> read_plan(Connection& connection, const LayoutKeys& keys) {
  std::vector<LayoutStep> steps;
  for (std::size_t start = 0;; start += kChunk) {
    DROVEK_TRY_ASSIGN(const auto reply, connection.command({"LRANGE", keys.plan, std::to_string(start),
                                                            std::to_string(start + kChunk - 1)}));
    DROVEK_TRY_ASSIGN(const auto texts_read, texts(reply));
    for (const std::string& text : texts_read) {
      auto step = decode_step(text);
      if (!step) return CoreError::redis("a step of the stored key move does not read: " + text);
      steps.push_back(std::move(*step));
    }
    if (texts_read.size() < kChunk) break;
  }
  if (steps.empty()) return std::optional<std::vector<LayoutStep>>{};
  return std::optional<std::vector<LayoutStep>>(std::move(steps));
}

Result<std::optional<std::size_t>> plan_position(Connection& connection, const LayoutKeys& keys) {
  DROVEK_TRY_ASSIGN(const auto replies, connection.pipeline({{"EXISTS", keys.plan}, {"GET", keys.position}}));
  DROVEK_TRY_ASSIGN(const auto planned, integer(replies[0]));
  if (planned == 0) return std::optional<std::size_t>{};
  DROVEK_TRY_ASSIGN(const auto count, optional_text(replies[1]));
  if (!count) return std::optional<std::size_t>(0);
  const auto parsed = parse_int64(*count);
  if (!parsed || *parsed < 0) return CoreError::redis("the count of the key move's steps does not read: " + *count);
  return std::optional<std::size_t>(static_cast<std::size_t>(*parsed));
}

Result<std::optional<std::vector<std::string>>> finish_plan(Connection& connection, const LayoutKeys& keys) {
  DROVEK_TRY_ASSIGN(const auto reply,
                    run_script(connection, kFinishScript, {keys.done, keys.plan, keys.position, keys.left}, {}));
  DROVEK_TRY_ASSIGN(auto marked, texts(reply));
  if (marked.empty()) return std::optional<std::vector<std::string>>{};
  marked.erase(marked.begin());
  return std::optional<std::vector<std::string>>(std::move(marked));
}

}  // namespace drovek::redis
