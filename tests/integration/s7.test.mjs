// S7 through HTTP against the snap7 server: every layout read from bytes
// put into the data blocks, every value coercion written and checked byte
// for byte in the server's memory, the bit read-modify-write, the address
// grammar and the refused values (nothing written), identifiers and the
// request's port, /disconnect, the reconnect after the server went away and
// came back, and the link the client closed after an idle spell.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startDaemon } from './lib/daemon.mjs';
import { startSnap7Server, freePort, sleep } from './peers/s7_peers.mjs';

let d;
let plc;
let ID;

before(async () => {
  plc = await startSnap7Server({ dbs: { 1: 256, 2: 2048 } });
  ID = `s7:127.0.0.1:${plc.port}:0:1`;
  d = await startDaemon();
  const res = await d.post('/connect', { protocol: 's7', ip: '127.0.0.1', port: plc.port, rack: 0, slot: 1 });
  assert.deepEqual(res.json, { connection_id: ID, status: 'connected' });
});
after(async () => {
  await d?.stop();
  await plc?.close();
});

const read = (address, id = ID) => d.post('/read', { connection_id: id, address });
// `value` is sent as JSON; raw(text) sends the text as written (for -0).
const raw = (text) => ({ raw: text });
function write(address, value, id = ID) {
  const body = `{"connection_id":${JSON.stringify(id)},"address":${JSON.stringify(address)}` +
    (value === undefined ? '}' : `,"value":${value?.raw ?? JSON.stringify(value)}}`);
  return d.post('/write', body);
}
const shown = (v) => (v?.raw ? v.raw : JSON.stringify(v));
const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const count = (re) => d.logs().filter((l) => re.test(l)).length;
const lostRe = (ip = '127.0.0.1') => new RegExp(`\\[S7 Driver\\] Connection lost to ${esc(ip)}\\. Attempting to reconnect\\.\\.\\.$`);
const backRe = (ip = '127.0.0.1') => new RegExp(`\\[S7 Driver\\] Reconnected successfully to ${esc(ip)}$`);
const hex = (bytes) => Buffer.from(bytes).toString('hex');

// Log lines travel on another pipe than the HTTP answer: wait for them.
async function expectLines(re, n) {
  for (let i = 0; i < 100 && count(re) < n; i++) await sleep(20);
  assert.equal(count(re), n, `lines matching ${re}`);
}

