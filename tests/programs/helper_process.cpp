// The second process of the tests. Each command prints its results one per line.
//   hold PATH EVENT [ACCESS]  open PATH without sharing, print "held", keep it until EVENT is set;
//                          with ACCESS ("read", "write" or "delete"), open it for that alone and
//                          share it for everything
//   pipe NAME MODE         serve one client on pipe NAME, print "ready", then behave as MODE
//                          says (see ServePipe: "cut", "slow", "trickle", "drip", "silent", "gated")
//   request TIMEOUT PATH...  one exchange per path through the client library; prints each reply
//   raw TIMEOUT BYTE COUNT   COUNT bytes of BYTE (hex) as a Korvel request, no NUL (cut to the
//                          request's 100 bytes); prints the reply
//   raw-text TIMEOUT TEXT    TEXT and its NUL as a Korvel request, however long; prints the reply
//   precreate TIMEOUT PATH [manual]  create the three objects first (the request event manual-reset
//                          with "manual"), send PATH, print "created", then the reply
//   open-rights            open each of the objects with the client's rights, print a line each
//   make-objects [KIND]    create the two events and the region before the service, print
//                          "created" and hold them for a minute; KIND "manual-reply" makes the
//                          reply event manual-reset, "file-region" backs the region by a file
//   open-write-dac         open the two events and the region for WRITE_DAC, print a line each
//   squat-region BYTES     create a section of BYTES under the region's name before the service,
//                          print "created" and hold it for a minute
//   die-at STEP PATH       take the turn and write PATH as a Korvel request up to STEP ("turn",
//                          "marked", "text", "number", "signalled"), print "written" and end at
//                          once, without giving the turn back
//   plain PATH             the exchange as a client that knows only the plain protocol does
//                          it: PATH and its NUL at offset 0, the request event signalled, the reply
//                          event waited for without a time limit; prints "sent", then the reply
//   plain-unwaited PATH    PATH and its NUL at offset 0, the request event signalled, print "sent"
//                          and end without waiting, as a client killed right after it signalled
//   plain-late DELAY PATH  the plain exchange with its wait begun DELAY ms after the signal, as a
//                          loaded machine may run a client; prints "sent", then the reply
//   plain-requests TIMEOUT PATH...  plain exchanges one after another, each reply waited for
//                          TIMEOUT ms at most; prints each reply, or "no reply"
//   plain-loop PATH STOP   plain exchanges for PATH until the file STOP exists, each reply waited
//                          for 30 s at most; prints each reply
//   plain-raw TIMEOUT BYTE COUNT  COUNT bytes of BYTE (hex), no NUL, over the plain region's whole page,
//                          then the plain exchange; prints the reply
// Exit code: 0, or 1 on a failed step.

#include "client_channel_testing.h"
#include "pipe_servers.h"
#include "plain_exchange.h"
#include "protocol.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

