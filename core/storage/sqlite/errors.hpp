#pragma once
// Errors that several SQLite operations report alike.
#include <string>

#include "core/error.hpp"

namespace drovek::sqlite {

// "job not found: {id}"
inline CoreError job_not_found(const std::string& id) { return {ErrorKind::JobNotFound, id}; }

}  // namespace drovek::sqlite
