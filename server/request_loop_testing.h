#pragma once

// For tests only: the service runs the loop once per process, a test process many times.

// Forgets an earlier stop, so that the next RunServer serves again. Call it while no loop runs.
void ResetRequestLoopForTesting();
