'use strict';
// The benchmark's Node.js lines, run by tools/bench.sh with Node for Windows under Wine:
//   node node_round_trips.js PACKAGE_DIR FILE ROUNDS
// Small-file requests through the korvel-client package (koffi's async call, a worker thread and
// the event loop's turn), beside the same call made synchronously through koffi (the FFI alone),
// and a call that does nothing but cross koffi (KorvelVersion), each after the same idle pause as
// the other round trips. Prints table lines in microseconds.
const path = require('node:path');

const [packageDir, file, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText);
const { countSpaces } = require(packageDir);
const koffi = require(path.join(packageDir, 'node_modules', 'koffi'));
const lib = koffi.load('KorvelClient.dll');
const countSpacesW = lib.func('int __stdcall KorvelCountSpacesW(const char16_t *path, uint32_t timeoutMs, _Out_ int64_t *spaces)');
const version = lib.func('const char * __stdcall KorvelVersion()');

const pause = () => new Promise((resolve) => setTimeout(resolve, 3));
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
const p99 = (values) => values.sort((a, b) => a - b)[Math.floor(values.length * 0.99)];
const line = (what, micros) => console.log(`${what.padEnd(44)} ${median(micros).toFixed(1).padStart(9)} ${p99(micros).toFixed(1).padStart(9)}`);

async function main() {
  const asyncMicros = [];
  const syncMicros = [];
  const ffiMicros = [];
  // In turns, so that a drift of the machine's speed falls on both alike.
  for (let i = 0; i < rounds; ++i) {
    await pause();
    let start = process.hrtime.bigint();
    await countSpaces(file);
    asyncMicros.push(Number(process.hrtime.bigint() - start) / 1000);
    await pause();
    const spaces = [0];
    start = process.hrtime.bigint();
    if (countSpacesW(file, 10000, spaces) !== 0) throw new Error('the synchronous call failed');
    syncMicros.push(Number(process.hrtime.bigint() - start) / 1000);
    await pause();
    start = process.hrtime.bigint();
    version();
    ffiMicros.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  line('through the Node package (koffi async)', asyncMicros);
  line('through koffi, called synchronously', syncMicros);
  line('koffi alone: KorvelVersion, synchronously', ffiMicros);
  const cost = median(asyncMicros) - median(syncMicros);
  console.log(`information: the worker thread and the event loop's turn cost ${cost.toFixed(1)} us a request`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