async function waitFor(cond, what, ms = 3000) {
  const deadline = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

function expectText(res, expected, what) {
  assert.equal(res.status, 500, `${what}: ${res.text}`);
  if (expected instanceof RegExp) assert.match(res.json.error, expected, what);
  else assert.equal(res.json.error, expected, what);
}

test('connect answers the identifier once per target and logs the connecting line', async () => {
  const line = new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Connecting to Siemens S7 PLC at 127\\.0\\.0\\.1:${plc.port} \\(Rack: 0, Slot: 1\\)$`);
  await expectLines(line, 1);
  const again = await d.post('/connect', { protocol: 's7', ip: '127.0.0.1', port: plc.port, rack: 0, slot: 1, timeout_ms: 500 });
  assert.deepEqual(again.json, { connection_id: ID, status: 'connected' });
  assert.equal(count(line), 1, 'the pooled driver is reused');
  assert.equal(plc.clients(), 1);
  assert.equal(count(lostRe()) + count(backRe()), 0, 'the first connection logs no reconnect lines');
});

test('every layout reads the bytes the data block holds', async () => {
  plc.set(1, 0, [0x40, 0x48, 0xf5, 0xc3, 0xbf, 0xc0, 0x00, 0x00, 0xff, 0xfe, 0x7f, 0xff, 0x80, 0x00, 0xfe, 0x80]);
  plc.set(1, 16, [0, 0, 0, 0, 0x01, 0x7f, 0x7f, 0xff, 0xff]);
  plc.set(1, 44, [0, 0, 0, 0x01]);
  plc.set(2, 1000, [0x12, 0x34]);
  plc.set(2, 2044, [0x47, 0x7f, 0xff, 0x55]);
  const cases = [
    ['DB1.DBD0', 3.140000104904175, 'float'], ['db1.dbd0', 3.140000104904175, 'float'],
    ['DB1.DBD4', -1.5, 'float'], ['DB1.DBD4.9', -1.5, 'float'], ['DB1.DBD16', 0, 'float'],
    ['DB1.DBD21', 3.4028234663852886e38, 'float'], ['DB1.DBD44', 1.401298464324817e-45, 'float'],
    ['DB2.DBD2044', 65535.33203125, 'float'],
    ['DB1.DBW8', -2, 'int'], ['DB1.DBW10', 32767, 'int'], ['DB1.DBW12', -32768, 'int'], ['Db1.dBw8', -2, 'int'],
    ['DB2.DBW1000', 0x1234, 'int'], ['DB1.DBW0', 0x4048, 'int'],
    ['DB1.DBB14', 254, 'int'], ['DB1.DBB8', 255, 'int'], ['DB1.DBB16', 0, 'int'], ['DB2.DBB2047', 0x55, 'int'],
    ['DB+1.DBB+14', 254, 'int'], ['DB1.DBB14.3.2', 254, 'int'],
    ['DB1.DBX15.7', true, 'boolean'], ['DB1.DBX15.0', false, 'boolean'], ['db1.dbx15.7', true, 'boolean'],
    ['DB1.DBX15.7.1', true, 'boolean'], ['DB1.DBX20.0', true, 'boolean'], ['DB1.DBX20.1', false, 'boolean'],
  ];
  for (const [address, value, datatype] of cases) {
    const res = await read(address);
    assert.equal(res.status, 200, `${address}: ${res.text}`);
    assert.deepEqual(res.json, { value, datatype }, address);
  }
  // Each bit of 0xA5 on its own.
  plc.set(1, 30, [0xa5]);
  for (let b = 0; b < 8; b++) {
    const res = await read(`DB1.DBX30.${b}`);
    assert.deepEqual(res.json, { value: ((0xa5 >> b) & 1) === 1, datatype: 'boolean' }, `bit ${b}`);
  }
  // Whole floats are written without a fraction.
  plc.set(1, 40, [0x42, 0x28, 0x00, 0x00]);
  assert.equal((await read('DB1.DBD40')).text, '{"value":42,"datatype":"float"}\n');
});

// Writes `value` at DB1 offset 101 with sentinel bytes around it, and checks
// the bytes that arrived in the server's memory.
async function expectWritten(address, value, bytes) {
  plc.set(1, 100, Buffer.alloc(8, 0xaa));
  const res = await write(address, value);
  assert.equal(res.status, 200, `${address} = ${shown(value)}: ${res.text}`);
  assert.deepEqual(res.json, { status: 'success' });
  const expected = Buffer.alloc(8, 0xaa);
  Buffer.from(bytes).copy(expected, 1);
  assert.equal(hex(plc.get(1, 100, 8)), hex(expected), `${address} = ${shown(value)}`);
}

test('every accepted value is written as the layout encodes it', async () => {
  const cases = [
    ['DB1.DBD101', 3.14, [0x40, 0x48, 0xf5, 0xc3]],
    ['DB1.DBD101', '1.5', [0x3f, 0xc0, 0, 0]],
    ['DB1.DBD101', ' -2.5\t', [0xc0, 0x20, 0, 0]],
    ['DB1.DBD101', 7, [0x40, 0xe0, 0, 0]],
    ['DB1.DBD101', 0.1, [0x3d, 0xcc, 0xcc, 0xcd]],
    ['DB1.DBD101', 1e39, [0x7f, 0x80, 0, 0]],
    ['DB1.DBD101', -1e39, [0xff, 0x80, 0, 0]],
    ['DB1.DBD101', 1e-50, [0, 0, 0, 0]],
    ['DB1.DBD101', raw('-0'), [0x80, 0, 0, 0]],
    ['DB1.DBD101', 3.4028234663852886e38, [0x7f, 0x7f, 0xff, 0xff]],
    ['DB1.DBD101', '1e10', [0x50, 0x15, 0x02, 0xf9]],
    ['DB1.DBD101', '0x1p-2', [0x3e, 0x80, 0, 0]],
    ['DB1.DBD101', 'INF', [0x7f, 0x80, 0, 0]],
    ['DB1.DBD101', '-Infinity', [0xff, 0x80, 0, 0]],
    ['db1.dbd101', '+inf', [0x7f, 0x80, 0, 0]],
    ['DB1.DBW101', 32768, [0x80, 0x00]],
    ['DB1.DBW101', -1, [0xff, 0xff]],
    ['DB1.DBW101', 65535, [0xff, 0xff]],
    ['DB1.DBW101', -32768, [0x80, 0x00]],
    ['DB1.DBW101', 4660, [0x12, 0x34]],
    ['DB1.DBW101', 0, [0, 0]],
    ['DB1.DBW101', 1.9, [0x00, 0x01]],
    ['DB1.DBW101', -1.9, [0xff, 0xff]],
    ['DB1.DBW101', 65534.99, [0xff, 0xfe]],
    ['DB1.DBW101', ' 4660 ', [0x12, 0x34]],
    ['DB1.DBW101', '-32768', [0x80, 0x00]],
    ['DB1.DBW101', '65535', [0xff, 0xff]],
    ['DB1.DBW101', '+7', [0x00, 0x07]],
    ['DB1.DBB101', 255, [0xff]],
    ['DB1.DBB101', 0, [0x00]],
    ['DB1.DBB101', 3.99, [0x03]],
    ['DB1.DBB101', 254.9, [0xfe]],
    ['DB1.DBB101', ' 12 ', [0x0c]],
    ['DB1.DBB101', '+5', [0x05]],
    ['DB1.DBB101', '255', [0xff]],
    ['DB1.DBB101.7', 9, [0x09]],
  ];
  for (const [address, value, bytes] of cases) await expectWritten(address, value, bytes);
});

test('a float text naming not-a-number writes a single-precision NaN', async () => {
  for (const text of ['nan', 'NaN', ' NAN ']) {
    plc.set(1, 100, Buffer.alloc(8, 0xaa));
    const res = await write('DB1.DBD101', text);
    assert.equal(res.status, 200, res.text);
    const f = plc.get(1, 101, 4).readUInt32BE(0);
    assert.equal((f >>> 23) & 0xff, 0xff, `${text}: exponent all ones`);
    assert.notEqual(f & 0x7fffff, 0, `${text}: non-zero fraction`);
    assert.equal(plc.get(1, 100, 1)[0], 0xaa);
    assert.equal(plc.get(1, 105, 1)[0], 0xaa);
  }
});

test('a bit write changes its one bit and leaves the other seven', async () => {
  for (const start of [0x5a, 0xa5]) {
    for (let b = 0; b < 8; b++) {
      for (const value of [true, false]) {
        plc.set(1, 50, [0x33, start, 0x33]);
        const res = await write(`DB1.DBX51.${b}`, value);
        assert.deepEqual(res.json, { status: 'success' }, res.text);
        const want = value ? start | (1 << b) : start & ~(1 << b);
        assert.equal(hex(plc.get(1, 50, 3)), hex([0x33, want, 0x33]), `bit ${b} of ${start.toString(16)} = ${value}`);
      }
    }
  }
  const setting = [1, true, 'true', ' TRUE ', '1', ' 1\n', 1.0];
  const clearing = [0, false, 'false', '0', ' FALSE ', raw('-0'), raw('0.0')];
  for (const [values, start, want] of [[setting, 0x00, 0x08], [clearing, 0xff, 0xf7]]) {
    for (const value of values) {
      plc.set(1, 51, [start]);
      const res = await write('db1.dbx51.3', value);
      assert.deepEqual(res.json, { status: 'success' }, `${shown(value)}: ${res.text}`);
      assert.equal(plc.get(1, 51, 1)[0], want, shown(value));
    }
  }
});

test('concurrent bit writes to one byte through one connection keep each other', async () => {
  plc.set(1, 60, [0x00]);
  const all = await Promise.all([0, 1, 2, 3, 4, 5, 6, 7].map((b) => write(`DB1.DBX60.${b}`, true)));
  for (const res of all) assert.deepEqual(res.json, { status: 'success' });
  assert.equal(plc.get(1, 60, 1)[0], 0xff);
});

test('values the layout cannot hold are refused and nothing is written', async () => {
  const typeText = (what) => new RegExp(`^value must be ${esc(what)} \\(got .+\\)$`);
  const cases = [
    ['DB1.DBX101.0', 2, 'invalid boolean numeric value: 2 (expected 1 or 0)'],
    ['DB1.DBX101.0', 0.5, 'invalid boolean numeric value: 0.5 (expected 1 or 0)'],
    ['DB1.DBX101.0', -1, 'invalid boolean numeric value: -1 (expected 1 or 0)'],
    ['DB1.DBX101.0', 0.000025, 'invalid boolean numeric value: 2.5e-05 (expected 1 or 0)'],
    ['DB1.DBX101.0', 1e21, 'invalid boolean numeric value: 1e+21 (expected 1 or 0)'],
    ['DB1.DBX101.0', 'yes', 'cannot parse "yes" as boolean'],
    ['DB1.DBX101.0', ' yes ', 'cannot parse " yes " as boolean'],
    ['DB1.DBX101.0', 'a"b\\', 'cannot parse "a\\"b\\\\" as boolean'],
    ['DB1.DBX101.0', '', 'cannot parse "" as boolean'],
    ['DB1.DBX101.0', 'on', 'cannot parse "on" as boolean'],
    ['DB1.DBX101.0', null, typeText('a boolean')],
    ['DB1.DBX101.0', [true], typeText('a boolean')],
    ['DB1.DBX101.0', { v: 1 }, typeText('a boolean')],
    ['DB1.DBB101', 256, 'byte value out of range 0-255: 256'],
    ['DB1.DBB101', -1, 'byte value out of range 0-255: -1'],
    ['DB1.DBB101', 255.5, 'byte value out of range 0-255: 255.5'],
    ['DB1.DBB101', -0.5, 'byte value out of range 0-255: -0.5'],
    ['DB1.DBB101', 1e21, 'byte value out of range 0-255: 1e+21'],
    ['DB1.DBB101', '256', 'byte value out of range 0-255: 256'],
    ['DB1.DBB101', ' -1 ', 'byte value out of range 0-255: -1'],
    ['DB1.DBB101', '0x10', /^cannot parse "0x10" as byte: .+/],
    ['DB1.DBB101', '3.5', /^cannot parse "3\.5" as byte: .+/],
    ['DB1.DBB101', '', /^cannot parse "" as byte: .+/],
    ['DB1.DBB101', true, typeText('a byte number')],
    ['DB1.DBB101', null, typeText('a byte number')],
    ['DB1.DBB101', [1], typeText('a byte number')],
    ['DB1.DBB101', {}, typeText('a byte number')],
    ['DB1.DBW101', 65536, 'word value out of 16-bit range: 65536'],
    ['DB1.DBW101', -32769, 'word value out of 16-bit range: -32769'],
    ['DB1.DBW101', 1e6, 'word value out of 16-bit range: 1e+06'],
    ['DB1.DBW101', 65535.9, 'word value out of 16-bit range: 65535.9'],
    ['DB1.DBW101', -32768.5, 'word value out of 16-bit range: -32768.5'],
    ['DB1.DBW101', '65536', 'word value out of 16-bit range: 65536'],
    ['DB1.DBW101', '-32769', 'word value out of 16-bit range: -32769'],
    ['DB1.DBW101', 'abc', /^cannot parse "abc" as word: .+/],
    ['DB1.DBW101', '1.5', /^cannot parse "1\.5" as word: .+/],
    ['DB1.DBW101', true, typeText('an integer number')],
    ['DB1.DBW101', null, typeText('an integer number')],
    ['DB1.DBW101', [], typeText('an integer number')],
    ['DB1.DBW101', {}, typeText('an integer number')],
    ['DB1.DBD101', '1e39', /^cannot parse "1e39" as float: .+/],
    ['DB1.DBD101', '-1e39', /^cannot parse "-1e39" as float: .+/],
    ['DB1.DBD101', 'abc', /^cannot parse "abc" as float: .+/],
    ['DB1.DBD101', '1,5', /^cannot parse "1,5" as float: .+/],
    ['DB1.DBD101', '', /^cannot parse "" as float: .+/],
    ['DB1.DBD101', false, typeText('a floating point number')],
    ['DB1.DBD101', null, typeText('a floating point number')],
    ['DB1.DBD101', [1.5], typeText('a floating point number')],
    ['DB1.DBD101', { x: 1 }, typeText('a floating point number')],
    ['DB1.DBD101', undefined, typeText('a floating point number')],
  ];
  const lost = count(lostRe());
  plc.set(1, 100, Buffer.alloc(8, 0xaa));
  plc.set(1, 101, [0x5a]);
  const before = hex(plc.get(1, 0, 256));
  for (const [address, value, text] of cases) {
    expectText(await write(address, value), text, `${address} = ${shown(value)}`);
    assert.equal(hex(plc.get(1, 0, 256)), before, `${address} = ${shown(value)}: memory unchanged`);
  }
  assert.equal(count(lostRe()), lost, 'refused values leave the link alone');
  assert.equal(plc.clients(), 1);
});

test('null and a missing value name the same type; boolean, null, list and object name four', async () => {
  const names = [];
  for (const value of [true, null, [], {}]) {
    const res = await write('DB1.DBB101', value);
    names.push(res.json.error.match(/\(got (.+)\)$/)[1]);
  }
  assert.equal(new Set(names).size, 4, `distinct names: ${names.join(', ')}`);
  const missing = await write('DB1.DBB101', undefined);
  assert.equal(missing.json.error, `value must be a byte number (got ${names[1]})`);
});

test('malformed addresses answer their texts on reads and writes, before the value is looked at', async () => {
  const layout = 'invalid S7 address layout (must contain at least one dot, e.g. DB1.DBD4)';
  const onlyDb = 'only S7 Data Block (DB) addresses are currently supported';
  const noBit = 'S7 boolean address must specify a bit offset (e.g. DB1.DBX0.2)';
  const unsupported = 'unsupported S7 data layout type';
  const same = (t) => [t, t];
  const cases = [
    ['DB1', ...same(layout)], ['DB1DBB0', ...same(layout)], ['', ...same(layout)],
    ['M0.0', ...same(onlyDb)], ['I0.1', ...same(onlyDb)], [' DB1.DBB2', ...same(onlyDb)],
    ['D.DBB0', ...same(onlyDb)], ['.DBB0', ...same(onlyDb)], ['XDB1.DBB0', ...same(onlyDb)],
    ['DB.DBB0', ...same(/^invalid DB number: .+/)], ['DBx.DBB0', ...same(/^invalid DB number: .+/)],
    ['DB 1.DBB0', ...same(/^invalid DB number: .+/)], ['DB99999999999999999999.DBB0', ...same(/^invalid DB number: .+/)],
    ['DB1.X0', unsupported, 'unsupported S7 register write type: X0'],
    ['DB1.DBQ0', unsupported, 'unsupported S7 register write type: DBQ0'],
    ['db1.dbq0', unsupported, 'unsupported S7 register write type: DBQ0'],
    ['DB1.DB', unsupported, 'unsupported S7 register write type: DB'],
    ['DB1.', unsupported, 'unsupported S7 register write type: '],
    ['DB1.DBB 2', ...same(/^invalid offset: .+/)], ['DB1.DBW', ...same(/^invalid offset: .+/)],
    ['DB1.DBXa.1', ...same(/^invalid offset: .+/)],
    ['DB1.DBX0', ...same(noBit)], ['db1.dbx3', ...same(noBit)],
    ['DB1.DBX0.8', 'invalid bit offset: 8', 'invalid bit offset: 8 (must be 0-7)'],
    ['DB1.DBX0.-1', 'invalid bit offset: -1', 'invalid bit offset: -1 (must be 0-7)'],
    ['DB1.DBX0.a', /^invalid bit offset: .+/, 'invalid bit offset: a (must be 0-7)'],
    ['DB1.DBX0. 1', /^invalid bit offset: .+/, 'invalid bit offset:  1 (must be 0-7)'],
    ['DB1.DBX0.', /^invalid bit offset: .+/, 'invalid bit offset:  (must be 0-7)'],
    ['DB0.DBB0', ...same('DB number out of range 1-65535: 0')],
    ['DB65536.DBW0', ...same('DB number out of range 1-65535: 65536')],
    ['DB-3.DBD0', ...same('DB number out of range 1-65535: -3')],
    ['DB1.DBB2097152', ...same('offset out of range 0-2097151: 2097152')],
    ['DB1.DBD-1', ...same('offset out of range 0-2097151: -1')],
    ['DB1.DBW9223372036854775807', ...same('offset out of range 0-2097151: 9223372036854775807')],
  ];
  const lost = count(lostRe());
  const before = hex(plc.get(1, 0, 256));
  for (const [address, readText, writeText] of cases) {
    const r = await read(address);
    expectText(r, readText, `read ${address}`);
    assert.deepEqual([r.json.value, r.json.datatype], [null, ''], address);
    // The value is wrong for every layout too: the address is reported first.
    expectText(await write(address, 'yes'), writeText, `write ${address}`);
    expectText(await write(address, null), writeText, `write ${address} = null`);
  }
  assert.equal(hex(plc.get(1, 0, 256)), before, 'nothing was written');
  assert.equal(count(lostRe()), lost, 'address errors leave the link alone');
});

test('errors of the controller clear the link, and the next call reconnects first', async () => {
  const cases = [
    [() => read('DB1.DBD254'), 'failed to read DB: CPU : Address out of range'],
    [() => read('DB3.DBB0'), 'failed to read DB: CPU : Item not available'],
    [() => read('DB65535.DBB2097151'), 'failed to read DB: CPU : Item not available'],
    [() => write('DB3.DBW0', 1), 'failed to write S7 DB: CPU : Item not available'],
    [() => write('DB1.DBD253', 1), 'failed to write S7 DB: CPU : Address out of range'],
    [() => write('DB3.DBX0.1', true), 'failed to read DB for modifying bit: CPU : Item not available'],
  ];
  plc.set(1, 0, [0x11, 0x22]);
  for (const [call, text] of cases) {
    const lost = count(lostRe());
    const back = count(backRe());
    expectText(await call(), text, text);
    const res = await read('DB1.DBW0');
    assert.deepEqual(res.json, { value: 0x1122, datatype: 'int' }, `after ${text}`);
    await expectLines(lostRe(), lost + 1);
    await expectLines(backRe(), back + 1);
  }
  await waitFor(() => plc.clients() === 1, 'one server client after the reconnects');
});

test("the request's port is the one connected to; an ip with a port of its own keeps it", async () => {
  const closed = await freePort();
  const connect = (ip, port, slot) => d.post('/connect', { protocol: 's7', ip, port, rack: 0, slot });
  const ids = [];
  const ok = [
    ['127.0.0.1', plc.port, 2, `s7:127.0.0.1:${plc.port}:0:2`, `127.0.0.1:${plc.port}`],
    [`127.0.0.1:${plc.port}`, 0, 3, `s7:127.0.0.1:${plc.port}:102:0:3`, `127.0.0.1:${plc.port}:102`],
    [`127.0.0.1:${plc.port}`, closed, 4, `s7:127.0.0.1:${plc.port}:${closed}:0:4`, `127.0.0.1:${plc.port}:${closed}`],
  ];
  plc.set(1, 0, [0x11, 0x22]);
  for (const [ip, port, slot, id, logged] of ok) {
    const res = await connect(ip, port, slot);
    assert.deepEqual(res.json, { connection_id: id, status: 'connected' }, `${ip} port ${port}`);
    await d.waitForLog(new RegExp(`Connecting to Siemens S7 PLC at ${esc(logged)} \\(Rack: 0, Slot: ${slot}\\)$`));
    assert.deepEqual((await read('DB1.DBW0', id)).json, { value: 0x1122, datatype: 'int' });
    ids.push(id);
  }
  assert.equal(plc.clients(), 4);

  const refused = await connect('127.0.0.1', closed, 5);
  assert.equal(refused.status, 500);
  assert.equal(refused.json.connection_id, '');
  assert.equal(refused.json.status, 'error');
  assert.match(refused.json.error, /^S7 TCP connection failed: .+/);
  assert.equal((await read('DB1.DBW0', `s7:127.0.0.1:${closed}:0:5`)).status, 404, 'a failed connect pools nothing');

  // No port, or one below 1, is 102; this machine serves nothing there.
  const listening102 = await new Promise((r) => {
    const s = net.connect(102, '127.0.0.1', () => { s.destroy(); r(true); });
    s.on('error', () => r(false));
  });
  for (const port of [undefined, 0, -5]) {
    const res = await connect('127.0.0.1', port, 6);
    if (!listening102) {
      assert.equal(res.status, 500);
      assert.match(res.json.error, /^S7 TCP connection failed: .+/);
    }
    await d.waitForLog(/Connecting to Siemens S7 PLC at 127\.0\.0\.1:102 \(Rack: 0, Slot: 6\)$/);
    if (listening102) await d.post('/disconnect', { connection_id: 's7:127.0.0.1:102:0:6' });
  }

  for (const id of ids) assert.deepEqual((await d.post('/disconnect', { connection_id: id })).json, { status: 'disconnected' });
  await waitFor(() => plc.clients() === 1, 'the extra connections closed');
});

test('after /disconnect the identifier is unknown until it is connected again', async () => {
  const res = await d.post('/disconnect', { connection_id: ID });
  assert.deepEqual(res.json, { status: 'disconnected' });
  await d.waitForLog(new RegExp(`Disconnected connection from pool: ${esc(ID)}$`));
  await waitFor(() => plc.clients() === 0, 'the driver closed its connection');
  const notFound = `connection '${ID}' not found or has been disconnected`;
  const r = await read('DB1.DBW0');
  assert.equal(r.status, 404);
  assert.deepEqual(r.json, { value: null, datatype: '', error: notFound });
  const w = await write('DB1.DBB0', 1);
  assert.equal(w.status, 404);
  assert.deepEqual(w.json, { status: 'error', error: notFound });

  const connecting = new RegExp(`Connecting to Siemens S7 PLC at 127\\.0\\.0\\.1:${plc.port} \\(Rack: 0, Slot: 1\\)$`);
  const before = count(connecting);
  const again = await d.post('/connect', { protocol: 's7', ip: '127.0.0.1', port: plc.port, rack: 0, slot: 1 });
  assert.deepEqual(again.json, { connection_id: ID, status: 'connected' });
  await expectLines(connecting, before + 1);
  plc.set(1, 0, [0x11, 0x22]);
  assert.deepEqual((await read('DB1.DBW0')).json, { value: 0x1122, datatype: 'int' });
});

test('when the server goes away the driver notices, fails to reconnect, and comes back with it', async () => {
  plc.set(1, 0, [0x11, 0x22]);
  assert.equal((await read('DB1.DBW0')).status, 200);
  const lost = count(lostRe());
  const back = count(backRe());
  await plc.stop();

  expectText(await read('DB1.DBW0'), /^failed to read DB: .+/, 'first read after the stop');
  assert.equal(count(backRe()), back);
  const unreachable = /^reconnection failed: S7 TCP connection failed: .+/;
  // Whatever the address or value, a call on a lost link first reconnects.
  for (const call of [() => read('DB1.DBW0'), () => read('M0.0'), () => write('DB1.DBB0', 'not a byte'), () => write('DB1.DBQ0', 1)]) {
    expectText(await call(), unreachable, 'while the server is away');
  }
  await expectLines(lostRe(), lost + 4);
  assert.equal(count(backRe()), back, 'no reconnect while the server is away');

  await plc.start();
  const res = await read('DB1.DBW0');
  assert.deepEqual(res.json, { value: 0x1122, datatype: 'int' });
  await expectLines(lostRe(), lost + 5);
  await expectLines(backRe(), back + 1);
  // The write after the reconnect goes to the restarted server.
  assert.deepEqual((await write('DB1.DBB1', 0x33)).json, { status: 'success' });
  assert.equal(plc.get(1, 1, 1)[0], 0x33);
});

test('a link the client closed after an idle spell is reopened by the next call without a lost-connection line', async () => {
  // timeout_ms 1000 gives the shortest idle timeout, 10 s.
  const id = `s7:127.0.0.1:${plc.port}:0:9`;
  const res = await d.post('/connect', { protocol: 's7', ip: '127.0.0.1', port: plc.port, rack: 0, slot: 9, timeout_ms: 1000 });
  assert.deepEqual(res.json, { connection_id: id, status: 'connected' });
  plc.set(1, 0, [0x11, 0x22]);
  assert.equal((await read('DB1.DBW0', id)).status, 200);
  const clients = plc.clients();
  const lost = count(lostRe());
  const back = count(backRe());
  // Only the idle connection goes quiet; the server sees it closed.
  await waitFor(() => plc.clients() === clients - 1, 'the idle close', 14000);

  plc.set(1, 0, [0x44, 0x55]);
  assert.deepEqual((await read('DB1.DBW0', id)).json, { value: 0x4455, datatype: 'int' });
  assert.deepEqual((await write('DB1.DBX1.1', false, id)).json, { status: 'success' });
  assert.equal(plc.get(1, 1, 1)[0], 0x55 & ~2);
  assert.equal(plc.clients(), clients);
  await sleep(100);
  assert.equal(count(lostRe()), lost, 'no lost-connection line for an idle close');
  assert.equal(count(backRe()), back);
});
