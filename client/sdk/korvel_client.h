/* The Korvel client library, KorvelClient.dll: asks the Korvel service for the number of space
   characters (bytes 0x20) in a file, read in text mode, for programs in any language.

   Plain C, for C and C++ compilers alike; it needs only <stddef.h>. Every function uses the
   __stdcall convention (KORVEL_CALL; on x64 there is only one convention). Nothing is allocated
   for the caller and no exception crosses the boundary. The functions may be called from several
   threads at once: each call takes its turn through a named mutex of the service's, which the
   calls of every process in the session share, and knows its own reply by its request's number,
   so every call gets its own reply. */
#ifndef KORVEL_CLIENT_H
#define KORVEL_CLIENT_H

#include <stddef.h> /* wchar_t */

#ifdef __cplusplus
extern "C" {
#endif

#define KORVEL_CALL __stdcall
#ifdef KORVEL_CLIENT_BUILD
#define KORVEL_API __declspec(dllexport)
#else
#define KORVEL_API __declspec(dllimport)
#endif

/* Result codes. 0 to 4 are also the exit statuses of the KorvelCount command. */
#define KORVEL_OK 0                /* counted: *spaces holds the count */
#define KORVEL_NOT_COUNTED 1       /* the service could not open or read the file, or refused it */
#define KORVEL_BAD_ARGUMENT 2      /* a null pointer, or a timeout of 0 */
#define KORVEL_NOT_RUNNING 3       /* the service is not running: its objects cannot be opened */
#define KORVEL_TIMED_OUT 4         /* no reply (or no turn) within the timeout */
#define KORVEL_PATH_TOO_LONG 5     /* the full path is too long, and no short form of it fits */
#define KORVEL_EXCHANGE_FAILED 6   /* a wait or a signal of the exchange failed */
#define KORVEL_PATH_NOT_IN_CODE_PAGE 7 /* the path has characters outside the system's ANSI code
                                          page, and it has no short form without them */
#define KORVEL_BUSY 8              /* the service was busy with earlier requests, and did not take
                                      this one within the timeout: it was taken back, unserved */
#define KORVEL_TURN_FOREIGN 9      /* an object of the Korvel clients' exchange was not made by the
                                      service (someone took its name first): nothing was sent */

/* A request carries at most this many bytes of path, in the ANSI code page. */
#define KORVEL_MAX_PATH 79

/* Counts the spaces of the file at path. A relative path is taken from the calling process's
   current folder, since the service would resolve it against its own. The service is sent the
   full path when it is exact in the system's ANSI code page (the one the service reads requests
   in, whatever the calling process's own) and at most KORVEL_MAX_PATH bytes, and otherwise the
   file's short (8.3) form, when the volume has one that is. Waits at most timeoutMs milliseconds
   for the turn (and for the service to finish a request in hand) and as long again for the
   reply. Returns a result code; *spaces is set only on KORVEL_OK. KorvelCountSpacesW takes the
   path in UTF-16, and so can name any file; KorvelCountSpaces takes it in the calling process's
   ANSI code page. */
KORVEL_API int KORVEL_CALL KorvelCountSpacesW(const wchar_t* path, unsigned long timeoutMs, long long* spaces);
KORVEL_API int KORVEL_CALL KorvelCountSpaces(const char* path, unsigned long timeoutMs, long long* spaces);

/* A fixed English text for a result code, never null; it lives as long as the library. */
KORVEL_API const char* KORVEL_CALL KorvelResultText(int result);

/* The library's version, "MAJOR.MINOR.PATCH". */
KORVEL_API const char* KORVEL_CALL KorvelVersion(void);

#ifdef __cplusplus
}
#endif

#endif
