#pragma once

// The service's log, C:\logfile.log: one line per message.

#include <cstddef>
#include <cstdint>

// The fixed diagnostics log. Every line is the message followed by CR LF.
constexpr char LogFilePath[] = "C:\\logfile.log";

// The longest message a line holds: with CR LF and a NUL it fills the writer's 256-byte buffer.
constexpr size_t MaxLogMessageLength = 253;

// Appends one line, the message cut to MaxLogMessageLength. Returns the bytes written, or -1 when
// the file could not be opened (another opener holds it, or no access) or the log has been
// closed; the line is then lost. A line the disk had no room for is dropped and counts 0.
int32_t WriteLog(const char* msg);

// Appends msg as the last line of this process: every later WriteLog drops its line. The stop
// sequence ends with it, so that a request still stuck in a read when the service stops cannot
// log after it.
int32_t WriteLastLog(const char* msg);

// Room for a request's text once escaped for a log line: a path without control bytes (at most 79
// characters) always fits whole, and the longest line that carries it still fits a log line.
constexpr size_t EscapedTextSize = 160;

// Copies text to out (size bytes, NUL included) with every byte below 0x20 and the byte 0x7F
// written as a visible escape ("\r", "\n", "\t", "\x1b"), so that text from a client can never
// start a line of its own nor reach a terminal as a control sequence. Bytes from 0x20 up, but
// 0x7F, stay as they are. Text that does not fit is cut before the first escape that does not.
void EscapeForLog(const char* text, char* out, size_t size);
