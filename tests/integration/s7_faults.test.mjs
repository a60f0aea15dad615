// The S7 client's wire format and its error texts through HTTP, against a
// scripted S7 server: the connection request and setup it sends, racks and
// slots beyond the TSAP refused at /connect, the one item of each read and
// write, range checks that send nothing, handshake
// replies it refuses at /connect and on a reconnect, item return codes,
// malformed replies, silence until the timeout, and a connect that hangs
// while reads on another controller go on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon } from './lib/daemon.mjs';
import { startFakeS7, HANDSHAKE as H, TRIGGER as T, SLOW_MS, sleep } from './peers/s7_peers.mjs';

let d;
let fake;
let id;

before(async () => {
  fake = await startFakeS7();
  d = await startDaemon();
  const res = await d.post('/connect', { protocol: 's7', ip: '127.0.0.1', port: fake.port, rack: 0, slot: 1, timeout_ms: 1000 });
  id = `s7:127.0.0.1:${fake.port}:0:1`;
  assert.deepEqual(res.json, { connection_id: id, status: 'connected' });
});
after(async () => {
  await d?.stop();
  await fake?.stop();
});

const read = (address, cid = id) => d.post('/read', { connection_id: cid, address });
const write = (address, value, cid = id) => d.post('/write', { connection_id: cid, address, value });
const count = (re) => d.logs().filter((l) => re.test(l)).length;
const lostRe = /\[S7 Driver\] Connection lost to 127\.0\.0\.1\. Attempting to reconnect\.\.\.$/;
const backRe = /\[S7 Driver\] Reconnected successfully to 127\.0\.0\.1$/;
const hex = (b) => Buffer.from(b).toString('hex');
const connect = (port, extra = {}) => d.post('/connect', { protocol: 's7', ip: '127.0.0.1', port, rack: 0, slot: 1, timeout_ms: 1000, ...extra });

async function expectLines(re, n) {
  for (let i = 0; i < 100 && count(re) < n; i++) await sleep(20);
  assert.equal(count(re), n, `lines matching ${re}`);
}

function expectText(res, expected, what) {
  assert.equal(res.status, 500, `${what}: ${res.text}`);
  if (expected instanceof RegExp) assert.match(res.json.error, expected, what);
  else assert.equal(res.json.error, expected, what);
}

test('the connection request carries the TSAPs of rack and slot, and the setup proposes one job each way and 480 bytes', async () => {
  assert.deepEqual(fake.state.connections[0], { srcTsap: 0x0100, dstTsap: 0x0101, tpduSize: 0x0a });
  assert.deepEqual(fake.state.setups[0], { callingJobs: 1, calledJobs: 1, pduLength: 480 });
  for (const [rack, slot, tsap] of [[1, 2, 0x0122], [3, 31, 0x017f], [0, 0, 0x0100]]) {
    const n = fake.state.connections.length;
    const res = await connect(fake.port, { rack, slot });
    const cid = `s7:127.0.0.1:${fake.port}:${rack}:${slot}`;
    assert.deepEqual(res.json, { connection_id: cid, status: 'connected' });
    assert.deepEqual(fake.state.connections[n], { srcTsap: 0x0100, dstTsap: tsap, tpduSize: 0x0a }, `rack ${rack} slot ${slot}`);
    await d.post('/disconnect', { connection_id: cid });
  }
  for (let i = 0; i < 100 && fake.state.open > 1; i++) await sleep(20);
  assert.equal(fake.state.open, 1, '/disconnect closes the TCP connection');
});

test('a rack or slot the TSAP cannot carry answers 400 and connects nothing', async () => {
  const accepted = fake.state.accepted;
  const cases = [
    [{ rack: 8 }, 'rack out of range 0-7: 8'],
    [{ rack: -1 }, 'rack out of range 0-7: -1'],
    [{ slot: 32 }, 'slot out of range 0-31: 32'],
    [{ rack: 0, slot: -1 }, 'slot out of range 0-31: -1'],
  ];
  for (const [extra, text] of cases) {
    const res = await connect(fake.port, extra);
    assert.equal(res.status, 400, text);
    assert.deepEqual(res.json, { connection_id: '', status: 'error', error: text });
  }
  assert.equal(fake.state.accepted, accepted, 'no TCP connection was made');
});

