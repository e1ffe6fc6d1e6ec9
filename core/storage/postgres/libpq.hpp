#pragma once
// libpq, loaded when the first PostgreSQL connection is made rather than
// with the module: a worker on SQLite never maps the client library (nor the
// TLS libraries beneath it). Our code calls libpq only through `pq()`; its
// header is read for the types alone.
#include <libpq-fe.h>

#include "core/result.hpp"

namespace drovek::postgres {

// Every libpq function this backend calls.
#define DROVEK_LIBPQ_FUNCTIONS(X) \
  X(PQclear)                      \
  X(PQconsumeInput)               \
  X(PQcmdTuples)                  \
  X(PQconnectdbParams)            \
  X(PQconninfoFree)               \
  X(PQconninfoParse)              \
  X(PQenterPipelineMode)          \
  X(PQerrorMessage)               \
  X(PQexitPipelineMode)           \
  X(PQfinish)                     \
  X(PQfreemem)                    \
  X(PQgetResult)                  \
  X(PQgetisnull)                  \
  X(PQgetlength)                  \
  X(PQgetvalue)                   \
  X(PQisBusy)                     \
  X(PQnfields)                    \
  X(PQnotifies)                   \
  X(PQntuples)                    \
  X(PQpipelineSync)               \
  X(PQresultErrorField)           \
  X(PQresultErrorMessage)         \
  X(PQresultStatus)               \
  X(PQsendPrepare)                \
  X(PQsendQuery)                  \
  X(PQsendQueryParams)            \
  X(PQsendQueryPrepared)          \
  X(PQsetNoticeProcessor)         \
  X(PQsocket)                     \
  X(PQstatus)                     \
  X(PQtransactionStatus)          \
  X(PQunescapeBytea)

struct Libpq {
#define DROVEK_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
  DROVEK_LIBPQ_FUNCTIONS(DROVEK_LIBPQ_MEMBER)
#undef DROVEK_LIBPQ_MEMBER
};

// Loads libpq once per process (later calls return the first answer) and,
// the first time, sets up its TLS library: error strings loaded, no clean-up
// registered at exit. Fails with the loader's own text.
Status load_libpq();

// The loaded functions; only after load_libpq succeeded, which every way to a
// connection goes through first.
const Libpq& pq();

// Whether GSSAPI holds credentials this process could connect with, asked
// as libpq asks at every connect that may encrypt with GSSAPI; false for a
// libpq built without it. Only after load_libpq succeeded. GSSAPI answers
// under locks of its own, for the whole process.
bool gssapi_credentials_found();

}  // namespace drovek::postgres
