'use strict';
// korvel-client: the space count of files through the Korvel service, by KorvelClient.dll.
// Each count runs on one of koffi's worker threads, so the event loop never waits for the
// service; calls of every process in the session take turns at the service through the DLL.

const fs = require('fs');
const path = require('path');

// The DLL's result codes (korvel_client.h), by name.
const resultNames = Object.freeze({
  0: 'KORVEL_OK',
  1: 'KORVEL_NOT_COUNTED',
  2: 'KORVEL_BAD_ARGUMENT',
  3: 'KORVEL_NOT_RUNNING',
  4: 'KORVEL_TIMED_OUT',
  5: 'KORVEL_PATH_TOO_LONG',
  6: 'KORVEL_EXCHANGE_FAILED',
  7: 'KORVEL_PATH_NOT_IN_CODE_PAGE',
  8: 'KORVEL_BUSY',
  9: 'KORVEL_TURN_FOREIGN',
});

const defaultTimeoutMs = 10000;
const maxTimeoutMs = 0xffffffff;

let api = null;

// The DLL for this process's architecture, always by an absolute path: the one shipped in the
// package first, then the one that the MSI package put in a folder of the PATH, found by a search
// of the PATH's absolute folders made here. A bare name would leave the choice to the loader's
// search order, the current folder and the application's among them, where anyone may put a DLL.
function libraryPath() {
  const folder = { x64: 'x64', ia32: 'x86' }[process.arch];
  if (process.platform !== 'win32' || !folder) {
    throw new Error(`korvel-client runs on Windows x64 and x86, not ${process.platform} ${process.arch}`);
  }
  const shipped = path.join(__dirname, 'dll', folder, 'KorvelClient.dll');
  if (fs.existsSync(shipped)) return shipped;
  const searchPath = process.env.PATH || process.env.Path || '';
  for (const entry of searchPath.split(';')) {
    const dir = entry.trim().replace(/^"(.*)"$/, '$1');
    if (!path.win32.isAbsolute(dir) || /^[\\/][^\\/]/.test(dir)) continue; // "C:\x" or "\\host\x", not "x" or "\x"
    const candidate = path.win32.join(dir, 'KorvelClient.dll');
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error('korvel-client: KorvelClient.dll is neither in the package nor in a folder of the PATH (install Korvel)');
}

function load() {
  if (api) return api;
  const koffi = require('koffi');
  const lib = koffi.load(libraryPath());
  api = {
    countSpacesW: lib.func('int __stdcall KorvelCountSpacesW(const char16_t *path, uint32_t timeoutMs, _Out_ int64_t *spaces)'),
    resultText: lib.func('const char * __stdcall KorvelResultText(int result)'),
    version: lib.func('const char * __stdcall KorvelVersion()'),
  };
  return api;
}

function checkArguments(filePath, timeoutMs) {
  if (typeof filePath !== 'string') throw new TypeError('korvel-client: the path must be a string');
  if (filePath.length === 0) throw new TypeError('korvel-client: the path is empty');
  if (filePath.includes('\0')) throw new TypeError('korvel-client: the path holds a NUL character');
  if (!Number.isInteger(timeoutMs) || timeoutMs < 1 || timeoutMs > maxTimeoutMs) {
    throw new TypeError(`korvel-client: timeoutMs must be a whole number of milliseconds from 1 to ${maxTimeoutMs}`);
  }
}

// The count of spaces (bytes 0x20) in the file, read in text mode, as a Number: a count passes
// Number.MAX_SAFE_INTEGER (2^53 - 1) only for a file of 8 PiB of spaces, and a Number is what
// callers add, compare and print without care.
function countSpaces(filePath, { timeoutMs = defaultTimeoutMs } = {}) {
  try {
    checkArguments(filePath, timeoutMs);
  } catch (error) {
    return Promise.reject(error);
  }
  const { countSpacesW, resultText } = load();
  return new Promise((resolve, reject) => {
    const spaces = [0];
    countSpacesW.async(filePath, timeoutMs, spaces, (error, result) => {
      if (error) return reject(error);
      if (result === 0) return resolve(Number(spaces[0]));
      const failure = new Error(resultText(result));
      failure.code = resultNames[result] || `KORVEL_RESULT_${result}`;
      failure.result = result;
      failure.path = filePath;
      reject(failure);
    });
  });
}

// The client library's version, "MAJOR.MINOR.PATCH".
function version() {
  return load().version();
}

module.exports = { countSpaces, version, resultNames };
