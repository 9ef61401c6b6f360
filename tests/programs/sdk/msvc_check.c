/* Built with an MSVC-compatible toolchain (clang for a *-windows-msvc target, linked by lld-link)
   against KorvelClient.lib, to show that the import library serves MSVC's linker. It has no C
   runtime, so it declares the one system call it needs, and it takes no arguments: it counts
   C:\korvel-sdk\three.txt, which sdk_test.sh makes, and exits with the count, or with 100 and
   the result code. */
#include "korvel_client.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

void __stdcall Start(void)
{
    long long spaces = 0;
    int result = KorvelCountSpaces("C:\\korvel-sdk\\three.txt", 10000, &spaces);
    ExitProcess(result == KORVEL_OK ? (unsigned)spaces : 100u + (unsigned)result);
}
