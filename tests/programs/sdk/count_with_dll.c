/* A program in C that counts through KorvelClient.dll, built by sdk_test.sh against the header and
   import library of the release archive only.
     count_with_dll VERSION FILE SPACES OTHER OTHER_SPACES MISSING SILENT_PIPE
       checks the library against the running service and prints a line per check
     count_with_dll stopped FILE
       checks that it says the service is not running
   Exit code: the number of failed checks. */
#include "korvel_client.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void Check(int passed, const char* what)
{
    printf("%s %s\n", passed ? "ok  " : "FAIL", what);
    failures += !passed;
}

static int CountsTo(const char* path, long long expected)
{
    long long spaces = -1;
    int result = KorvelCountSpaces(path, 10000, &spaces);
    if (result != KORVEL_OK || spaces != expected)
        printf("     %s: result %d (%s), spaces %lld\n", path, result, KorvelResultText(result), spaces);
    return result == KORVEL_OK && spaces == expected;
}

struct Counting {
    const char* path;
    long long expected;
    int wrong;
};

static DWORD WINAPI CountOften(void* param)
{
    struct Counting* counting = (struct Counting*)param;
    for (int i = 0; i < 25; ++i)
        counting->wrong += !CountsTo(counting->path, counting->expected);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "stopped") == 0) {
        long long spaces = 0;
        Check(KorvelCountSpaces(argv[2], 1000, &spaces) == KORVEL_NOT_RUNNING, "the service not running");
        return failures;
    }
    if (argc != 8) {
        fprintf(stderr, "usage: count_with_dll VERSION FILE SPACES OTHER OTHER_SPACES MISSING SILENT_PIPE\n");
        return 100;
    }
    const char* file = argv[2];
    long long spaces = _atoi64(argv[3]);
    const char* other = argv[4];
    long long otherSpaces = _atoi64(argv[5]);

    Check(strcmp(KorvelVersion(), argv[1]) == 0, "the version");
    Check(CountsTo(file, spaces), "a file counted");
    /* A name the ANSI code page cannot spell, through the UTF-16 form: sent by its short form. */
    const wchar_t* wideName = L"C:\\korvel-sdk\\\u65e5\u672c\u8a9e.txt";
    HANDLE made = CreateFileW(wideName, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written = 0;
    WriteFile(made, "a b c d", 7, &written, NULL);
    CloseHandle(made);
    long long wideSpaces = -1;
    Check(KorvelCountSpacesW(wideName, 10000, &wideSpaces) == KORVEL_OK && wideSpaces == 3,
          "a name outside the code page, in UTF-16");

    /* A relative path is taken from the current folder. */
    char folder[MAX_PATH];
    strcpy(folder, file);
    *strrchr(folder, '\\') = '\0';
    SetCurrentDirectoryA(folder);
    Check(CountsTo(strrchr(file, '\\') + 1, spaces), "a relative path counted");

    long long untouched = -7;
    Check(KorvelCountSpaces(argv[6], 10000, &untouched) == KORVEL_NOT_COUNTED && untouched == -7,
          "a file that cannot be opened");
    char tooLong[200];
    memset(tooLong, 'x', sizeof tooLong);
    memcpy(tooLong, "C:\\", 3);
    tooLong[KORVEL_MAX_PATH + 1] = '\0';
    Check(KorvelCountSpaces(tooLong, 10000, &untouched) == KORVEL_PATH_TOO_LONG, "a path too long");
    Check(KorvelCountSpaces(NULL, 10000, &untouched) == KORVEL_BAD_ARGUMENT &&
              KorvelCountSpaces(file, 10000, NULL) == KORVEL_BAD_ARGUMENT &&
              KorvelCountSpaces(file, 0, &untouched) == KORVEL_BAD_ARGUMENT,
          "bad arguments");
    Check(strcmp(KorvelResultText(KORVEL_NOT_RUNNING), "the Korvel service is not running") == 0 &&
              strcmp(KorvelResultText(12345), "unknown result code") == 0,
          "result texts");

    /* Two threads of this process counting at once: each gets its own replies. */
    struct Counting first = {file, spaces, 0}, second = {other, otherSpaces, 0};
    HANDLE threads[2] = {CreateThread(NULL, 0, CountOften, &first, 0, NULL),
                         CreateThread(NULL, 0, CountOften, &second, 0, NULL)};
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    Check(first.wrong == 0 && second.wrong == 0, "two threads counting at once, 25 each");

    /* Last: a pipe that never sends keeps the service from replying within a second. */
    Check(KorvelCountSpaces(argv[7], 1000, &untouched) == KORVEL_TIMED_OUT, "no reply in time");
    return failures;
}
