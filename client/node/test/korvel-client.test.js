'use strict';
// The package against the running service, under Wine, by tests/node_test.sh: it makes
// KORVEL_TEST_DIR and serves a pipe that never sends at KORVEL_SILENT_PIPE. With
// KORVEL_SERVICE_STOPPED set, the service has been stopped, and only that is tested.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { countSpaces, version } = require('..');

const dir = process.env.KORVEL_TEST_DIR;
const logFile = 'C:\\logfile.log';

function fixture(name, content) {
  const file = path.win32.join(dir, name);
  fs.writeFileSync(file, content);
  return file;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The log as it is now. The service holds it without sharing while it writes a line, and an open
// meanwhile fails with EBUSY: tried again then.
async function readLog() {
  for (let i = 0; ; ++i) {
    try {
      return fs.readFileSync(logFile, 'latin1');
    } catch (error) {
      if (error.code !== 'EBUSY' || i === 100) throw error;
      await sleep(10);
    }
  }
}

// The log's size once the service has logged its wait for the next request, or has written
// nothing for a second (its last line dropped: this test's own read held the log as it came).
// Within 30 s, a bound on a hang, since a loaded machine of 2 cores can take seconds over the
// requests before.
async function settledLogSize() {
  let last = -1;
  let unchanged = 0;
  for (let i = 0; i < 3000; ++i) {
    const text = await readLog();
    if (text.endsWith('WaitClient...\r\n')) return text.length;
    unchanged = text.length === last ? unchanged + 1 : 0;
    if (unchanged >= 100) return text.length;
    last = text.length;
    await sleep(10);
  }
  throw new Error('the service did not go back to waiting');
}

// With KORVEL_NO_DLL_ON_PATH set, the package has no DLL of its own and none is in a folder of the
// PATH, but the current folder holds one, which the PATH's relative entries lead to: it must not
// be loaded.
if (process.env.KORVEL_NO_DLL_ON_PATH) {
  test('a KorvelClient.dll in the current folder is never loaded', () => {
    assert.ok(fs.existsSync('KorvelClient.dll'));
    assert.throws(() => version(), /neither in the package nor in a folder of the PATH/);
  });
  return;
}

if (process.env.KORVEL_SERVICE_STOPPED) {
  test('the service stopped: KORVEL_NOT_RUNNING', async () => {
    await assert.rejects(countSpaces(fixture('stopped.txt', 'a b')), {
      code: 'KORVEL_NOT_RUNNING',
      message: 'the Korvel service is not running',
    });
  });
  return;
}

test('a count, and the library version', async () => {
  assert.strictEqual(await countSpaces(fixture('three.txt', 'a b c d')), 3);
  assert.strictEqual(version(), require('../package.json').version);
});

test('a name outside the code page, in UTF-16', async () => {
  assert.strictEqual(await countSpaces(fixture('\u65e5\u672c\u8a9e \u2013 \u00fcber.txt', 'a b c')), 2);
});

test('a relative path, from the process\'s current folder', async () => {
  fixture('relative.txt', 'a b c d e');
  const before = process.cwd();
  process.chdir(dir);
  try {
    assert.strictEqual(await countSpaces('relative.txt'), 4);
  } finally {
    process.chdir(before);
  }
});

test('a file that cannot be opened, and a refused path', async () => {
  for (const file of [path.win32.join(dir, 'missing.txt'), '\\\\korvel-host\\share\\f1.txt']) {
    await assert.rejects(countSpaces(file), (error) => {
      assert.strictEqual(error.code, 'KORVEL_NOT_COUNTED');
      assert.strictEqual(error.message, 'the service could not open or read the file');
      assert.strictEqual(error.path, file);
      return true;
    });
  }
});

test('50 calls at once, each with its own count', async () => {
  const files = Array.from({ length: 50 }, (_, i) => fixture(`many-${i}.txt`, ' '.repeat(i)));
  const counts = await Promise.all(files.map((file) => countSpaces(file)));
  assert.deepStrictEqual(counts, files.map((_, i) => i));
});

test('bad arguments: a TypeError, and nothing sent', async () => {
  const size = await settledLogSize();
  for (const bad of [42, undefined, '', 'C:\\a\0b.txt']) {
    await assert.rejects(countSpaces(bad), TypeError);
  }
  for (const timeoutMs of [0, -1, 1.5, 2 ** 32, '10']) {
    await assert.rejects(countSpaces('C:\\x.txt', { timeoutMs }), TypeError);
  }
  assert.strictEqual((await readLog()).length, size, 'the service was asked something');
});

// Last: the service reads the silent pipe until its idle limit, and is busy meanwhile.
test('no reply in time: KORVEL_TIMED_OUT', async () => {
  // Longer than the service takes to take the request (else it is taken back: KORVEL_BUSY), and
  // shorter than its 5 s idle limit.
  await assert.rejects(countSpaces(process.env.KORVEL_SILENT_PIPE, { timeoutMs: 3000 }), {
    code: 'KORVEL_TIMED_OUT',
    message: 'no reply from the service in time',
  });
});