int Hold(const char* path, const char* eventName, const char* accessName)
{
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    DWORD share = 0;
    if (accessName) {
        access = strcmp(accessName, "read") == 0     ? GENERIC_READ
                 : strcmp(accessName, "write") == 0  ? GENERIC_WRITE
                 : strcmp(accessName, "delete") == 0 ? DELETE
                                                     : 0;
        share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    }
    if (access == 0) {
        printf("unknown access %s\n", accessName);
        return 1;
    }
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, eventName);
    HANDLE file = CreateFileA(path, access, share, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (!release || file == INVALID_HANDLE_VALUE) {
        printf("error %lu\n", GetLastError());
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    WaitForSingleObject(release, 60000);
    CloseHandle(file);
    return 0;
}

int Pipe(const char* name, const char* mode)
{
    HANDLE pipe = CreateServedPipe(name);
    if (pipe == INVALID_HANDLE_VALUE) {
        printf("error %lu\n", GetLastError());
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    return ServePipe(pipe, mode) ? 0 : 1;
}

int PrintResult(ClientResult result, const char* reply)
{
    if (result == ClientOk)
        printf("%s\n", reply);
    else
        printf("client error %d\n", static_cast<int>(result));
    fflush(stdout);
    return result == ClientOk ? 0 : 1;
}

int Request(DWORD timeout, int count, char** paths)
{
    ClientChannel client;
    DWORD error = 0;
    if (OpenClientChannel(&client, &error) != ClientOk) {
        printf("not running %lu\n", error);
        return 1;
    }
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        char reply[RegionSize];
        failed |= PrintResult(ExchangeRequest(&client, paths[i], reply, sizeof reply, timeout), reply);
    }
    CloseClientChannel(&client);
    return failed;
}

int Raw(DWORD timeout, const void* bytes, size_t count)
{
    ClientChannel client;
    DWORD error = 0;
    if (OpenClientChannel(&client, &error) != ClientOk) {
        printf("not running %lu\n", error);
        return 1;
    }
    char reply[RegionSize];
    int failed = PrintResult(ExchangeRawRequest(&client, bytes, count, reply, sizeof reply, timeout), reply);
    CloseClientChannel(&client);
    return failed;
}

// A client that starts before the service: the service must open and use these objects.
int Precreate(DWORD timeout, const char* path, bool manualReset)
{
    HANDLE send = CreateEventA(nullptr, manualReset, FALSE, ClientSendEventName);
    HANDLE recv = CreateEventA(nullptr, FALSE, FALSE, ClientRecvEventName);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        RegionSize, ClientRegionName);
    char* view = mapping ? static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
    if (!send || !recv || !view) {
        printf("error %lu\n", GetLastError());
        return 1;
    }
    strcpy(view, path);
    SetEvent(send);
    printf("created\n");
    fflush(stdout);
    if (WaitForSingleObject(recv, timeout) != WAIT_OBJECT_0) {
        printf("no reply\n");
        return 1;
    }
    printf("%s\n", view);
    return 0;
}

int SquatRegion(unsigned long long bytes)
{
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(bytes >> 32),
                                        static_cast<DWORD>(bytes), ClientRegionName);
    if (!mapping) {
        printf("error %lu\n", GetLastError());
        return 1;
    }
    printf("created\n");
    fflush(stdout);
    Sleep(60000);
    CloseHandle(mapping);
    return 0;
}

int DieAt(const char* stepName, const char* path)
{
    const struct {
        const char* name;
        ClientWriteStep step;
    } steps[] = {{"turn", ClientTurnTaken},
                 {"marked", ClientNumberMarked},
                 {"text", ClientTextWritten},
                 {"number", ClientNumberWritten},
                 {"signalled", ClientSignalled}};
    for (const auto& s : steps) {
        if (strcmp(s.name, stepName) != 0)
            continue;
        ClientChannel client;
        DWORD error = 0;
        if (OpenClientChannel(&client, &error) != ClientOk || WriteRequestUpTo(&client, path, s.step, 5000) != ClientOk) {
            printf("error %lu\n", GetLastError());
            return 1;
        }
        printf("written\n");
        fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 9); // the turn mutex is abandoned, as by a crash
    }
    printf("unknown step\n");
    return 1;
}

// Nothing of the Korvel clients' own: no turn, no number, no time limit. The reply is waited for
// delayMs after the signal, or never.
int Plain(const char* path, DWORD delayMs, bool waits)
{
    PlainChannel plain;
    if (!OpenPlainChannel(&plain)) {
        printf("error %lu\n", GetLastError());
        return 1;
    }
    SendPlainRequest(&plain, path);
    printf("sent\n");
    fflush(stdout);
    if (!waits)
        return 0;
    Sleep(delayMs);
    char reply[RegionSize];
    ReadPlainReply(&plain, INFINITE, reply, sizeof reply);
    printf("%s\n", reply);
    return 0;
}

// Plain exchanges one after another, each reply waited for at most timeoutMs.
int PlainRequests(DWORD timeoutMs, int count, char** paths)
{
    PlainChannel plain;
    if (!OpenPlainChannel(&plain)) {
        printf("not running %lu\n", GetLastError());
        return 1;
    }
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        char reply[RegionSize];
        SendPlainRequest(&plain, paths[i]);
        bool replied = ReadPlainReply(&plain, timeoutMs, reply, sizeof reply);
        printf("%s\n", replied ? reply : "no reply");
        failed |= !replied;
    }
    fflush(stdout);
    ClosePlainChannel(&plain);
    return failed;
}

