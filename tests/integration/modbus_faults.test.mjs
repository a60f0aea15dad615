// Our Modbus client's texts through HTTP against a scripted Modbus TCP
// server that answers trigger addresses with crafted replies, with the
// drivers' reconnect-and-retry lines, and the errors that are answered at
// once without touching the link.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startDaemon, PORT } from './lib/daemon.mjs';
import { startFakeModbus, TRIGGER as T } from './peers/modbus_peers.mjs';

let d;
let fake;
let id;
let addr;

before(async () => {
  fake = await startFakeModbus();
  addr = `127.0.0.1:${fake.port}`;
  d = await startDaemon();
  const res = await d.post('/connect', { protocol: 'modbus', ip: '127.0.0.1', port: fake.port, timeout_ms: 300 });
  id = res.json.connection_id;
  assert.equal(id, `modbus:tcp:${addr}:1`);
});
after(async () => {
  await d?.stop();
  await fake?.stop();
});

const read = (address) => d.post('/read', { connection_id: id, address });
const write = (address, value) => d.post('/write', { connection_id: id, address, value });
const count = (re) => d.logs().filter((l) => re.test(l)).length;
const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const lostRe = () => new RegExp(`\\[Modbus TCP\\] Connection lost to ${esc(addr)}\\. Reconnecting\\.\\.\\.$`);
const backRe = () => new RegExp(`\\[Modbus TCP\\] Reconnected successfully to ${esc(addr)}$`);

