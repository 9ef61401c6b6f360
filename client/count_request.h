#pragma once

// Asking the service for one file's count, as the client command and KorvelClient.dll both do:
// the same path rules and the same results, from one piece of code.

#include "client_channel.h"
#include "korvel_client.h"
#include "protocol.h"

#include <windows.h>

#include <cstdint>

static_assert(KORVEL_MAX_PATH == MaxPathLength, "the SDK's limit is the service's");

struct CountRequest {
    wchar_t fullPath[1024];  // the file's full path: relative paths taken from the current folder
    char sent[MessageSize];  // what the request carried: the full path, or its short form
    char reply[RegionSize];  // the service's reply, on KORVEL_OK and KORVEL_NOT_COUNTED
    int64_t spaces;          // on KORVEL_OK
    DWORD failure;           // on KORVEL_EXCHANGE_FAILED: the Win32 code of the wait or signal that failed
};

// Sends the service the file's full path, since it would resolve a relative one against its own
// folder. A request holds at most MaxPathLength bytes in the service's code page: a full path that is
// longer, or has characters the code page lacks, goes by its short (8.3) form when that is exact
// and fits. Returns a KORVEL_ result code; KORVEL_PATH_TOO_LONG and KORVEL_PATH_NOT_IN_CODE_PAGE
// mean that the volume has no short name that would do, and nothing was sent.
int RequestCountW(ClientChannel* client, const wchar_t* path, DWORD timeoutMs, CountRequest* request);

// Sends the service a form of the listed file's path that names exactly that file: listed is a
// full path in the "\\?\" form, as a folder's listing gives it. Its plain full path is sent when
// Windows' reading of a typed path leaves it as it is; one with trailing dots or spaces, or a
// device's name ("nul", "com1.log"), which that reading would change into another file's name,
// goes in the "\\?\" form, or else by its short form, whichever is exact in the service's code page
// and fits. Returns as RequestCountW does; KORVEL_PATH_TOO_LONG and KORVEL_PATH_NOT_IN_CODE_PAGE
// mean that no exact form fits, and nothing was sent. request->fullPath is the plain full path.
int RequestCountOfListedW(ClientChannel* client, const wchar_t* listed, DWORD timeoutMs, CountRequest* request);

// The system's ANSI code page, which the service reads requests and writes replies in. The calling
// process's own (CP_ACP, GetACP) may differ: a manifest can make it UTF-8.
UINT ServiceCodePage();