// Plain exchanges for path one after another, each reply waited for at most 30 s, until
// the file stop exists; prints each reply, or "no reply".
int PlainLoop(const char* path, const char* stop)
{
    PlainChannel plain;
    if (!OpenPlainChannel(&plain)) {
        printf("not running %lu\n", GetLastError());
        return 1;
    }
    int failed = 0;
    while (GetFileAttributesA(stop) == INVALID_FILE_ATTRIBUTES) {
        char reply[RegionSize];
        SendPlainRequest(&plain, path);
        bool replied = ReadPlainReply(&plain, 30000, reply, sizeof reply);
        printf("%s\n", replied ? reply : "no reply");
        fflush(stdout); // seen as it comes, from the first reply on
        failed |= !replied;
    }
    ClosePlainChannel(&plain);
    return failed;
}

// A plain request of count bytes of one value and no NUL, up to the whole page that the region
// is mapped in.
int PlainRaw(DWORD timeoutMs, char byte, size_t count)
{
    PlainChannel plain;
    if (!OpenPlainChannel(&plain)) {
        printf("not running %lu\n", GetLastError());
        return 1;
    }
    char* page = static_cast<char*>(MapViewOfFile(plain.mapping, ClientRegionAccess, 0, 0, 0));
    if (!page) {
        printf("error %lu\n", GetLastError());
        return 1;
    }
    MEMORY_BASIC_INFORMATION mapped = {};
    VirtualQuery(page, &mapped, sizeof mapped);
    memset(page, byte, count < mapped.RegionSize ? count : mapped.RegionSize);
    SetEvent(plain.sendEvent);
    char reply[RegionSize];
    bool replied = ReadPlainReply(&plain, timeoutMs, reply, sizeof reply);
    printf("%s\n", replied ? reply : "no reply");
    UnmapViewOfFile(page);
    ClosePlainChannel(&plain);
    return replied ? 0 : 1;
}

int MakeObjects(const char* kind)
{
    bool manualReply = strcmp(kind, "manual-reply") == 0;
    HANDLE send = CreateEventA(nullptr, FALSE, FALSE, ClientSendEventName);
    HANDLE recv = CreateEventA(nullptr, manualReply, FALSE, ClientRecvEventName);
    HANDLE backing = INVALID_HANDLE_VALUE;
    if (strcmp(kind, "file-region") == 0) {
        char path[MAX_PATH];
        GetTempPathA(sizeof path, path);
        strcat(path, "korvel-file-region.bin");
        backing = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
                              nullptr);
        if (backing == INVALID_HANDLE_VALUE) {
            printf("error %lu\n", GetLastError());
            return 1;
        }
    }
    HANDLE mapping = CreateFileMappingA(backing, nullptr, PAGE_READWRITE, 0, RegionSize, ClientRegionName);
    if (!send || !recv || !mapping) {
        printf("error %lu\n", GetLastError());
        return 1;
    }
    printf("created\n");
    fflush(stdout);
    Sleep(60000);
    return 0;
}

int OpenWriteDac()
{
    for (const char* name : {ClientSendEventName, ClientRecvEventName}) {
        HANDLE event = OpenEventA(WRITE_DAC, FALSE, name);
        printf("%s %s %lu\n", name, event ? "opened" : "refused", event ? 0 : GetLastError());
    }
    HANDLE mapping = OpenFileMappingA(WRITE_DAC, FALSE, ClientRegionName);
    printf("%s %s %lu\n", ClientRegionName, mapping ? "opened" : "refused", mapping ? 0 : GetLastError());
    return 0;
}

