#pragma once
// Lua shared by the topic scripts: signed 64-bit decimal texts compared
// exactly. A Lua number is a double, which would blur lease ends and
// expiry times near the ends of the range.

namespace drovek::redis {

// dec(s): s as {negative, digits without leading zeros}, or nil when s is
// not an optional sign followed by decimal digits within the signed 64-bit
// range. dec_le(a, b): a <= b for two values of dec.
inline constexpr const char* kDecimalLua = R"lua(
local function dec(s)
  if type(s) ~= 'string' then return nil end
  local sign, digits = string.match(s, '^([+-]?)(%d+)$')
  if not digits then return nil end
  digits = string.gsub(digits, '^0+', '')
  local negative = sign == '-' and digits ~= ''
  local limit = negative and '9223372036854775808' or '9223372036854775807'
  if #digits > 19 or (#digits == 19 and digits > limit) then return nil end
  return {negative, digits}
end

local function abs_le(a, b)
  if #a ~= #b then return #a < #b end
  return a <= b
end

local function dec_le(a, b)
  if a[1] ~= b[1] then return a[1] end
  if a[1] then return abs_le(b[2], a[2]) end
  return abs_le(a[2], b[2])
end
)lua";

}  // namespace drovek::redis
