#pragma once

#include <cstdint>

// The fixed diagnostics log. Every line is the message followed by CR LF.
constexpr char LogFilePath[] = "C:\\logfile.log";

// Appends one line. Returns the bytes written, or -1 when the file could not be opened
// (another opener holds it, or no access); the line is then lost.
int32_t WriteLog(const char* msg);