test('each read and write is one item in the data-block area at the bit address of its byte', async () => {
  const item = { itemCount: 1, spec: '120a10', transport: 0x02, area: 0x84 };
  const last = () => fake.state.requests.at(-1);
  const cases = [
    [() => write('DB1.DBD4', 3.14), { kind: 'write', db: 1, count: 4, bitAddress: 32, dataTransport: 4, dataBits: 32, data: '4048f5c3' }],
    [() => read('DB1.DBD4'), { kind: 'read', db: 1, count: 4, bitAddress: 32 }, { value: 3.140000104904175, datatype: 'float' }],
    [() => write('DB7.DBW10', -2), { kind: 'write', db: 7, count: 2, bitAddress: 80, dataTransport: 4, dataBits: 16, data: 'fffe' }],
    [() => read('DB7.DBW10'), { kind: 'read', db: 7, count: 2, bitAddress: 80 }, { value: -2, datatype: 'int' }],
    [() => write('DB300.DBB1000', 200), { kind: 'write', db: 300, count: 1, bitAddress: 8000, dataTransport: 4, dataBits: 8, data: 'c8' }],
    [() => read('DB300.DBB1000'), { kind: 'read', db: 300, count: 1, bitAddress: 8000 }, { value: 200, datatype: 'int' }],
    [() => read('DB300.DBX1000.3'), { kind: 'read', db: 300, count: 1, bitAddress: 8000 }, { value: true, datatype: 'boolean' }],
    [() => write('DB65535.DBB2097151', 5), { kind: 'write', db: 65535, count: 1, bitAddress: 0xfffff8, dataTransport: 4, dataBits: 8, data: '05' }],
    [() => read('DB65535.DBD2097151'), { kind: 'read', db: 65535, count: 4, bitAddress: 0xfffff8 }, { value: 1.2037062152420224e-35, datatype: 'float' }],
  ];
  fake.set(65535, 2097152, [0x80, 0, 0]);
  for (const [call, want, answer] of cases) {
    const n = fake.state.requests.length;
    const res = await call();
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json, answer ?? { status: 'success' });
    assert.equal(fake.state.requests.length, n + 1, 'one request');
    const got = { ...last(), data: last().data && hex(last().data) };
    delete got.byte;
    if (!got.data) delete got.data;
    assert.deepEqual(got, { ...item, ...want });
  }
  // A bit: the byte is read, then written back with the one bit changed.
  fake.set(300, 1001, [0x81]);
  const n = fake.state.requests.length;
  assert.deepEqual((await write('DB300.DBX1001.6', 1)).json, { status: 'success' });
  const [r, w] = fake.state.requests.slice(n);
  assert.equal(fake.state.requests.length, n + 2);
  assert.deepEqual([r.kind, r.db, r.count, r.bitAddress], ['read', 300, 1, 8008]);
  assert.deepEqual([w.kind, w.db, w.count, w.bitAddress, hex(w.data)], ['write', 300, 1, 8008, 'c1']);
});

test('DB numbers and offsets that do not fit the wire are refused and nothing is sent', async () => {
  const cases = [
    ['DB0.DBB0', 'DB number out of range 1-65535: 0'],
    ['DB65536.DBB0', 'DB number out of range 1-65535: 65536'],
    ['DB-1.DBW0', 'DB number out of range 1-65535: -1'],
    ['DB1.DBD2097152', 'offset out of range 0-2097151: 2097152'],
    ['DB1.DBB-1', 'offset out of range 0-2097151: -1'],
    ['DB1.DBX2097152.0', 'offset out of range 0-2097151: 2097152'],
    ['DB1.DBX-8.0', 'offset out of range 0-2097151: -8'],
  ];
  const n = fake.state.requests.length;
  const lost = count(lostRe);
  for (const [address, text] of cases) {
    expectText(await read(address), text, `read ${address}`);
    expectText(await write(address, 1), text, `write ${address}`);
  }
  assert.equal(fake.state.requests.length, n, 'nothing sent');
  assert.equal(count(lostRe), lost, 'the link is left alone');
});

// One failing call from a working link: its text, then the next call
// reconnects (both lines, one new TCP connection) and succeeds.
async function expectDroppedFailure(call, text, what) {
  const lost = count(lostRe);
  const back = count(backRe);
  const accepted = fake.state.accepted;
  expectText(await call(), text, what);
  const res = await read('DB1.DBB0');
  assert.equal(res.status, 200, `${what}: the next call: ${res.text}`);
  await expectLines(lostRe, lost + 1);
  await expectLines(backRe, back + 1);
  assert.equal(fake.state.accepted, accepted + 1, `${what}: one reconnect`);
}

