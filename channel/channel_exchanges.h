#pragma once

// Inside the channel: what its files share. channel.cpp makes, protects and releases the objects
// and hands each request to its exchange's rules: plain_exchange.cpp for the plain clients',
// korvel_exchange.cpp for the Korvel clients' numbered one. All of it runs inside the channel
// (EnterChannel), unless it says otherwise.

#include "channel.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

// Logs "<call>: Error <code>" with a line feed, as every failed platform call of the channel
// does, and returns result.
int32_t LogChannelFailure(const char* call, DWORD error, int32_t result);

// Copies size bytes between the service and a region. The service's own region is a committed
// paging-file section, which a plain copy cannot fault on. One that someone else made (found)
// may be a section whose pages were never committed: access to it would fault, so it is copied
// by calls that fail instead. One backed by a file is never used (channel.cpp).
bool CopyFromRegion(bool found, const void* from, void* to, size_t size);
bool CopyToRegion(bool found, void* to, const void* from, size_t size);

// An event's state, read without taking its signal: *signalled, and *autoReset for its kind.
// False when it cannot be read.
bool ReadEventState(HANDLE event, bool* signalled, bool* autoReset);
// Whether the event is signalled now; false when that cannot be read.
bool EventSignalled(HANDLE event);

// The plain exchange (plain_exchange.cpp).
// At setup, once the objects are made: the take-back's timer and the guard's hand-over event.
void StartPlainExchange();
// Before the release, outside the channel: ends the guard and the take-back.
void EndPlainExchange();
// At the release, inside the channel: takes back a reply that nobody took.
void ReleasePlainExchange();
// The plain exchange's events for the loop's wait, at most two (see RequestEvents).
int PlainRequestEvents(HANDLE* events, DWORD* lookAgainMs);
RequestRead ReadPlainRequest(char* str);
bool SendPlainReply(const char* reply);
// Signals the plain reply event, and notes whether the reply's client took it at once.
void SignalPlainReply();
// Inside the channel, as a plain request is taken: whichever way its signal came (the request
// event, or the guard's hand-over), both are cleared, since they bring the same one request.
void TakePlainRequestSignal();

// The Korvel clients' exchange (korvel_exchange.cpp).
RequestRead ReadKorvelRequest(char* str);
bool SendKorvelReply(const char* reply);
bool KorvelRequestGivenUp();
