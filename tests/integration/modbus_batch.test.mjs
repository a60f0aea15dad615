// Batch reads and writes through HTTP against the pymodbus server: results
// identical to single reads of the same points, bad items failing alone, a
// merged read over the end of the register map answered point by point,
// writes read back in order, and the request-level refusals.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon } from './lib/daemon.mjs';
import { startPymodbusTcp } from './peers/modbus_peers.mjs';

const PORT = 15024;
const ID = `modbus:tcp:127.0.0.1:${PORT}:1`;
let d;
let server;

before(async () => {
  server = await startPymodbusTcp(PORT);
  d = await startDaemon();
  const res = await d.post('/connect', { protocol: 'modbus-tcp', ip: '127.0.0.1', port: PORT });
  assert.equal(res.status, 200, res.text);
});
after(async () => {
  await d?.stop();
  await server?.stop();
});

const readMany = (addresses) => d.post('/read', { connection_id: ID, addresses });
const writeMany = (writes) => d.post('/write', { connection_id: ID, writes });

// Each entry of the batch answer is the body of the single /read.
async function expectSameAsSingles(addresses) {
  const batch = await readMany(addresses);
  assert.equal(batch.status, 200, batch.text);
  const singles = [];
  for (const address of addresses) singles.push((await d.post('/read', { connection_id: ID, address })).json);
  assert.deepEqual(batch.json, { results: singles });
  return batch.json.results;
}

test('a batch answers as single reads of its points, bad items alone', async () => {
  const results = await expectSameAsSingles([
    'hr:0', 'hr-int32:2', 'hr-float:12', 'hr-double:20', 'hr-string:28:3', 'hr-bit:34:15', 'hr:40:3',
    'coil:0', 'coil:0:10', 'di:1', 'ir-float:12', 'hr:nope', 'bogus:1', 'hr:199',
  ]);
  assert.deepEqual(results[0], { value: 65535, datatype: 'int' });
  assert.deepEqual(results[2], { value: 1.100000023841858, datatype: 'float' });
  assert.equal(results[11].datatype, '');
  assert.match(results[11].error, /invalid Modbus register\/coil address/);
});

test('a merged read the device refuses is read point by point', async () => {
  // 198 and 201 share a request that runs past the map's end at 200.
  const results = await expectSameAsSingles(['hr:198', 'hr:201', 'hr:197']);
  assert.deepEqual(results[0], { value: 0, datatype: 'int' });
  assert.match(results[1].error, /failed to read holding registers at 201 \(qty 1\): .*illegal data address/);
});

test('writes land in order and read back', async () => {
  const res = await writeMany([
    { address: 'hr:100', value: 1 }, { address: 'hr:101', value: 2 }, { address: 'hr-float:102', value: 2.5 },
    { address: 'coil:100', value: true }, { address: 'coil:101', value: true },
    { address: 'hr-bit:104:3', value: true }, { address: 'hr:100', value: 9 },
    { address: 'ir:0', value: 1 }, { address: 'hr:105', value: 'abc' },
  ]);
  assert.equal(res.status, 200, res.text);
  assert.deepEqual(res.json.results.slice(0, 7), Array(7).fill({ status: 'success' }));
  assert.deepEqual(res.json.results[7], { status: 'error', error: "cannot write to read-only target 'ir'" });
  assert.equal(res.json.results[8].status, 'error');
  const single = await d.post('/write', { connection_id: ID, address: 'hr:105', value: 'abc' });
  assert.equal(res.json.results[8].error, single.json.error);
  const back = await readMany(['hr:100', 'hr:101', 'hr-float:102', 'coil:100:2', 'hr:104', 'hr:105']);
  assert.deepEqual(back.json.results, [
    { value: 9, datatype: 'int' }, { value: 2, datatype: 'int' }, { value: 2.5, datatype: 'float' },
    { value: [true, true], datatype: 'dataset' }, { value: 8, datatype: 'int' }, { value: 0, datatype: 'int' },
  ]);
});

test('requests of the wrong shape are refused whole', async () => {
  const cases = [
    [{ connection_id: ID, address: 'hr:0', addresses: ['hr:1'] }, 400, 'give either address or addresses, not both'],
    [{ connection_id: ID, addresses: [] }, 400, 'addresses must hold at least one item'],
    [{ connection_id: ID, addresses: ['hr:0', 1] }, 400, 'addresses[1] is not a string'],
    [{ connection_id: ID, addresses: Array(10001).fill('hr:0') }, 400,
      'addresses holds 10001 items; at most 10000 are allowed'],
    [{ connection_id: 'nope', addresses: ['hr:0'] }, 404, "connection 'nope' not found or has been disconnected"],
  ];
  for (const [body, status, error] of cases) {
    const res = await d.post('/read', body);
    assert.equal(res.status, status, res.text);
    assert.deepEqual(res.json, { value: null, datatype: '', error });
  }
  const res = await d.post('/write', { connection_id: ID, writes: [{ value: 1 }] });
  assert.deepEqual([res.status, res.json], [400, { status: 'error', error: 'writes[0] is not an object with a string address' }]);
});

test('10,000 points in one request', async () => {
  const addresses = Array.from({ length: 10000 }, (_, i) => `hr:${i % 200}`);
  const res = await readMany(addresses);
  assert.equal(res.status, 200);
  assert.equal(res.json.results.length, 10000);
  assert.deepEqual(res.json.results[40], { value: 12, datatype: 'int' });
});