async function waitLines(re, n) {
  for (let i = 0; i < 100 && count(re) < n; i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal(count(re), n, `lines matching ${re}`);
}

// A failed retry leaves the driver disconnected, and its next call
// reconnects first. Bring it back with a good read before counting.
let disconnected = false;
async function connectedState() {
  const lost = count(lostRe());
  const res = await read('hr:0');
  assert.deepEqual(res.json, { value: 0, datatype: 'int' });
  if (disconnected) await waitLines(lostRe(), lost + 1);
  disconnected = false;
}

// Runs one failing call from the connected state and checks its text; the
// counts from just before the call, for the caller's checks. The call leaves
// the driver disconnected.
async function failingCall(call, text) {
  await connectedState();
  const before = {
    lost: count(lostRe()), back: count(backRe()), conns: fake.state.connections, reqs: fake.state.requests.length,
  };
  const res = await call();
  assert.equal(res.status, 500, text);
  assert.equal(res.json.error, text);
  disconnected = true;
  return before;
}

// A failing call that is retried: one reconnect (both lines, one new
// connection) and the retry went to the device.
async function expectRetriedFailure(call, text) {
  const before = await failingCall(call, text);
  await waitLines(lostRe(), before.lost + 1);
  await waitLines(backRe(), before.back + 1);
  assert.equal(fake.state.connections, before.conns + 1, `${text}: one reconnect`);
  assert.ok(fake.state.requests.length >= before.reqs + 2, `${text}: sent twice`);
}

test('read replies the client rejects, each answered from the second attempt', async () => {
  const h = (a, text) => [`hr:${a}`, `failed to read holding registers at ${a} (qty 1): ${text}`];
  const cases = [
    h(T.exception2, "modbus: exception '2' (illegal data address), function '131'"),
    h(T.exception4, "modbus: exception '4' (server device failure), function '131'"),
    h(T.exceptionUnknown, "modbus: exception '12' (unknown), function '131'"),
    // The retry runs on a fresh transport, whose first transaction is 1.
    h(T.wrongTid, "modbus: response transaction id '2' does not match request '1'"),
    h(T.wrongPid, "modbus: response protocol id '1' does not match request '0'"),
    h(T.wrongUnit, "modbus: response unit id '2' does not match request '1'"),
    h(T.shortCount, "modbus: response data size '2' does not match count '4'"),
    h(T.zeroLength, "modbus: length in response header '0' must not be zero"),
    h(T.longLength, "modbus: length in response header '300' must not greater than '254'"),
    h(T.noData, 'modbus: response data is empty'),
    h(T.unknownFunction, "modbus: response function code '4' does not match request '3'"),
    h(T.silent, `read tcp ${'127.0.0.1'}:PORT: i/o timeout`),
    [`ir:${T.exception2}:3`, `failed to read input registers at ${T.exception2} (qty 3): modbus: exception '2' (illegal data address), function '132'`],
    [`coil:${T.exception2}`, `failed to read coil(s) at ${T.exception2} (qty 1): modbus: exception '2' (illegal data address), function '129'`],
    [`di:${T.exception2}:9`, `failed to read discrete input(s) at ${T.exception2} (qty 9): modbus: exception '2' (illegal data address), function '130'`],
    [`coil:${T.emptyBits}`, `empty response for coil at ${T.emptyBits}`],
    [`di:${T.emptyBits}`, `empty response for discrete input at ${T.emptyBits}`],
    [`hr-float:${T.fewRegisters}`, 'insufficient bytes returned (expected 4, got 2)'],
    // Fewer bits or registers than asked for are never padded.
    [`hr:${T.fewRegisters}:3`, 'insufficient bytes returned (expected 6, got 2)'],
    [`coil:${T.fewBits}:10`, 'insufficient bytes returned (expected 2, got 1)'],
    [`di:${T.fewBits}:17`, 'insufficient bytes returned (expected 3, got 1)'],
  ];
  for (const [address, text] of cases) {
    await expectRetriedFailure(() => read(address), text.replace('PORT', String(fake.port)));
  }
});

// A failing write the device may have carried out goes out once: no retry,
// no reconnect now; the link is dropped and the next call reconnects first.
async function expectSentOnce(call, text) {
  const before = await failingCall(call, text);
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(fake.state.requests.length, before.reqs + 1, `${text}: sent once`);
  assert.equal(fake.state.connections, before.conns, `${text}: no reconnect`);
  assert.equal(count(lostRe()), before.lost, `${text}: no reconnect line`);
}

test('write replies that say the device did not act: the write is sent again', async () => {
  const cases = [
    [`hr-float:${T.exception2}`, 1, "failed to write float32: modbus: exception '2' (illegal data address), function '144'"],
    [`hr-double-swapped:${T.exception4}`, 1, "failed to write double-swapped: modbus: exception '4' (server device failure), function '144'"],
    [`hr-string:${T.exception2}`, 'x', "failed to write string: modbus: exception '2' (illegal data address), function '144'"],
    [`hr-bit:${T.exception4}:2`, true, "failed to read register before bit write: modbus: exception '4' (server device failure), function '131'"],
  ];
  for (const [address, value, text] of cases) await expectRetriedFailure(() => write(address, value), text);
});

test('writes the device may have carried out (no reply, a reply that does not match) are sent once', async () => {
  const cases = [
    [`hr:${T.echoAddress}`, 5, `failed to write single register at ${T.echoAddress}: modbus: response address '${T.echoAddress + 1}' does not match request '${T.echoAddress}'`],
    [`hr:${T.echoValue}`, 5, `failed to write single register at ${T.echoValue}: modbus: response value '6' does not match request '5'`],
    [`coil:${T.echoValue}`, true, "failed to write single coil: modbus: response value '65281' does not match request '65280'"],
    [`hr-int32:${T.echoQuantity}`, 5, "failed to write 32-bit register: modbus: response quantity '3' does not match request '2'"],
    [`coil:${T.echoQuantity}:1`, [true, false], "failed to write multiple coils: modbus: response quantity '3' does not match request '2'"],
    [`coil:${T.writeSize}`, true, "failed to write single coil: modbus: response data size '3' does not match expected '4'"],
    [`hr:${T.silent}`, 1, `failed to write single register at ${T.silent}: read tcp ${addr}: i/o timeout`],
    [`hr-float:${T.silent}`, 1.5, `failed to write float32: read tcp ${addr}: i/o timeout`],
  ];
  for (const [address, value, text] of cases) await expectSentOnce(() => write(address, value), text);
});

test('a write whose client hung up while it waited for the device is never sent', async () => {
  await connectedState();
  const n = fake.state.requests.length;
  // The device answers this read 200 ms late; the write queues behind it.
  const holder = read(`hr:${T.slow}`);
  for (let i = 0; i < 100 && fake.state.requests.length === n; i++) await new Promise((r) => setTimeout(r, 5));
  const body = JSON.stringify({ connection_id: id, address: 'hr:5', value: 4242 });
  const sock = net.connect(PORT, '127.0.0.1');
  sock.on('error', () => {});
  sock.write(`POST /write HTTP/1.1\r\nHost: x\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  await new Promise((r) => setTimeout(r, 80));
  sock.destroy();
  assert.deepEqual((await holder).json, { value: 0, datatype: 'int' });
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(fake.state.requests.slice(n).map((r) => [r.fc, r.address]), [[3, T.slow]],
    'the write of the client that left never reached the device');
  // A client that stays gets its write through.
  const res = await write('hr:5', 4242);
  assert.deepEqual(res.json, { status: 'success' });
});

test('a reply that fails once succeeds on the retry', async () => {
  await connectedState();
  const lost = count(lostRe());
  const res = await read(`hr:${T.failOnce}`);
  assert.deepEqual(res.json, { value: 0, datatype: 'int' });
  await waitLines(lostRe(), lost + 1);
});

test('a failed retry leaves the driver disconnected: the next call reconnects first', async () => {
  await connectedState();
  const before = count(lostRe());
  await read(`hr:${T.exception2}`);
  await waitLines(lostRe(), before + 1);
  const lost = before + 1;
  const conns = fake.state.connections;
  const res = await read('hr:0');
  assert.deepEqual(res.json, { value: 0, datatype: 'int' });
  await waitLines(lostRe(), lost + 1);
  assert.equal(fake.state.connections, conns + 1);
});

test('calls queued behind a silent device give up after the timeout, name the device and never reach it', async () => {
  await connectedState();
  const n = fake.state.requests.length;
  // Two attempts of 300 ms each hold the device for longer than a queued
  // call may wait.
  const holder = read(`hr:${T.silent}`);
  for (let i = 0; i < 100 && fake.state.requests.length === n; i++) await new Promise((r) => setTimeout(r, 10));
  const queued = await Promise.all([write('hr:5', 4242), read('coil:3')]);
  const text = new RegExp(`^device 127\\.0\\.0\\.1:${fake.port} slave 1 busy: waited (\\d+) ms for another request to finish; nothing was sent$`);
  for (const res of queued) {
    assert.equal(res.status, 500, res.text);
    assert.match(res.json.error, text);
    assert.ok(Number(text.exec(res.json.error)[1]) >= 300, 'waits the whole timeout');
  }
  assert.equal((await holder).status, 500);
  disconnected = true;
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(fake.state.requests.slice(n).map((r) => [r.fc, r.address]), [[3, T.silent], [3, T.silent]],
    'only the silent read reached the device');
});

test('errors found before sending are answered at once and leave the link alone', async () => {
  await connectedState();
  const logs = d.logs().length;
  const conns = fake.state.connections;
  const reqs = fake.state.requests.length;
  const cases = [
    [() => write('coil:0', 1), 'value must be a boolean for coil write'],
    [() => write('hr-float:0', 'x'), 'value must be a floating point or integer number'],
    [() => write('hr:0:3', []), "failed to write multiple registers: modbus: quantity '0' must be between '1' and '123',"],
    [() => write('coil:0:3', Array(1969).fill(true)), "failed to write multiple coils: modbus: quantity '1969' must be between '1' and '1968',"],
    [() => read('hr:0:126'), "failed to read holding registers at 0 (qty 126): modbus: quantity '126' must be between '1' and '125',"],
    [() => read('coil:0:2001'), "failed to read coil(s) at 0 (qty 2001): modbus: quantity '2001' must be between '1' and '2000',"],
    [() => write('ir:0', 1), "cannot write to read-only target 'ir'"],
    [() => read('hr-nope:0'), 'unsupported Modbus register type prefix "hr-nope"'],
  ];
  for (const [call, text] of cases) {
    const res = await call();
    assert.equal(res.status, 500);
    assert.equal(res.json.error, text);
  }
  assert.equal(fake.state.requests.length, reqs, 'nothing was sent');
  assert.equal(fake.state.connections, conns, 'no reconnect');
  const res = await read('hr:0');
  assert.deepEqual(res.json, { value: 0, datatype: 'int' });
  assert.equal(d.logs().length, logs, 'no log line');
});

test('a malformed address leaves a disconnected driver disconnected and logs nothing', async () => {
  await connectedState();
  const before = count(lostRe());
  await read(`hr:${T.exception2}`); // ends disconnected
  await waitLines(lostRe(), before + 1);
  const lost = before + 1;
  const logs = d.logs().length;
  const res = await read('hr:x');
  assert.equal(res.json.error, 'invalid Modbus register/coil address "x": must be 0-65535');
  assert.equal(d.logs().length, logs);
  await read('hr:0');
  await waitLines(lostRe(), lost + 1); // the next good call still reconnects first
});

test('connect failures name the cause', async () => {
  const closed = await startFakeModbus();
  const port = closed.port;
  await closed.stop();
  const res = await d.post('/connect', { protocol: 'modbus', ip: '127.0.0.1', port, timeout_ms: 300 });
  assert.equal(res.status, 500);
  assert.deepEqual(res.json, {
    connection_id: '', status: 'error',
    error: `Modbus TCP connection failed: dial tcp 127.0.0.1:${port}: connect: Connection refused`,
  });
  const bad = await d.post('/connect', { protocol: 'modbus', ip: 'no-such-host.invalid', port: 502, timeout_ms: 300 });
  assert.equal(bad.status, 500);
  assert.match(bad.json.error, /^Modbus TCP connection failed: dial tcp no-such-host\.invalid:502: lookup no-such-host\.invalid: /);
});

test('a device that went away answers the reconnection error until it is back', async () => {
  await connectedState();
  const port = fake.port;
  await fake.stop();
  const lost = count(lostRe());
  const first = await read('hr:0');
  assert.match(first.json.error, new RegExp(`^failed to read holding registers at 0 \\(qty 1\\): (read|write) tcp ${esc(addr)}: `));
  await waitLines(lostRe(), lost + 1);
  const second = await read('hr:0');
  assert.equal(second.json.error,
    `Modbus TCP reconnection failed: Modbus TCP connection failed: dial tcp 127.0.0.1:${port}: connect: Connection refused`);
  const w = await write('hr:0', 1);
  assert.equal(w.json.error, second.json.error);
  await waitLines(lostRe(), lost + 3);
});
