#pragma once
// Reading a key written before names were escaped (key_names.hpp) back to
// the names it holds. Such a store put a name into its key as it stood, so
// a name holding ":" added levels of its own and one holding "%" or "|"
// stood unescaped. In a store not yet marked as escaped every key is of
// that layout, a level that reads like an escaped name ("a%3Ab") included:
// it is the name "a%3Ab" as it stood, whose key is now "a%253Ab". Only a key
// whose names the escape leaves as they are stays where it is.
//
// Families whose name is the rest of the key after fixed levels read back
// to one name by their shape; queue:{queue}:pending ends in a fixed level,
// and a workflow node's run id holds no ":", so theirs do too. A
// subscription's keys hold two names, so an old key of theirs may stand
// for several pairs: those are read back from what the keys hold.
#include <optional>
#include <string>
#include <string_view>

namespace drovek::redis {

struct OldKeyReading {
  enum class Kind {
    // Nothing to move: the key is the same in both layouts, or names no
    // caller's name.
    Current,
    // An earlier key whose names read back by its shape; `escaped` is the
    // key the same names have now.
    Moves,
    // A key of the sub family (a subscription's record, or the backlog of
    // its delivery jobs in one state) that the escape changes: its type and
    // content decide.
    Subscription,
    // A lease state key (pmdeliv, pmfloor) that the escape changes: the
    // subscriptions known to the store decide whose it is.
    Lease,
  };
  Kind kind = Kind::Current;
  std::string escaped;
};

// `key` is the key's text after the store's prefix.
OldKeyReading read_old_key(std::string_view key);

// A subscription's keys in the earlier layout and in the escaped one, after
// the prefix: `family` is "sub", "pmdeliv" or "pmfloor", or "sub:{state}"
// for a backlog.
std::string old_pair_key(std::string_view family, std::string_view topic, std::string_view name);
std::string escaped_pair_key(std::string_view family, std::string_view topic, std::string_view name);

// The member naming a subscription in subs:all and subs:by_owner, as the
// earlier layout wrote it (both names as they stood).
std::string old_sub_member(std::string_view topic, std::string_view name);

// Whether `levels` (the key after "sub:", "pmdeliv:" or "pmfloor:") is two
// names the escape leaves as they are, so that the key is the same in both
// layouts.
bool unchanged_pair(std::string_view levels);

// For a key of the sub family that holds a set or sorted set (the key after
// "sub:"): the state of a backlog key the escape changes, when it is one.
std::optional<std::string> old_backlog_state(std::string_view levels);

// Whether a member of subs:all is the same in both layouts: two names the
// escape leaves as they are, around one "|".
bool unchanged_sub_member(std::string_view member);

}  // namespace drovek::redis
