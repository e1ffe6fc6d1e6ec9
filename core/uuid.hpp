#pragma once
#include <string>

namespace drovek {

// A fresh UUID version 7 in lower-case hyphenated form. One generator serves
// the whole process; ids made within one millisecond carry a counter, so ids
// made in one process sort (as text) in the order they were made.
std::string uuid_v7();

}  // namespace drovek
