#pragma once

// What the channel and the logon follower's tests both look at: the channel's access lists and
// owners, what a plain user of the session may open, and stand-ins for the session's logon.

#include "channel_testing.h"

#include <windows.h>

#include <string>
#include <vector>

// An allowed entry: its SID in string form ("SY", "BA" or "S-1-...") and its rights.
struct Ace {
    const char* sid;
    DWORD mask;
};

std::string SidText(PSID sid);
std::string WellKnownSidText(WELL_KNOWN_SID_TYPE type);
void ExpectAccessList(HANDLE object, const std::vector<Ace>& expected, const char* what);
// The object's owner as SID text, or "" when it cannot be read.
std::string OwnerText(HANDLE object);
// The objects' lists: LocalSystem and the Administrators in full, and the clients' rights
// to logon when one is given.
void ExpectChannelGrantedTo(const char* logon);
// What a user of the session who is no administrator gets, opening each object as a client does.
std::string OpenedByAPlainUser();

extern const std::string AllOpened;
extern const std::string AllRefused;

// Under Wine every process has the one logon S-1-5-5-0-0.
constexpr char WineLogon[] = "S-1-5-5-0-0";
constexpr char OtherLogon[] = "S-1-5-5-0-4242";

// Another user logged on to the session: the test's own token, known by another logon SID.
bool OtherUserLoggedOn(ULONG session, HANDLE* token, PSID logonSid);
bool NobodyLoggedOn(ULONG, HANDLE* token, PSID);
