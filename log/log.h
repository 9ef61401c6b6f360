#pragma once

#include <cstddef>
#include <cstdint>

// The fixed diagnostics log. Every line is the message followed by CR LF.
constexpr char LogFilePath[] = "C:\\logfile.log";

// Appends one line. Returns the bytes written, or -1 when the file could not be opened
// (another opener holds it, or no access); the line is then lost.
int32_t WriteLog(const char* msg);

// The file is opened without sharing, so two opens of this process at the same moment would make
// one of them fail. WriteLog holds this lock around its open; any other code of the process that
// opens the log file must hold it too.
void LockLogFile();
void UnlockLogFile();

// Room for a request's text once escaped for a log line: a path without control bytes (at most 79
// characters) always fits whole, and the longest line that carries it still fits the log's 253.
constexpr size_t EscapedTextSize = 160;

// Copies text to out (size bytes, NUL included) with every byte below 0x20 and the byte 0x7F
// written as a visible escape ("\r", "\n", "\t", "\x1b"), so that text from a client can never
// start a line of its own nor reach a terminal as a control sequence. Bytes from 0x20 up, but
// 0x7F, stay as they are. Text that does not fit is cut before the first escape that does not.
void EscapeForLog(const char* text, char* out, size_t size);
