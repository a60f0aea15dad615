// Modbus RTU through HTTP against the pymodbus RTU server on a socat
// pseudo-terminal pair: reads and writes, identifiers and defaults, the
// serial settings refused by the client, and the reconnect after the line
// went away and came back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startDaemon } from './lib/daemon.mjs';
import { startPtyPair, startPymodbusRtu, tempDir } from './peers/modbus_peers.mjs';

let d;
let dir;
let pty;
let slave;
let id;

before(async () => {
  dir = tempDir();
  pty = await startPtyPair(dir);
  slave = await startPymodbusRtu(pty.peer);
  d = await startDaemon();
  const res = await d.post('/connect', { protocol: 'modbus-rtu', device: pty.device, timeout_ms: 500 });
  id = `modbus:rtu:${pty.device}:19200:8:E:1:1`;
  assert.deepEqual(res.json, { connection_id: id, status: 'connected' });
});
after(async () => {
  await d?.stop();
  await slave?.stop();
  await pty?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

const read = (address, cid = id) => d.post('/read', { connection_id: cid, address });
const write = (address, value, cid = id) => d.post('/write', { connection_id: cid, address, value });
const count = (re) => d.logs().filter((l) => re.test(l)).length;
async function waitLines(re, n) {
  for (let i = 0; i < 100 && count(re) < n; i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal(count(re), n, `lines matching ${re}`);
}

test('the connecting line names every setting', async () => {
  await d.waitForLog(new RegExp(
    `Connecting to Modbus RTU Serial device at ${pty.device} \\(Baud: 19200, DataBits: 8, Parity: E, StopBits: 1, SlaveID: 1\\)$`));
});

test('reads over the serial line', async () => {
  const cases = [
    ['hr:0', 65535, 'int'], ['hr-int16:0', -1, 'int'], ['hr-int32:2', -2, 'int'], ['hr-uint32-cdab:6', 4294967295, 'int'],
    ['hr-float:12', 1.100000023841858, 'float'], ['hr-float-swapped:14', 1.100000023841858, 'float'],
    ['hr-float-badc:16', 1.100000023841858, 'float'], ['hr-float-dcba:18', 1.100000023841858, 'float'],
    ['hr-double:20', 1.5, 'float'], ['hr-double-swapped:24', 1.5, 'float'],
    ['hr-string:28:3', 'ABC', 'string'], ['hr-string-swapped:32:2', 'ABC', 'string'], ['hr-bit:34:15', true, 'boolean'],
    ['hr:40:3', [12, 0, 65535], 'dataset'], ['ir-int16:40:3', [12, 0, -1], 'dataset'],
    ['coil:0:10', [true, false, true, false, false, false, false, false, false, true], 'dataset'],
    ['di:1', true, 'boolean'], ['ir-double:20', 1.5, 'float'],
    ['hr:0:125', null, 'dataset'], // the largest register block: only its size is checked
  ];
  for (const [address, value, datatype] of cases) {
    const res = await read(address);
    assert.equal(res.status, 200, `${address}: ${res.text}`);
    if (value === null) assert.equal(res.json.value.length, 125);
    else assert.deepEqual(res.json, { value, datatype }, address);
  }
  const u64 = await read('hr-uint64:8');
  assert.equal(u64.text, '{"value":18446744073709551615,"datatype":"int"}\n');
});

test('writes over the serial line, read back', async () => {
  const cases = [
    ['hr:150', 4242, 'hr:150', 4242],
    ['hr-int32-swapped:150', -7, 'hr-int32-cdab:150', -7],
    ['hr-int64:150', -5, 'hr-int64:150', -5],
    ['hr-float-dcba:150', 2.5, 'hr-float-dcba:150', 2.5],
    ['hr-double-swapped:150', -0.125, 'hr-double-swapped:150', -0.125],
    ['hr-string-swapped:150:0', 'xyz', 'hr-string-swapped:150:2', 'xyz'],
    ['hr-int16:150:3', [-3, 4, 5], 'hr-int16:150:3', [-3, 4, 5]],
    ['coil:60:1', [false, true, true], 'coil:60:3', [false, true, true]],
    ['coil:70', true, 'coil:70', true],
  ];
  for (const [address, value, back, want] of cases) {
    const w = await write(address, value);
    assert.deepEqual(w.json, { status: 'success' }, `${address}: ${w.text}`);
    assert.deepEqual((await read(back)).json.value, want, back);
  }
  await write('hr:160', 0x00f0);
  await write('hr-bit:160:0', true);
  await write('hr-bit:160:4', false);
  assert.deepEqual((await read('hr:160')).json.value, 0x00e1);
  const ro = await write('ir:0', 1);
  assert.deepEqual(ro.json, { status: 'error', error: "cannot write to read-only target 'ir'" });
});

test('identifiers and defaults', async () => {
  const same = await d.post('/connect', { protocol: 'modbus-serial', device: pty.device, stop_bits: 0, parity: '', slave_id: -4 });
  assert.deepEqual(same.json, { connection_id: id, status: 'connected' });
  // Other line settings need a line of their own: a port in use keeps its settings.
  const own = await startPtyPair(fs.mkdtempSync(`${dir}/other-`));
  const peer = await startPymodbusRtu(own.peer, { baud: 115200, stopBits: 2 });
  try {
    const other = await d.post('/connect', {
      protocol: 'modbus-rtu', device: own.device, baud_rate: 115200, data_bits: 8, parity: 'N', stop_bits: 2, slave_id: 3, timeout_ms: 500,
    });
    const otherId = `modbus:rtu:${own.device}:115200:8:N:2:3`;
    assert.deepEqual(other.json, { connection_id: otherId, status: 'connected' });
    assert.deepEqual((await read('hr:0', otherId)).json, { value: 65535, datatype: 'int' });
    await d.waitForLog(/\(Baud: 115200, DataBits: 8, Parity: N, StopBits: 2, SlaveID: 3\)$/);
    await d.post('/disconnect', { connection_id: otherId });
  } finally {
    await peer.stop();
    await own.stop();
  }
});

test('serial settings the client refuses', async () => {
  const cases = [
    [{ parity: 'e' }, 'serial: unsupported parity e'],
    [{ parity: 'X' }, 'serial: unsupported parity X'],
    [{ stop_bits: 3 }, 'serial: unsupported stop bits 3'],
    [{ baud_rate: 12345 }, 'serial: unsupported baud rate 12345'],
    [{ data_bits: 9 }, 'serial: unsupported character size 9'],
  ];
  for (const [settings, text] of cases) {
    const res = await d.post('/connect', { protocol: 'modbus-rtu', device: pty.device, ...settings });
    assert.equal(res.status, 500);
    assert.deepEqual(res.json, { connection_id: '', status: 'error', error: `Modbus RTU serial connection failed: ${text}` });
  }
  const missing = await d.post('/connect', { protocol: 'modbus-rtu', device: `${dir}/nothing` });
  assert.deepEqual(missing.json, {
    connection_id: '', status: 'error',
    error: `Modbus RTU serial connection failed: open ${dir}/nothing: No such file or directory`,
  });
});

test('the line goes away and comes back', async () => {
  const lostRe = new RegExp(`\\[Modbus RTU\\] Serial line lost on ${pty.device}\\. Reconnecting\\.\\.\\.$`);
  const backRe = new RegExp(`\\[Modbus RTU\\] Reconnected successfully to ${pty.device}$`);
  assert.equal((await read('hr:0')).status, 200);
  await slave.stop();
  await pty.stop();
  const lost = count(lostRe);
  const first = await read('hr:0');
  assert.equal(first.status, 500);
  assert.match(first.json.error, /^failed to read holding registers at 0 \(qty 1\): (read|write) /);
  await waitLines(lostRe, lost + 1);
  const second = await read('hr:0');
  assert.equal(second.json.error,
    `Modbus RTU reconnection failed: Modbus RTU serial connection failed: open ${pty.device}: No such file or directory`);
  await waitLines(lostRe, lost + 2);
  pty = await startPtyPair(dir);
  slave = await startPymodbusRtu(pty.peer);
  const back = count(backRe);
  assert.deepEqual((await read('hr:0')).json, { value: 65535, datatype: 'int' });
  await waitLines(backRe, back + 1);
});

test('slave ids beyond one byte are refused at connect, and no driver is built', async () => {
  const cases = [
    [{ protocol: 'modbus-rtu', device: pty.device, slave_id: 256 }, 'slave_id out of range 1-255: 256'],
    [{ protocol: 'modbus-serial', device: pty.device, slave_id: 1000 }, 'slave_id out of range 1-255: 1000'],
    [{ protocol: 'modbus', ip: '127.0.0.1', port: 1, slave_id: 256 }, 'slave_id out of range 1-255: 256'],
    [{ protocol: 'modbus-tcp', ip: '127.0.0.1', port: 1, slave_id: 65537 }, 'slave_id out of range 1-255: 65537'],
  ];
  for (const [req, text] of cases) {
    const res = await d.post('/connect', req);
    assert.equal(res.status, 400, JSON.stringify(req));
    assert.deepEqual(res.json, { connection_id: '', status: 'error', error: text });
  }
  assert.equal(count(/SlaveID: (256|1000|65537)\)$/), 0);
  const top = await d.post('/connect', { protocol: 'modbus-rtu', device: pty.device, slave_id: 255, timeout_ms: 500 });
  const topId = `modbus:rtu:${pty.device}:19200:8:E:1:255`;
  assert.deepEqual(top.json, { connection_id: topId, status: 'connected' });
  assert.deepEqual((await read('hr:0', topId)).json, { value: 65535, datatype: 'int' });
  await d.post('/disconnect', { connection_id: topId });
});

test('numbers a register cannot hold are refused and leave it unchanged', async () => {
  assert.deepEqual((await write('hr:170', 1234)).json, { status: 'success' });
  assert.deepEqual((await write('hr-uint32:172', 7)).json, { status: 'success' });
  const cases = [
    ['hr:170', 70000, 'value 70000 out of range for 16-bit register (-32768 to 65535)'],
    ['hr-int16:170', -32769, 'value -32769 out of range for 16-bit register (-32768 to 65535)'],
    ['hr:170:2', [1, 65536], 'array element 1: value 65536 out of range for 16-bit register (-32768 to 65535)'],
    ['hr-uint32:172', 4294967296, 'value 4.294967296e+09 out of range for 32-bit register (-2147483648 to 4294967295)'],
  ];
  for (const [address, value, text] of cases) {
    const res = await write(address, value);
    assert.deepEqual(res.json, { status: 'error', error: text }, address);
  }
  assert.deepEqual((await read('hr:170:2')).json.value, [1234, 0]);
  assert.deepEqual((await read('hr-uint32:172')).json.value, 7);
  // The signed and unsigned ranges together: -1 still writes all ones.
  assert.deepEqual((await write('hr:170', -1)).json, { status: 'success' });
  assert.deepEqual((await read('hr:170')).json.value, 65535);
});

test('seven data bits on a pseudo-terminal connect and reconnect', async () => {
  const own = await startPtyPair(fs.mkdtempSync(`${dir}/seven-`));
  const peer = await startPymodbusRtu(own.peer);
  try {
    const res = await d.post('/connect', { protocol: 'modbus-rtu', device: own.device, data_bits: 7, parity: 'N', timeout_ms: 500 });
    const sevenId = `modbus:rtu:${own.device}:19200:7:N:1:1`;
    assert.deepEqual(res.json, { connection_id: sevenId, status: 'connected' });
    for (let i = 0; i < 3; i++) {
      assert.deepEqual((await read('hr:0', sevenId)).json, { value: 65535, datatype: 'int' });
      // An exception reply closes and reopens the port.
      const bad = await read('hr:500', sevenId);
      assert.match(bad.json.error, /illegal data address/);
    }
    assert.deepEqual((await read('hr:0', sevenId)).json, { value: 65535, datatype: 'int' });
    await d.post('/disconnect', { connection_id: sevenId });
  } finally {
    await peer.stop();
    await own.stop();
  }
});
