// Fuzzed request texts: random bytes, printable and non-ASCII text, embedded NULs, special names
// and over-long paths.
#include "scenario_support.h"

#include <cstdio>
#include <cstring>

void FuzzRequests(Suite* suite, Figures* f)
{
    f->name = "fuzz request texts";
    ClientChannel client;
    if (!Open(&client, f))
        return;
    long handles = 0, memory = 0;

    // Names whose answer the file system decides: devices, streams, trailing dots and spaces.
    const char* special[] = {"CON", "NUL", "COM1", "LPT1", "AUX", "PRN", "CONIN$", "nul:",
                             "\\\\.\\pipe\\korvel-nobody", "\\\\.\\NUL", "C:\\korvel-rel",
                             "C:\\", ".", "..", "C:\\korvel-rel\\f1.txt:stream",
                             "C:\\korvel-rel\\f1.txt::$DATA", "\\\\?\\C:\\korvel-rel\\f2.txt",
                             "C:\\korvel-rel\\f3.txt.", "C:\\korvel-rel\\f3.txt ", "C:\\korvel-rel\\*",
                             "C:\\korvel-rel\\f?.txt", "\\\\?\\", "\\\\.\\", "C:\\pagefile.sys",
                             // paths that leave the machine, to a file that is there, and raw disks
                             "\\\\korvel-host\\share\\f1.txt", "//korvel-host/share/f1.txt",
                             "\\\\?\\UNC\\korvel-host\\share\\f1.txt", "\\\\.\\unc\\korvel-host\\share\\f1.txt",
                             "\\??\\UNC\\korvel-host\\share\\f1.txt", "\\\\.\\C:\\..\\UNC\\korvel-host\\share\\f1.txt",
                             "N:\\f1.txt", "n:f1.txt", "\\\\?\\N:\\f1.txt",
                             "\\\\?\\GLOBALROOT\\Device\\Mup\\korvel-host\\share\\f1.txt",
                             "\\\\korvel-host\\pipe\\korvel-nobody", "\\\\.\\PhysicalDrive0", "\\\\.\\C:", "\\\\?\\C:\\",
                             "\\\\.\\pipe\\..\\C:", "\\\\?\\Volume{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                             // control bytes that would forge log lines
                             "C:\\korvel-rel\\f1.txt\r\nService stopped!\r\nAll Kernel objects closed!",
                             "\x1b]0;title\x07\x1b[2J\x7f"};
    const long specialExpected[] = {-2, -2, -2, -2, -2, -2, -2, -2, -1, -2, -1, -1, -1, -1, -1, -2,
                                    6,  -2, -2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    static_assert(sizeof special / sizeof *special == sizeof specialExpected / sizeof *specialExpected);

    const long exchanges = suite->longRun ? 30000 : 2000;
    static char bytes[4096];
    char reply[RegionSize];
    const long warmUp = 600; // every kind of request many times before the baseline
    for (long i = 0; i < exchanges; ++i) {
        if (i == warmUp)
            Usage(suite, &handles, &memory);
        size_t size = 0;
        long expected = -1;
        switch (i % 6) {
        case 0: { // random bytes, any length up to the whole page, maybe no NUL at all
            size = Random() % sizeof bytes;
            for (size_t k = 0; k < size; ++k)
                bytes[k] = static_cast<char>(Random());
            expected = memchr(bytes, '\0', size < 80 ? size : 80) ? -2 : -1;
            break;
        }
        case 1: { // printable text of 0 to 99 characters and a NUL
            size_t length = Random() % 100;
            for (size_t k = 0; k < length; ++k)
                bytes[k] = static_cast<char>(' ' + Random() % 95);
            bytes[length] = '\0';
            size = length + 1;
            expected = length == 0 ? -1 : -2;
            break;
        }
        case 2: { // non-ASCII bytes and a NUL
            size_t length = 1 + Random() % 79;
            for (size_t k = 0; k < length; ++k)
                bytes[k] = static_cast<char>(0x80 | Random());
            bytes[length] = '\0';
            size = length + 1;
            expected = -2;
            break;
        }
        case 3: { // a real file with an embedded NUL and junk after it: only the path counts
            int n = static_cast<int>(Random() % FixtureCount);
            FixturePath(n, bytes, sizeof bytes);
            size = strlen(bytes) + 1 + Random() % 20;
            for (size_t k = strlen(bytes) + 1; k < size; ++k)
                bytes[k] = static_cast<char>('a' + Random() % 26);
            expected = FixtureSpaces(n);
            break;
        }
        case 4: { // a special name
            size_t k = Random() % (sizeof special / sizeof *special);
            strcpy(bytes, special[k]);
            size = strlen(bytes) + 1;
            expected = specialExpected[k];
            break;
        }
        case 5: { // a fixture path made longer than 79 characters by padding its folder
            strcpy(bytes, "C:\\korvel-rel\\");
            size_t length = 80 + Random() % 19;
            memset(bytes + 14, '\\', length - 14 - 6);
            strcpy(bytes + length - 6, "f1.txt");
            size = length + 1;
            expected = -1; // never opened under a cut-down name
            break;
        }
        }
        Check(f, ExchangeRawRequest(&client, bytes, size, reply, sizeof reply, ReplyTimeoutMs), reply, expected);
        if (f->lost >= 3) { // the service no longer serves: the rest would only time out
            snprintf(f->note, sizeof f->note, "stopped after %ld lost replies; last request %.40s", f->lost, bytes);
            break;
        }
    }
    CloseClientChannel(&client);
    EndUsage(suite, f, handles, memory);
}
