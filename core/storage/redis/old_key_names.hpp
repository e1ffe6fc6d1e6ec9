#pragma once
// Reading a key written before names were escaped (key_names.hpp) back to
// the names it holds. Such a store put a name into its key as it stood, so
// a name holding ":" added levels of its own and one holding "%" or "|"
// stood unescaped. A key that the escaped layout could also have written
// (every name level exactly what the escape gives) is the same in both
// layouts or belongs to the escaped one, and is never moved: only a key the
// escaped layout cannot have written is read as one of the earlier layout,
// so a key is never moved twice and no move lands on a key that another
// move empties.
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
    // Nothing to move: the key is the same in both layouts, may have been
    // written by the escaped one, or names no caller's name.
    Current,
    // An earlier key whose names read back by its shape; `escaped` is the
    // key the same names have now.
    Moves,
    // A key of the sub family (a subscription's record, or the backlog of
    // its delivery jobs in one state) not of the escaped layout for certain:
    // its type and content decide.
    Subscription,
    // A lease state key (pmdeliv, pmfloor) of the earlier layout: the
    // subscriptions known to the store decide whose it is.
    Lease,
  };
  Kind kind = Kind::Current;
  std::string escaped;
};

// `key` is the key's text after the store's prefix.
OldKeyReading read_old_key(std::string_view key);

// Whether `level` is what the escape gives for the name it reads back to,
// in `family` (whose fixed keys escape a name further).
bool escaped_level(std::string_view family, std::string_view level);

// A subscription's keys in the earlier layout and in the escaped one, after
// the prefix: `family` is "sub", "pmdeliv" or "pmfloor", or "sub:{state}"
// for a backlog.
std::string old_pair_key(std::string_view family, std::string_view topic, std::string_view name);
std::string escaped_pair_key(std::string_view family, std::string_view topic, std::string_view name);

// The member naming a subscription in subs:all and subs:by_owner, as the
// earlier layout wrote it (both names as they stood).
std::string old_sub_member(std::string_view topic, std::string_view name);

// Whether `levels` (the key after "sub:", "pmdeliv:" or "pmfloor:") is two
// escaped names, as the escaped layout writes a subscription's keys.
bool escaped_pair(std::string_view levels);

// For a key of the sub family that holds a set or sorted set (the key after
// "sub:"): the state of a backlog key of the earlier layout, when it is one.
std::optional<std::string> old_backlog_state(std::string_view levels);

// Whether a member of subs:all is one the escape writes: two escaped names
// around one "|".
bool escaped_sub_member(std::string_view member);

}  // namespace drovek::redis
