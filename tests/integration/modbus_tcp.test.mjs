// Modbus TCP through HTTP against the pymodbus server: every data type and
// byte order read and written back, blocks, strings, the bit
// read-modify-write, read-only targets, identifiers and defaults, and the
// reconnect after the server went away and came back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon } from './lib/daemon.mjs';
import { startPymodbusTcp, startFakeModbus, TRIGGER } from './peers/modbus_peers.mjs';

const PORT = 15021;
const ID = `modbus:tcp:127.0.0.1:${PORT}:1`;
let d;
let server;

before(async () => {
  server = await startPymodbusTcp(PORT);
  d = await startDaemon();
  const res = await d.post('/connect', { protocol: 'modbus-tcp', ip: '127.0.0.1', port: PORT });
  assert.deepEqual(res.json, { connection_id: ID, status: 'connected' });
});
after(async () => {
  await d?.stop();
  await server?.stop();
});

const read = (address, id = ID) => d.post('/read', { connection_id: id, address });
const write = (address, value, id = ID) => d.post('/write', { connection_id: id, address, value });
const linesMatching = (re) => d.logs().filter((l) => re.test(l)).length;

// Log lines travel on another pipe than the HTTP answer: wait for them.
async function expectLines(re, n) {
  for (let i = 0; i < 100 && linesMatching(re) < n; i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal(linesMatching(re), n, `lines matching ${re}`);
}

async function expectRead(address, value, datatype, id = ID) {
  const res = await read(address, id);
  assert.equal(res.status, 200, `${address}: ${res.text}`);
  assert.deepEqual(res.json, { value, datatype }, address);
  return res;
}

test('every data type reads from the known registers', async () => {
  const cases = [
    ['hr:0', 65535, 'int'], ['holding:0', 65535, 'int'], ['hr-int16:0', -1, 'int'],
    ['hr-int32:2', -2, 'int'], ['hr-int32-swapped:4', -2, 'int'], ['hr-int32-cdab:4', -2, 'int'],
    ['hr-uint32:6', 4294967295, 'int'], ['hr-uint32-swapped:6', 4294967295, 'int'],
    ['hr-int64:8', -1, 'int'], ['hr-int64:44', 9223372036854775807n, 'int'],
    ['hr-float:12', 1.100000023841858, 'float'], ['hr-float32:12', 1.100000023841858, 'float'],
    ['hr-float-abcd:12', 1.100000023841858, 'float'], ['holding-register-float:12', 1.100000023841858, 'float'],
    ['hr-float-swapped:14', 1.100000023841858, 'float'], ['hr-float-cdab:14', 1.100000023841858, 'float'],
    ['hr-float-badc:16', 1.100000023841858, 'float'], ['hr-float-dcba:18', 1.100000023841858, 'float'],
    ['hr-double:20', 1.5, 'float'], ['hr-float64:20', 1.5, 'float'],
    ['hr-double-swapped:24', 1.5, 'float'], ['hr-float64-swapped:24', 1.5, 'float'],
    ['hr-string:28:3', 'ABC', 'string'], ['hr-string-swapped:32:2', 'ABC', 'string'],
    ['hr-string:48:5', 'Hi there  ', 'string'],
    ['hr-bit:34:15', true, 'boolean'], ['hr-bit:34:14', false, 'boolean'], ['hr-bit:34', false, 'boolean'],
    ['hr:40:3', [12, 0, 65535], 'dataset'], ['hr-int16:40:3', [12, 0, -1], 'dataset'],
    ['coil:0', true, 'boolean'], ['coils:1', false, 'boolean'],
    ['coil:0:10', [true, false, true, false, false, false, false, false, false, true], 'dataset'],
    ['di:1', true, 'boolean'], ['discrete-input:0', false, 'boolean'], ['di:0:4', [false, true, true, false], 'dataset'],
    ['ir:0', 65535, 'int'], ['input:0', 65535, 'int'], ['ir-int16:0', -1, 'int'], ['ir-float-dcba:18', 1.100000023841858, 'float'],
    ['ir-double-swapped:24', 1.5, 'float'], ['ir-string:28:2', 'ABC', 'string'], ['ir-bit:34:15', true, 'boolean'],
    ['ir:40:3', [12, 0, 65535], 'dataset'], ['input-register-float:12', 1.100000023841858, 'float'],
  ];
  for (const [address, value, datatype] of cases) {
    if (typeof value === 'bigint') {
      const res = await read(address);
      assert.equal(res.text, `{"value":${value},"datatype":"${datatype}"}\n`, address);
    } else {
      await expectRead(address, value, datatype);
    }
  }
});

test('unsigned 64-bit registers answer their unsigned value', async () => {
  for (const address of ['hr-uint64:8', 'ir-uint64:8']) {
    const res = await read(address);
    assert.equal(res.text, '{"value":18446744073709551615,"datatype":"int"}\n');
  }
});

test('a NaN pattern answers with the float type and a null value', async () => {
  const res = await read('hr-float:36');
  assert.equal(res.status, 200);
  assert.equal(res.text, '{"value":null,"datatype":"float"}\n');
});

test('every type and byte order written, read back, and laid out on the wire', async () => {
  // [address written, value, address read back, value read, raw registers at 100 as a block]
  const cases = [
    ['hr:100', 65535, 'hr:100', 65535, [65535]],
    ['hr:100', -1, 'hr-int16:100', -1, [65535]],
    ['hr:100', 3.9, 'hr:100', 3, [3]],
    ['hr-int16:100', -2, 'hr-int16:100', -2, [65534]],
    ['hr-uint16:100', -32768, 'hr:100', 32768, [32768]],
    ['hr-int32:100', -123456, 'hr-int32:100', -123456, [0xfffe, 0x1dc0]],
    ['hr-int32-swapped:100', -123456, 'hr-int32-swapped:100', -123456, [0x1dc0, 0xfffe]],
    ['hr-uint32:100', 4000000000, 'hr-uint32:100', 4000000000, [0xee6b, 0x2800]],
    ['hr-uint32-cdab:100', 4000000000, 'hr-uint32-swapped:100', 4000000000, [0x2800, 0xee6b]],
    ['hr-int64:100', -9007199254740991, 'hr-int64:100', -9007199254740991, [0xffe0, 0, 0, 1]],
    ['hr-uint64:100', 1.5, 'hr-uint64:100', 1, [0, 0, 0, 1]],
    ['hr-float:100', 1.1, 'hr-float:100', 1.100000023841858, [0x3f8c, 0xcccd]],
    ['hr-float-swapped:100', 1.1, 'hr-float-cdab:100', 1.100000023841858, [0xcccd, 0x3f8c]],
    ['hr-float-badc:100', 1.1, 'hr-float-badc:100', 1.100000023841858, [0x8c3f, 0xcdcc]],
    ['hr-float-dcba:100', 1.1, 'hr-float-dcba:100', 1.100000023841858, [0xcdcc, 0x8c3f]],
    ['hr-float32:100', -2, 'hr-float32:100', -2, [0xc000, 0]],
    ['hr-double:100', Math.PI, 'hr-double:100', Math.PI, [0x4009, 0x21fb, 0x5444, 0x2d18]],
    ['hr-double-swapped:100', Math.PI, 'hr-float64-swapped:100', Math.PI, [0x2d18, 0x5444, 0x21fb, 0x4009]],
    ['hr-string:100:2', 'ABCDEF', 'hr-string:100:2', 'ABCD', [0x4142, 0x4344]],
    ['hr-string:100:0', 'abc', 'hr-string:100:2', 'abc', [0x6162, 0x6300]],
    ['hr-string-swapped:100:0', 'abc', 'hr-string-swapped:100:2', 'abc', [0x6261, 0x0063]],
    ['hr-string:100:0', 42, 'hr-string:100:1', '42', [0x3432]],
    ['hr-string:100:0', true, 'hr-string:100:2', 'true', [0x7472, 0x7565]],
    ['hr:100:9', [1, 2, 3], 'hr:100:3', [1, 2, 3], [1, 2, 3]],
    ['hr-int16:100:2', [-1, 2.7], 'hr-int16:100:2', [-1, 2], [65535, 2]],
  ];
  for (const [address, value, back, want, raw] of cases) {
    const w = await write(address, value);
    assert.deepEqual(w.json, { status: 'success' }, `${address} ${JSON.stringify(value)}: ${w.text}`);
    const r = await read(back);
    assert.deepEqual(r.json?.value, want, `${address} read back as ${back}`);
    const block = await read(`hr:100:${raw.length}`);
    assert.deepEqual(block.json.value, raw, `${address} registers`);
  }
  // A number the register cannot hold is refused, and nothing is written.
  assert.deepEqual((await write('hr-uint16:100', 65537)).json,
    { status: 'error', error: 'value 65537 out of range for 16-bit register (-32768 to 65535)' });
  assert.deepEqual((await read('hr:100')).json.value, 65535);
  // The default string length writes all ten registers.
  await write('hr:100:10', Array(10).fill(0x4141));
  await write('hr-string:100', 'AB');
  assert.deepEqual((await read('hr:100:10')).json.value, [0x4142, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
  await expectRead('hr-string:100', 'AB', 'string');
  // A full 64-bit unsigned value survives the trip.
  await write('hr-uint64:100', 18446744073709549568);
  assert.equal((await read('hr-uint64:100')).text, '{"value":18446744073709549568,"datatype":"int"}\n');
});

test('coils single and in blocks', async () => {
  assert.deepEqual((await write('coil:20:8', [true, false, true])).json, { status: 'success' });
  await expectRead('coil:20:4', [true, false, true, false], 'dataset');
  assert.deepEqual((await write('coil:30', true)).json, { status: 'success' });
  await expectRead('coil:30', true, 'boolean');
  await write('coil:30', false);
  await expectRead('coil:30', false, 'boolean');
  const many = Array.from({ length: 20 }, (_, i) => i % 3 === 0);
  await write('coils:40:1', many);
  await expectRead('coil:40:20', many, 'dataset');
});

test('the bit read-modify-write keeps the other bits', async () => {
  await write('hr:140', 1);
  await write('hr-bit:140:3', true);
  await expectRead('hr:140', 9, 'int');
  await write('hr-bit:140:0', false);
  await expectRead('hr:140', 8, 'int');
  await write('hr-bit:140:15', true);
  await expectRead('hr:140', 0x8008, 'int');
});

test('read-only targets and value kinds are refused without a reconnect', async () => {
  const before = linesMatching(/Connection lost/);
  const cases = [
    ['di:0', true, "cannot write to read-only target 'discrete'"],
    ['discrete:0:2', [true], "cannot write to read-only target 'discrete'"],
    ['ir:0', 1, "cannot write to read-only target 'ir'"],
    ['ir-float:0', 1, "cannot write to read-only target 'ir'"],
    ['coil:0', 1, 'value must be a boolean for coil write'],
    ['coil:0:8', [], 'cannot write empty coil array'],
    ['coil:0:8', [true, 1], 'elements for block coil write must be booleans'],
    ['coil:0:8', true, 'value for block coil write must be an array of booleans'],
    ['hr:10', true, 'value must be an integer number'],
    ['hr:10', '12', 'value must be an integer number'],
    ['hr:10', null, 'value must be an integer number'],
    ['hr-int32:10', 'x', 'value must be an integer number for 32-bit register'],
    ['hr-uint64:10', {}, 'value must be an integer number for 64-bit register'],
    ['hr-float:10', 'x', 'value must be a floating point or integer number'],
    ['hr-bit:10:1', 1, 'value must be a boolean for bit write'],
    ['hr:10:4', 5, 'value must be an array of numbers for block write'],
    ['hr-int16:10:2', [1, '2'], 'array elements must be numbers'],
    ['hr:10:4', [], "failed to write multiple registers: modbus: quantity '0' must be between '1' and '123',"],
    ['hr-string:10:124', 'x', "failed to write string: modbus: quantity '124' must be between '1' and '123',"],
    ['hr-string:10:0', '', "failed to write string: modbus: quantity '0' must be between '1' and '123',"],
  ];
  for (const [address, value, error] of cases) {
    const res = await write(address, value);
    assert.equal(res.status, 500, address);
    assert.deepEqual(res.json, { status: 'error', error }, address);
  }
  const missing = await d.post('/write', { connection_id: ID, address: 'hr:10' });
  assert.deepEqual(missing.json, { status: 'error', error: 'value must be an integer number' });
  for (const [address, error] of [
    ['hr:0:0', "failed to read holding registers at 0 (qty 0): modbus: quantity '0' must be between '1' and '125',"],
    ['hr:0:126', "failed to read holding registers at 0 (qty 126): modbus: quantity '126' must be between '1' and '125',"],
    ['coil:0:0', "failed to read coil(s) at 0 (qty 0): modbus: quantity '0' must be between '1' and '2000',"],
    ['hr-string:0:0', "failed to read holding registers at 0 (qty 0): modbus: quantity '0' must be between '1' and '125',"],
  ]) {
    const res = await read(address);
    assert.equal(res.status, 500);
    assert.deepEqual(res.json, { value: null, datatype: '', error }, address);
  }
  await expectLines(/Connection lost/, before);
});

test('malformed addresses answer the grammar error, send nothing and log nothing', async () => {
  const logsBefore = d.logs().length;
  const cases = [
    ['hr', 'invalid Modbus address format "hr" (expected type:address or type:address:length/bit)'],
    ['hr:65536', 'invalid Modbus register/coil address "65536": must be 0-65535'],
    ['hr-bit:3:16', 'invalid bit index 16 for hr-bit (must be 0-15)'],
    ['ir-bit:3:99', 'invalid bit index 99 for ir-bit (must be 0-15)'],
    ['foo:1', 'unsupported Modbus register type prefix "foo"'],
    ['hr-int32:1:x', 'invalid Modbus length/bit parameter "x"'],
  ];
  for (const [address, error] of cases) {
    assert.deepEqual((await read(address)).json, { value: null, datatype: '', error });
    assert.deepEqual((await write(address, 1)).json, { status: 'error', error });
  }
  assert.equal(d.logs().length, logsBefore);
});

test('an exception reply costs one reconnect and is answered from the second attempt', async () => {
  const lost = linesMatching(/\[Modbus TCP\] Connection lost to 127\.0\.0\.1:15021\. Reconnecting\.\.\.$/);
  const back = linesMatching(/\[Modbus TCP\] Reconnected successfully to 127\.0\.0\.1:15021$/);
  const res = await read('hr:500');
  assert.deepEqual(res.json, {
    value: null, datatype: '',
    error: "failed to read holding registers at 500 (qty 1): modbus: exception '2' (illegal data address), function '131'",
  });
  await expectLines(/Connection lost to 127\.0\.0\.1:15021/, lost + 1);
  await expectLines(/Reconnected successfully to 127\.0\.0\.1:15021/, back + 1);
  // The second failure left the driver disconnected: the next call reconnects first.
  await expectRead('hr:0', 65535, 'int');
  await expectLines(/Connection lost to 127\.0\.0\.1:15021/, lost + 2);
  const w = await write('hr:500', 1);
  assert.equal(w.json.error, "failed to write single register at 500: modbus: exception '2' (illegal data address), function '134'");
});

test('identifiers and defaults', async () => {
  const cases = [
    [{ protocol: 'modbus', ip: '127.0.0.1', port: PORT }, ID],
    [{ protocol: 'modbus', ip: '127.0.0.1', port: PORT, slave_id: 0, timeout_ms: 700 }, ID],
    [{ protocol: 'modbus-tcp', ip: '127.0.0.1', port: PORT, slave_id: 7 }, `modbus:tcp:127.0.0.1:${PORT}:7`],
    [{ protocol: 'modbus', ip: '127.0.0.1', port: PORT, slave_id: 255 }, `modbus:tcp:127.0.0.1:${PORT}:255`],
  ];
  for (const [body, id] of cases) {
    const res = await d.post('/connect', body);
    assert.deepEqual(res.json, { connection_id: id, status: 'connected' }, JSON.stringify(body));
    await expectRead('hr:0', 65535, 'int', id);
  }
  // Connecting the same target twice builds one driver: one connecting line.
  await expectLines(new RegExp(`Connecting to Modbus TCP Server at 127\\.0\\.0\\.1:${PORT} \\(SlaveID: 1\\)$`), 1);
  await expectLines(/Connecting to Modbus TCP Server at 127\.0\.0\.1:15021 \(SlaveID: 255\)$/, 1);
  // The default port is 502; nothing listens there, so the connect fails with the network's text.
  const res = await d.post('/connect', { protocol: 'modbus', ip: '127.0.0.1' });
  assert.equal(res.status, 500);
  assert.deepEqual(res.json, {
    connection_id: '', status: 'error',
    error: 'Modbus TCP connection failed: dial tcp 127.0.0.1:502: connect: Connection refused',
  });
  await d.waitForLog(/Connecting to Modbus TCP Server at 127\.0\.0\.1:502 \(SlaveID: 1\)$/);
  const v6 = await d.post('/connect', { protocol: 'modbus', ip: '::1', port: PORT });
  assert.deepEqual(v6.json, {
    connection_id: '', status: 'error',
    error: `Modbus TCP connection failed: dial tcp: address ::1:${PORT}: too many colons in address`,
  });
});

test('unit identifier 255 goes out as 255 on the wire; 256 is refused, never sent as 0', async () => {
  const fake = await startFakeModbus();
  try {
    const refused = await d.post('/connect', { protocol: 'modbus', ip: '127.0.0.1', port: fake.port, slave_id: 256 });
    assert.equal(refused.status, 400);
    assert.deepEqual(refused.json, { connection_id: '', status: 'error', error: 'slave_id out of range 1-255: 256' });
    assert.equal(fake.state.requests.length, 0);
    const res = await d.post('/connect', { protocol: 'modbus', ip: '127.0.0.1', port: fake.port, slave_id: 255 });
    assert.equal(res.json.connection_id, `modbus:tcp:127.0.0.1:${fake.port}:255`);
    await expectRead('hr:0', 0, 'int', res.json.connection_id);
    assert.equal(fake.state.requests.at(-1).unit, 255);
    assert.equal(fake.state.requests.at(-1).tid, 1, 'transaction identifiers count from 1');
  } finally {
    await fake.stop();
  }
});

test('ports beyond 16 bits are refused, never wrapped onto another port', async () => {
  const fake = await startFakeModbus();
  try {
    // Both numbers wrap onto the fake device's port in 16 bits.
    for (const port of [fake.port + 65536, fake.port + 4294967296]) {
      for (const protocol of ['modbus', 'modbus-tcp', 's7']) {
        const res = await d.post('/connect', { protocol, ip: '127.0.0.1', port });
        assert.equal(res.status, 400, `${protocol} ${port}`);
        assert.deepEqual(res.json, { connection_id: '', status: 'error', error: `port out of range 1-65535: ${port}` });
      }
    }
    assert.equal(fake.state.connections, 0, 'nothing connected');
  } finally {
    await fake.stop();
  }
});

test('a silent device does not hold up another device', async () => {
  const fake = await startFakeModbus();
  try {
    const slow = await d.post('/connect', { protocol: 'modbus', ip: '127.0.0.1', port: fake.port, slave_id: 3, timeout_ms: 1500 });
    const order = [];
    const silent = read(`hr:${TRIGGER.silent}`, slow.json.connection_id).then((r) => { order.push('silent'); return r; });
    const quick = read('hr:0').then((r) => { order.push('quick'); return r; });
    const [s, q] = await Promise.all([silent, quick]);
    assert.deepEqual(q.json, { value: 65535, datatype: 'int' });
    assert.match(s.json.error, /i\/o timeout$/);
    assert.deepEqual(order, ['quick', 'silent']);
  } finally {
    await fake.stop();
  }
});

test('the driver reconnects after the server is stopped and started again', async () => {
  const lostRe = /\[Modbus TCP\] Connection lost to 127\.0\.0\.1:15021\. Reconnecting\.\.\.$/;
  await expectRead('hr:0', 65535, 'int');
  await server.stop();
  const lost = linesMatching(lostRe);
  // First read after the loss: the first attempt's error; the lost line follows the failed attempt.
  const first = await read('hr:0');
  assert.equal(first.status, 500);
  assert.match(first.json.error, /^failed to read holding registers at 0 \(qty 1\): (read|write) tcp 127\.0\.0\.1:15021: /);
  await expectLines(lostRe, lost + 1);
  // Every later read logs the lost line again and answers the reconnection error.
  for (let i = 0; i < 2; i++) {
    const again = await read('hr:0');
    assert.deepEqual(again.json, {
      value: null, datatype: '',
      error: 'Modbus TCP reconnection failed: Modbus TCP connection failed: dial tcp 127.0.0.1:15021: connect: Connection refused',
    });
    await expectLines(lostRe, lost + 2 + i);
  }
  server = await startPymodbusTcp(PORT);
  await expectRead('hr:0', 65535, 'int');
  await expectLines(lostRe, lost + 4);
  assert.match(d.logs().at(-1), /\[Modbus TCP\] Reconnected successfully to 127\.0\.0\.1:15021$/);
});

test('disconnect and connect again builds a fresh driver', async () => {
  const res = await d.post('/disconnect', { connection_id: ID });
  assert.deepEqual(res.json, { status: 'disconnected' });
  assert.equal((await read('hr:0')).status, 404);
  await d.post('/connect', { protocol: 'modbus', ip: '127.0.0.1', port: PORT });
  await expectRead('hr:0', 65535, 'int');
});
