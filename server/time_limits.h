#pragma once

// Every time limit of the service, in one place: the ones that follow from another are derived
// from it here.

#include <windows.h>

// A watched call of a request (the open, each read of a pipe or device: call_watchdog.h) that
// brings nothing for this long is cancelled.
constexpr DWORD WatchedCallIdleLimitMs = 5000;

// No watched call of a request goes on past this time from the request's start: a pipe that
// trickles a byte now and then would otherwise hold the service for as long as it likes.
constexpr DWORD WatchedRequestLimitMs = 30000;

// File work that makes no progress for this long is left behind on its worker (worker_pool.h).
// Longer than the watched calls' limit: work is left behind only when a cancel cannot end it.
constexpr DWORD FileWorkIdleLimitMs = WatchedCallIdleLimitMs + 1000;

// A stop lets the request in hand finish for this long, so that its client still gets the reply.
constexpr DWORD FinishRequestMs = 2000;

// The logon follower looks at session 1 this often (session_user.h).
constexpr DWORD FollowIntervalMs = 1000;

// The wait hint of the start: the service manager waits this long for it to report running.
constexpr DWORD StartWaitHint = 30000;

// After the dispatcher returns, the entry point waits this long for the stop sequence to end.
constexpr DWORD StopSequenceFinishMs = 5000;

// A plain reply whose signal no client has taken this long after it was given is taken back
// (plain_exchange.cpp): its client has gone, killed while it waited. A client that follows the
// protocol waits right after it signals, so this only has to outlast a thread kept from running
// on a loaded machine; while the signal is there, no later plain client can take it (the guard).
constexpr DWORD UntakenReplyResetMs = 5000;

// A take-back's callback that the timer had begun for an earlier reply just as a later one set it
// again finds the later one too young, and leaves it to the time set for it; one younger than its
// time by no more than this is taken for the reply it was set for.
constexpr DWORD StaleCallbackSlackMs = 500;

// While a plain reply's signal is untaken, the loop looks this often whether its client took it,
// so that the client's next request, which only the loop's own wait takes, waits no longer.
constexpr DWORD UntakenReplyLookMs = 20;

// The guard of untaken replies ends at once when the channel is released; this bounds the wait.
constexpr DWORD GuardEndMs = 2000;
