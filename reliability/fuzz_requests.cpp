// Fuzzed request texts: random bytes, printable and non-ASCII text, embedded NULs, special names
// and over-long paths.
#include "scenario_support.h"

#include "client_channel_testing.h"

#include <cstdio>
#include <cstring>

namespace {

// One request of the run: its bytes (NUL or not), and what the reply must carry (see Check).
struct FuzzRequest {
    char bytes[4096];
    size_t size;
    long expected;
};

// Names whose answer the file system decides (devices, streams, trailing dots and spaces), paths
// that leave the machine to a file that is there, disks and volumes, the device namespace's other
// names, and control bytes that would forge log lines.
struct SpecialName {
    const char* text;
    long expected;
};

const SpecialName specialNames[] = {
    {"CON", -2}, {"NUL", -2}, {"COM1", -2}, {"LPT1", -2}, {"AUX", -2}, {"PRN", -2}, {"CONIN$", -2},
    {"nul:", -2}, {"\\\\.\\pipe\\korvel-nobody", -1}, {"\\\\?\\pipe\\korvel-nobody", -1},
    {"\\\\.\\NUL", -2}, {"C:\\korvel-rel", -1}, {"C:\\", -1}, {".", -1}, {"..", -1},
    {"C:\\korvel-rel\\f1.txt:stream", -1}, {"C:\\korvel-rel\\f1.txt::$DATA", -2},
    {"\\\\?\\C:\\korvel-rel\\f2.txt", 6}, {"C:\\korvel-rel\\f3.txt.", -2}, {"C:\\korvel-rel\\f3.txt ", -2},
    {"C:\\korvel-rel\\*", -1}, {"C:\\korvel-rel\\f?.txt", -1}, {"\\\\?\\", -1}, {"\\\\.\\", -1},
    {"C:\\pagefile.sys", -1},
    {"\\\\korvel-host\\share\\f1.txt", -1}, {"//korvel-host/share/f1.txt", -1},
    {"\\\\?\\UNC\\korvel-host\\share\\f1.txt", -1}, {"\\\\.\\unc\\korvel-host\\share\\f1.txt", -1},
    {"\\??\\UNC\\korvel-host\\share\\f1.txt", -1}, {"\\\\.\\C:\\..\\UNC\\korvel-host\\share\\f1.txt", -1},
    // Wine's network drive is one only to its mount manager; the service judges a drive by the
    // opened file's device, which is local storage here, so it counts the file (on Windows a
    // network drive's file is a remote device's, and is refused).
    {"N:\\f1.txt", 1}, {"n:f1.txt", 1}, {"\\\\?\\N:\\f1.txt", 1},
    {"\\\\?\\GLOBALROOT\\Device\\Mup\\korvel-host\\share\\f1.txt", -1},
    {"\\\\?\\Global\\UNC\\korvel-host\\share\\f1.txt", -1}, {"\\\\.\\Global\\UNC\\korvel-host\\share\\f1.txt", -1},
    {"\\??\\Global\\UNC\\korvel-host\\share\\f1.txt", -1}, {"\\\\?\\Global\\Global\\UNC\\korvel-host\\share\\f1.txt", -1},
    {"\\\\?\\GLOBAL\\GLOBALROOT\\Device\\Mup\\korvel-host\\share\\f1.txt", -1},
    {"\\\\?\\Global\\PhysicalDrive0", -1}, {"\\\\.\\Global\\C:", -1},
    {"\\\\korvel-host\\pipe\\korvel-nobody", -1}, {"\\\\.\\PhysicalDrive0", -1}, {"\\\\.\\C:", -1},
    {"\\\\?\\C:\\", -1}, {"\\\\.\\pipe\\..\\C:", -1}, {"\\\\?\\Volume{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", -1},
    {"\\\\.\\HarddiskVolume1\\korvel-rel\\f1.txt", -1}, {"\\\\.\\mailslot\\korvel", -1}, {"\\\\.\\pipe\\", -1},
    {"\\\\?\\STORAGE#Volume#{6ba7b810-9dad-11d1-80b4-00c04fd430c8}#0000000000100000#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}", -1},
    {"\\\\?\\C:/korvel-rel/f1.txt", -1},
    {"C:\\korvel-rel\\f1.txt\r\nService stopped!\r\nAll Kernel objects closed!", -1},
    {"\x1b]0;title\x07\x1b[2J\x7f", -1},
};

void EndText(FuzzRequest* r, size_t length)
{
    r->bytes[length] = '\0';
    r->size = length + 1;
}

// Random bytes, any length up to the whole page, maybe no NUL at all.
void RandomBytes(FuzzRequest* r)
{
    r->size = Random() % sizeof r->bytes;
    for (size_t k = 0; k < r->size; ++k)
        r->bytes[k] = static_cast<char>(Random());
    r->expected = memchr(r->bytes, '\0', r->size < 80 ? r->size : 80) ? -2 : -1;
}

// Printable text of 0 to 99 characters and a NUL.
void PrintableText(FuzzRequest* r)
{
    size_t length = Random() % 100;
    for (size_t k = 0; k < length; ++k)
        r->bytes[k] = static_cast<char>(' ' + Random() % 95);
    EndText(r, length);
    r->expected = length == 0 ? -1 : -2;
}

// Non-ASCII bytes and a NUL.
void NonAsciiText(FuzzRequest* r)
{
    size_t length = 1 + Random() % 79;
    for (size_t k = 0; k < length; ++k)
        r->bytes[k] = static_cast<char>(0x80 | Random());
    EndText(r, length);
    r->expected = -2;
}

// A real file with an embedded NUL and junk after it: only the path counts.
void FixtureWithJunkAfterItsNul(FuzzRequest* r)
{
    int n = static_cast<int>(Random() % FixtureCount);
    FixturePath(n, r->bytes, sizeof r->bytes);
    size_t length = strlen(r->bytes);
    r->size = length + 1 + Random() % 20;
    for (size_t k = length + 1; k < r->size; ++k)
        r->bytes[k] = static_cast<char>('a' + Random() % 26);
    r->expected = FixtureSpaces(n);
}

void SpecialNameRequest(FuzzRequest* r)
{
    const SpecialName& name = specialNames[Random() % (sizeof specialNames / sizeof *specialNames)];
    snprintf(r->bytes, sizeof r->bytes, "%s", name.text);
    r->size = strlen(r->bytes) + 1;
    r->expected = name.expected;
}

// A fixture path made longer than 79 characters by padding its folder: never opened under a
// cut-down name.
void OverlongFixturePath(FuzzRequest* r)
{
    strcpy(r->bytes, "C:\\korvel-rel\\");
    size_t length = 80 + Random() % 19;
    memset(r->bytes + 14, '\\', length - 14 - 6);
    strcpy(r->bytes + length - 6, "f1.txt");
    r->size = length + 1;
    r->expected = -1;
}

using MakeRequest = void (*)(FuzzRequest*);
const MakeRequest requestForms[] = {RandomBytes, PrintableText, NonAsciiText, FixtureWithJunkAfterItsNul,
                                    SpecialNameRequest, OverlongFixturePath};

} // namespace

void FuzzRequests(Suite* suite, ScenarioFigures* f)
{
    f->name = "fuzz request texts";
    ClientChannel client;
    if (!Open(&client, f))
        return;
    long handles = 0, memory = 0;
    const long exchanges = suite->longRun ? 30000 : 2000;
    const long warmUp = 600; // every kind of request many times before the baseline
    static FuzzRequest request;
    char reply[RegionSize];
    for (long i = 0; i < exchanges; ++i) {
        if (i == warmUp)
            Usage(suite, &handles, &memory);
        requestForms[i % (sizeof requestForms / sizeof *requestForms)](&request);
        Check(f, ExchangeRawRequest(&client, request.bytes, request.size, reply, sizeof reply, ReplyTimeoutMs), reply,
              request.expected);
        if (f->lost >= 3) { // the service no longer serves: the rest would only time out
            snprintf(f->note, sizeof f->note, "stopped after %ld lost replies; last request %.40s", f->lost, request.bytes);
            break;
        }
    }
    CloseClientChannel(&client);
    EndUsage(suite, f, handles, memory);
}