int OpenRights()
{
    const char* eventNames[] = {ClientSendEventName, ClientRecvEventName};
    for (const char* name : eventNames) {
        HANDLE event = OpenEventA(ClientEventAccess, FALSE, name);
        printf("%s %s %lu\n", name, event ? "opened" : "refused", event ? 0 : GetLastError());
    }
    HANDLE mapping = OpenFileMappingA(ClientRegionAccess, FALSE, ClientRegionName);
    printf("%s %s %lu\n", ClientRegionName, mapping ? "opened" : "refused", mapping ? 0 : GetLastError());
    HANDLE turn = OpenMutexA(ClientTurnAccess, FALSE, ClientTurnMutexName);
    printf("%s %s %lu\n", ClientTurnMutexName, turn ? "opened" : "refused", turn ? 0 : GetLastError());
    const struct {
        const char* name;
        DWORD access;
    } korvelEvents[] = {{ClientKorvelRequestEventName, ClientKorvelRequestAccess},
                        {ClientKorvelReplyEventName, ClientKorvelReplyAccess}};
    for (const auto& korvel : korvelEvents) {
        HANDLE event = OpenEventA(korvel.access, FALSE, korvel.name);
        printf("%s %s %lu\n", korvel.name, event ? "opened" : "refused", event ? 0 : GetLastError());
    }
    HANDLE korvelMapping = OpenFileMappingA(ClientKorvelRegionAccess, FALSE, ClientKorvelRegionName);
    printf("%s %s %lu\n", ClientKorvelRegionName, korvelMapping ? "opened" : "refused",
           korvelMapping ? 0 : GetLastError());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "hold") == 0)
        return Hold(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    if (argc == 4 && strcmp(argv[1], "pipe") == 0)
        return Pipe(argv[2], argv[3]);
    if (argc >= 4 && strcmp(argv[1], "request") == 0)
        return Request(strtoul(argv[2], nullptr, 10), argc - 3, argv + 3);
    if (argc == 5 && strcmp(argv[1], "raw") == 0) {
        static char bytes[4096]; // the whole mapped page
        memset(bytes, static_cast<int>(strtol(argv[3], nullptr, 16)), sizeof bytes);
        size_t count = strtoul(argv[4], nullptr, 10);
        return Raw(strtoul(argv[2], nullptr, 10), bytes, count < sizeof bytes ? count : sizeof bytes);
    }
    if (argc == 4 && strcmp(argv[1], "raw-hex") == 0) {
        // Bytes given in hexadecimal, so a request can hold control bytes; a NUL is added.
        static char bytes[RegionSize];
        size_t count = 0;
        for (const char* hex = argv[3]; hex[0] && hex[1] && count < sizeof bytes - 1; hex += 2) {
            char pair[3] = {hex[0], hex[1], '\0'};
            bytes[count++] = static_cast<char>(strtol(pair, nullptr, 16));
        }
        return Raw(strtoul(argv[2], nullptr, 10), bytes, count + 1);
    }
    if (argc == 4 && strcmp(argv[1], "raw-text") == 0)
        return Raw(strtoul(argv[2], nullptr, 10), argv[3], strlen(argv[3]) + 1);
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "precreate") == 0)
        return Precreate(strtoul(argv[2], nullptr, 10), argv[3], argc == 5 && strcmp(argv[4], "manual") == 0);
    if (argc == 3 && strcmp(argv[1], "squat-region") == 0)
        return SquatRegion(strtoull(argv[2], nullptr, 10));
    if (argc == 4 && strcmp(argv[1], "die-at") == 0)
        return DieAt(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "plain") == 0)
        return Plain(argv[2], 0, true);
    if (argc == 3 && strcmp(argv[1], "plain-unwaited") == 0)
        return Plain(argv[2], 0, false);
    if (argc == 4 && strcmp(argv[1], "plain-late") == 0)
        return Plain(argv[3], strtoul(argv[2], nullptr, 10), true);
    if (argc >= 4 && strcmp(argv[1], "plain-requests") == 0)
        return PlainRequests(strtoul(argv[2], nullptr, 10), argc - 3, argv + 3);
    if (argc == 4 && strcmp(argv[1], "plain-loop") == 0)
        return PlainLoop(argv[2], argv[3]);
    if (argc == 5 && strcmp(argv[1], "plain-raw") == 0)
        return PlainRaw(strtoul(argv[2], nullptr, 10), static_cast<char>(strtol(argv[3], nullptr, 16)),
                        strtoul(argv[4], nullptr, 10));
    if (argc == 2 && strcmp(argv[1], "open-rights") == 0)
        return OpenRights();
    if ((argc == 2 || argc == 3) && strcmp(argv[1], "make-objects") == 0)
        return MakeObjects(argc == 3 ? argv[2] : "");
    if (argc == 2 && strcmp(argv[1], "open-write-dac") == 0)
        return OpenWriteDac();
    fprintf(stderr, "korvel_helper_process: unknown command\n");
    return 2;
}
