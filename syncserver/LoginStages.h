// Where a login's time goes on its worker: from the hand-over to the reply, split into the
// wait for the worker, the database connect, the existence checks of the keyword tables, the
// reply's AcConfig queries and the send. Each login adds one sample; the summary gives the
// median, 99th percentile and maximum of every stage over the samples kept (bench_session
// prints it when its server stops). Costs two clock reads per stage.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

/// Microseconds of a monotonic clock.
int64_t LoginStageNowUs();

/// One login's stage durations in microseconds (0: the stage did not happen).
struct LoginStageSample {
  int64_t toWorker = 0;  // hand-over until the worker took the connection up
  int64_t connect = 0;   // the session's database connection made (or the ready one bound)
  int64_t exists = 0;    // the keyword tables' existence checks
  int64_t queries = 0;   // the AcConfig queries (and the md5_k delete)
  int64_t send = 0;      // the reply written to the socket
  int64_t total = 0;     // hand-over until the reply was sent
  int64_t after = 0;     // after the reply: the gateway noted as seen today and the login's record
  bool madeAhead = false;  // the connection was made ahead (the connect stage selected the database)
};

/// Adds one login's sample (any thread; lock-free, the newest 16,384 are kept).
void RecordLoginStages(const LoginStageSample& sample);
/// Forgets every sample.
void ResetLoginStages();
/// One line per stage: "name: median X ms, 99th percentile Y ms, max Z ms", over the samples kept;
/// empty when there are none. Exact once no login is being recorded.
std::string LoginStagesSummary();

}  // namespace qx
