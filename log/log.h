#pragma once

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