test('item return codes other than success', async () => {
  const codes = [
    [T.addressOutOfRange, 'CPU : Address out of range'],
    [T.invalidTransport, 'CPU : Invalid Transport size'],
    [T.sizeMismatch, 'CPU : Data size mismatch'],
    [T.notAvailable, 'CPU : Item not available'],
    [T.otherCode, 'CLI : function refused by CPU (Unknown error)'],
  ];
  for (const [db, text] of codes) {
    await expectDroppedFailure(() => read(`DB${db}.DBD0`), `failed to read DB: ${text}`, `read DB${db}`);
    await expectDroppedFailure(() => write(`DB${db}.DBW2`, 1), `failed to write S7 DB: ${text}`, `write DB${db}`);
    await expectDroppedFailure(() => write(`DB${db}.DBX0.1`, true), `failed to read DB for modifying bit: ${text}`, `bit DB${db}`);
  }
  await expectDroppedFailure(() => write(`DB${T.writeRefused}.DBB0`, 1), 'failed to write S7 DB: CPU : Address out of range', 'byte write refused');
  await expectDroppedFailure(() => write(`DB${T.writeRefused}.DBX0.1`, true), 'failed to write modified bit back: CPU : Address out of range', 'bit write-back refused');
});

test('malformed replies and silence', async () => {
  const cases = [
    [() => read(`DB${T.shortRead}.DBB0`), "failed to read DB: ISO : Invalid Buffer passed to Send/Receive'20'"],
    [() => read(`DB${T.tinyTpkt}.DBB0`), 'failed to read DB: s7: invalid pdu'],
    [() => read(`DB${T.hugeTpkt}.DBW0`), 'failed to read DB: s7: invalid pdu'],
    [() => write(`DB${T.hugeTpkt}.DBW0`, 1), 'failed to write S7 DB: s7: invalid pdu'],
    [() => write(`DB${T.longWriteReply}.DBB0`, 1), 'failed to write S7 DB: ISO : Invalid PDU received'],
    [() => write(`DB${T.longWriteReply}.DBX0.0`, 1), 'failed to write modified bit back: ISO : Invalid PDU received'],
    [() => read(`DB${T.silent}.DBB0`), /^failed to read DB: .*i\/o timeout/],
    [() => write(`DB${T.silent}.DBD0`, 1), /^failed to write S7 DB: .*i\/o timeout/],
    [() => read(`DB${T.hangUp}.DBB0`), /^failed to read DB: .+/],
  ];
  for (const [call, text] of cases) await expectDroppedFailure(call, text, String(text));
});

test('a write queued behind a slow call gives up after the timeout, names the controller and never reaches it', async () => {
  // The bit write reads its byte and writes it back: two slow exchanges
  // hold the controller for longer than the queued write may wait.
  const n = fake.state.requests.length;
  const holder = write(`DB${T.slow}.DBX0.1`, 1);
  for (let i = 0; i < 100 && fake.state.requests.length === n; i++) await sleep(10);
  const queued = await write('DB1.DBB50', 77);
  expectText(queued, new RegExp(`^device 127\\.0\\.0\\.1:${fake.port} busy: waited (\\d+) ms for another request to finish; nothing was sent$`), 'queued');
  assert.ok(Number(/waited (\d+) ms/.exec(queued.json.error)[1]) >= 1000, 'waits the whole timeout');
  assert.deepEqual((await holder).json, { status: 'success' });
  await sleep(SLOW_MS);
  assert.deepEqual(fake.state.requests.slice(n).map((r) => r.db), [T.slow, T.slow], 'only the holder reached the controller');
  assert.equal(hex(fake.bytes(1, 50, 1)), '00');
  assert.deepEqual((await write('DB1.DBB50', 77)).json, { status: 'success' }, 'the next write goes through');
});

test('a 7-byte TPKT ahead of the reply is skipped', async () => {
  const accepted = fake.state.accepted;
  fake.set(T.spacer, 4, [0x12, 0x34]);
  assert.deepEqual((await read(`DB${T.spacer}.DBW4`)).json, { value: 0x1234, datatype: 'int' });
  assert.deepEqual((await read('DB1.DBB0')).json, { value: 0, datatype: 'int' });
  assert.equal(fake.state.accepted, accepted, 'the link stays up');
});

