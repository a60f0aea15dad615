// S7 batches through HTTP against the snap7 server: a batch read answers
// every address as its single read does (values, datatypes and error
// texts, bad addresses among good ones, points past a block's end next to
// points inside it, blocks that do not exist, more points than one job
// carries); a batch write lands in request order (the later of two writes
// to one point is what the block holds, bits keep their neighbours) and
// answers every item as its single write does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon } from './lib/daemon.mjs';
import { startSnap7Server } from './peers/s7_peers.mjs';

let d;
let plc;
let ID;

before(async () => {
  plc = await startSnap7Server({ dbs: { 1: 256, 2: 64 } });
  ID = `s7:127.0.0.1:${plc.port}:0:1`;
  d = await startDaemon();
  const res = await d.post('/connect', { protocol: 's7', ip: '127.0.0.1', port: plc.port, rack: 0, slot: 1 });
  assert.deepEqual(res.json, { connection_id: ID, status: 'connected' });
});
after(async () => {
  await d?.stop();
  await plc?.close();
});

const hex = (bytes) => Buffer.from(bytes).toString('hex');

// What a single read of `address` answers, in the form of a batch entry.
async function singleRead(address) {
  const res = await d.post('/read', { connection_id: ID, address });
  if (res.status === 200) return res.json;
  assert.equal(typeof res.json?.error, 'string', `${address}: ${res.text}`);
  return { value: null, datatype: '', error: res.json.error };
}

async function singleWrite(address, value) {
  const res = await d.post('/write', { connection_id: ID, address, value });
  if (res.status === 200) return res.json;
  assert.equal(typeof res.json?.error, 'string', `${address}: ${res.text}`);
  return { status: 'error', error: res.json.error };
}

async function batchRead(addresses) {
  const res = await d.post('/read', { connection_id: ID, addresses });
  assert.equal(res.status, 200, res.text);
  assert.equal(res.json.results.length, addresses.length);
  return res.json.results;
}

async function batchWrite(writes) {
  const res = await d.post('/write', { connection_id: ID, writes });
  assert.equal(res.status, 200, res.text);
  assert.equal(res.json.results.length, writes.length);
  return res.json.results;
}

test('a batch read answers every address as its single read does', async () => {
  plc.set(1, 0, [0x40, 0x48, 0xf5, 0xc3, 0xff, 0xfe, 0xfe, 0x80, 0x12, 0x34]);
  plc.set(2, 60, [0xbf, 0xc0, 0x00, 0x00]);
  const spread = [];
  // 30 bytes 6 apart: too far apart to merge, more than the 20 items a job
  // carries.
  for (let k = 0; k < 30; k++) {
    plc.set(1, 12 + k * 6, [k]);
    spread.push(`DB1.DBB${12 + k * 6}`);
  }
  const addresses = [
    'DB1.DBD0', 'DB1.DBW4', 'DB1.DBB6', 'DB1.DBX7.7', 'db1.dbx7.0', 'DB1.DBW8', 'DB1.DBD0.9',
    'DB1.DBW4', // the same point twice
    'not an address', 'DB0.DBB0', 'DB1.DBQ0', 'DB1.DBX0', 'DB1.DBX0.8', 'DB70000.DBB0', 'DB1.DBW2097152',
    'DB2.DBD60', 'DB2.DBW62', 'DB2.DBD62', 'DB2.DBB64', // the last two past the block's end, next to points inside it
    'DB9.DBB0', 'DB9.DBW2', // no such block
    ...spread, // more points than one job carries
  ];
  const results = await batchRead(addresses);
  const ok = results.filter((r) => r.error === undefined).length;
  assert.equal(ok, 8 + 2 + spread.length, JSON.stringify(results));
  for (let i = 0; i < addresses.length; i++) {
    assert.deepEqual(results[i], await singleRead(addresses[i]), addresses[i]);
  }
  assert.deepEqual(results[0], { value: 3.140000104904175, datatype: 'float' });
  assert.deepEqual(results[16], { value: 0, datatype: 'int' });
  assert.equal(results[17].value, null);
  assert.equal(results[17].datatype, '');
  assert.match(results[17].error, /^failed to read DB: /);
  assert.deepEqual(results[15], { value: -1.5, datatype: 'float' });
  assert.deepEqual(results[addresses.length - 1], { value: 29, datatype: 'int' });
});

test('a batch write lands in order and answers every item as its single write does', async () => {
  plc.set(1, 100, Buffer.alloc(16, 0xaa));
  plc.set(1, 120, [0xa5]);
  const writes = [
    { address: 'DB1.DBW100', value: 1 },
    { address: 'DB1.DBB102', value: 2 },
    { address: 'DB1.DBX120.1', value: true }, // 0xA5 -> 0xA7
    { address: 'DB1.DBD104', value: 1.5 },
    { address: 'DB1.DBW100', value: '4660' }, // the later write to one point wins
    { address: 'DB1.DBQ0', value: 1 },
    { address: 'DB1.DBB108', value: 300 },
    { address: 'DB1.DBX120.9', value: true },
    { address: 'DB1.DBB109', value: 66 },
    { address: 'DB1.DBX120.7', value: 'yes' },
    { address: 'DB1.DBX120.7', value: 'FALSE' }, // 0xA7 -> 0x27
    { address: 'DB2.DBD62', value: 1 }, // past the block's end
    { address: 'DB9.DBB0', value: 1 }, // no such block
    { address: 'DB2.DBB63', value: 7 },
    { address: 'DB1.DBX120.0', value: 0 }, // 0x27 -> 0x26
  ];
  const results = await batchWrite(writes);
  const failed = [5, 6, 7, 9, 11, 12];
  results.forEach((r, i) => {
    if (failed.includes(i)) assert.equal(r.status, 'error', `${writes[i].address}: ${JSON.stringify(r)}`);
    else assert.deepEqual(r, { status: 'success' }, `${writes[i].address}: ${JSON.stringify(r)}`);
  });
  assert.equal(hex(plc.get(1, 100, 12)), '1234' + '02' + 'aa' + '3fc00000' + 'aa' + '42' + 'aaaa');
  assert.equal(hex(plc.get(1, 120, 1)), '26');
  assert.equal(hex(plc.get(2, 63, 1)), '07');

  // Read back through a batch, as single reads see it.
  const back = await batchRead(['DB1.DBW100', 'DB1.DBB102', 'DB1.DBD104', 'DB1.DBB109', 'DB1.DBX120.1', 'DB1.DBX120.7']);
  assert.deepEqual(back.map((r) => r.value), [4660, 2, 1.5, 66, true, false]);

  // The single writes answer the same, item by item.
  for (let i = 0; i < writes.length; i++) {
    assert.deepEqual(results[i], await singleWrite(writes[i].address, writes[i].value), writes[i].address);
  }
});
