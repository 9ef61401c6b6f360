// The log: held by another process while the service serves, and well-formed at the end.
#include "log.h"
#include "scenario_support.h"

#include <cstdio>
#include <cstring>

void LogHeldByAnotherProcess(Suite* suite, ScenarioFigures* f)
{
    f->name = "log held by another process";
    ClientChannel client;
    if (!Open(&client, f))
        return;
    char reply[RegionSize];
    // Held without sharing, as another program might: the service's lines drop, its replies don't.
    HANDLE log = CreateFileA(LogFilePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (log == INVALID_HANDLE_VALUE) {
        ++f->failures;
        snprintf(f->note, sizeof f->note, "the log could not be held (%lu)", GetLastError());
    }
    for (int i = 0; i < 50; ++i) {
        AskFixture(&client, i % FixtureCount, f);
    }
    Check(f, ExchangeRequest(&client, DuringHold, reply, sizeof reply, ReplyTimeoutMs), reply, 2);
    CloseHandle(log);
    // Logging resumes: checked at the end, when the log must hold this request's lines.
    Check(f, ExchangeRequest(&client, AfterHold, reply, sizeof reply, ReplyTimeoutMs), reply, 2);
    CloseClientChannel(&client);
    if (!ServiceUp(suite))
        ++f->crashes;
    snprintf(f->note, sizeof f->note, "50 requests while held");
}

void LogWellFormed(Suite* suite, ScenarioFigures* f)
{
    f->name = "log well-formed";
    // The service is idle now, so reading the log drops none of its lines.
    HANDLE log = CreateFileA(LogFilePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    static char text[64 << 20];
    DWORD size = 0;
    ReadFile(log, text, sizeof text - 1, &size, nullptr);
    CloseHandle(log);
    text[size] = '\0';
    long lines = 0;
    for (DWORD i = 0; i + 1 < size; ++i)
        lines += text[i] == '\r' && text[i + 1] == '\n';
    if (size < 2 || text[size - 2] != '\r' || text[size - 1] != '\n')
        ++f->failures; // a line cut short
    // Request texts are logged with their control bytes escaped, so the only ones in the file are
    // the line ends: CR LF, after an LF for the messages that end in one.
    long strays = 0;
    for (DWORD i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7F)
            continue;
        bool lineEnd = (c == '\r' && i + 1 < size && text[i + 1] == '\n') || (c == '\n' && i > 0 && text[i - 1] == '\r') ||
                       (c == '\n' && i + 2 < size && text[i + 1] == '\r' && text[i + 2] == '\n');
        strays += !lineEnd;
    }
    f->failures += strays;
    // Lines of the request made while another process held the log are lost; those of the
    // request after it was released are there.
    if (strstr(text, DuringHold) || !strstr(text, "(Server): file:C:\\korvel-rel\\after-hold.txt, spaces = 2\n\r\n"))
        ++f->failures;
    f->requests = lines;
    if (!ServiceUp(suite))
        ++f->crashes;
    snprintf(f->note, sizeof f->note, "%lu bytes, %ld lines, ends in CR LF, %ld stray control bytes", size, lines, strays);
}