test('handshake replies the client refuses fail /connect with 500, and pool nothing', async () => {
  const cases = [
    [H.ccShort, 'S7 TCP connection failed: ISO : Invalid PDU received'],
    [H.ccLong, 'S7 TCP connection failed: ISO : Invalid PDU received'],
    [H.ccNotConfirm, 'S7 TCP connection failed: errIsoConnect'],
    [H.setupShort, 'S7 TCP connection failed: CLI : Error in PDU negotiation'],
    [H.setupErrorClass, 'S7 TCP connection failed: CLI : Error in PDU negotiation'],
    [H.setupPduZero, 'S7 TCP connection failed: CLI : Error in PDU negotiation'],
    [H.silent, /^S7 TCP connection failed: .*i\/o timeout/],
  ];
  for (const [handshake, text] of cases) {
    const peer = await startFakeS7({ handshake });
    try {
      const res = await connect(peer.port);
      expectText(res, text, handshake);
      assert.equal(res.json.connection_id, '', handshake);
      assert.equal(res.json.status, 'error', handshake);
      const r = await read('DB1.DBB0', `s7:127.0.0.1:${peer.port}:0:1`);
      assert.equal(r.status, 404, `${handshake}: nothing pooled`);
    } finally {
      await peer.stop();
    }
  }
});

test('a reconnect refused in the handshake answers the reconnection text, and the next call tries again', async () => {
  const peer = await startFakeS7();
  const cid = `s7:127.0.0.1:${peer.port}:0:1`;
  try {
    assert.equal((await connect(peer.port)).status, 200);
    const cases = [
      [H.ccShort, 'reconnection failed: S7 TCP connection failed: ISO : Invalid PDU received'],
      [H.ccNotConfirm, 'reconnection failed: S7 TCP connection failed: errIsoConnect'],
      [H.setupErrorClass, 'reconnection failed: S7 TCP connection failed: CLI : Error in PDU negotiation'],
    ];
    peer.dropConnections();
    expectText(await read('DB1.DBB0', cid), /^failed to read DB: .+/, 'the read that finds the link gone');
    const lost = count(lostRe);
    for (const [handshake, text] of cases) {
      peer.handshake = handshake;
      expectText(await read('DB1.DBB0', cid), text, handshake);
      expectText(await write('DB1.DBB0', 'not a byte', cid), text, `${handshake}, write`);
    }
    await expectLines(lostRe, lost + 2 * cases.length);
    const back = count(backRe);
    peer.handshake = H.ok;
    assert.deepEqual((await read('DB1.DBB0', cid)).json, { value: 0, datatype: 'int' });
    await expectLines(backRe, back + 1);
  } finally {
    await d.post('/disconnect', { connection_id: cid });
    await peer.stop();
  }
});

test('a connect that hangs in the handshake does not hold up reads on another controller', async () => {
  const peer = await startFakeS7({ handshake: H.silent });
  try {
    let settled = false;
    const hanging = connect(peer.port, { timeout_ms: 3000 }).finally(() => { settled = true; });
    for (let i = 0; i < 100 && peer.state.accepted === 0; i++) await sleep(10);
    assert.equal(peer.state.accepted, 1, 'the hanging connect reached its listener');
    for (let i = 0; i < 5; i++) {
      const res = await read('DB1.DBB0');
      assert.deepEqual(res.json, { value: 0, datatype: 'int' });
      assert.equal(settled, false, 'the read was answered while the connect still hung');
    }
    expectText(await hanging, /^S7 TCP connection failed: .*i\/o timeout/, 'hanging connect');
  } finally {
    await peer.stop();
  }
});

test('the client logs one line when a reply does not arrive, and nothing for good exchanges', async () => {
  assert.equal((await read('DB1.DBB0')).status, 200);
  let logs = d.logs().length;
  for (const call of [() => read('DB1.DBD0'), () => write('DB1.DBW0', 7), () => write('DB1.DBX3.3', true), () => read('DB1.DBX3.3')]) {
    assert.equal((await call()).status, 200);
  }
  await sleep(100);
  assert.deepEqual(d.logs().slice(logs), [], 'no tracing of good exchanges');

  expectText(await read(`DB${T.silent}.DBB0`), /^failed to read DB: .*i\/o timeout/, 'silent');
  await sleep(100);
  const lines = d.logs().slice(logs);
  assert.equal(lines.length, 1, lines.join('\n'));
  assert.match(lines[0], /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d .*i\/o timeout/);

  assert.equal((await read('DB1.DBB0')).status, 200); // reconnects
  logs = d.logs().length;
  expectText(await read(`DB${T.shortRead}.DBB0`), /^failed to read DB: ISO : Invalid Buffer/, 'short read');
  await sleep(100);
  assert.deepEqual(d.logs().slice(logs), [], 'a reply whose first four bytes arrived logs nothing');
  assert.equal((await read('DB1.DBB0')).status, 200);
});
