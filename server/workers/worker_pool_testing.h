#pragma once

// For the benchmark only: a request's file work done on the calling thread, without a worker,
// so that the cost of the handover to one shows beside the whole.

#include "count/count_result.h"
#include "access/refusal.h"

#include <cstdint>

CountResult DoFileWorkOnThisThread(const char* path, int64_t* spaces, Refusal* refusal);

// For tests only: the service stops once a process; a test process serves again after a stop.
void ResumeFileWorkForTesting();
