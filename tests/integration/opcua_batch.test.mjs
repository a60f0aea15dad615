// OPC UA batch reads and writes through HTTP against node-opcua servers
// (peers/opcua_peers.mjs): one with node-opcua's own operation limits and
// one that allows 3 nodes per Read and 2 per Write and refuses more, so a
// batch answers there only when the driver cuts it at the advertised
// limits. Each item answers what its single request answers, bad items
// beside good ones; writes take effect in order and read back; nothing
// reconnects.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon } from './lib/daemon.mjs';
import { startOpcUaPeer } from './peers/opcua_peers.mjs';

let d;
let peer;
let limited;
let ID;
let LIMITED_ID;

before(async () => {
  [peer, limited, d] = await Promise.all([
    startOpcUaPeer(),
    startOpcUaPeer({ operationLimits: { maxNodesPerRead: 3, maxNodesPerWrite: 2 } }),
    startDaemon(),
  ]);
  for (const p of [peer, limited]) {
    const res = await d.post('/connect', { protocol: 'opcua', url: p.url });
    assert.deepEqual(res.json, { connection_id: `opcua:${p.url}`, status: 'connected' }, res.text);
  }
  ID = `opcua:${peer.url}`;
  LIMITED_ID = `opcua:${limited.url}`;
});
after(async () => {
  await d?.stop();
  await peer?.close();
  await limited?.close();
});

const read = (id, address) => d.post('/read', { connection_id: id, address });
const write = (id, address, value) => d.post('/write', { connection_id: id, address, value });
const readMany = (id, addresses) => d.post('/read', { connection_id: id, addresses });
const writeMany = (id, writes) => d.post('/write', { connection_id: id, writes });
const lostRe = /\[OPC UA Driver\] Session lost to /;
const lost = () => d.logs().filter((l) => lostRe.test(l)).length;

const STATUS = {
  BadNodeIdUnknown: 'The node id refers to a node that does not exist in the server address space. StatusBadNodeIdUnknown (0x80340000)',
  BadNotWritable: 'The access level does not allow writing to the Node. StatusBadNotWritable (0x803B0000)',
};

// Mixed good and bad addresses: types of every kind, statuses other than
// Good, a null value, unknown nodes and node ids that do not parse.
const MIXED = [
  'ns=1;s=Int32', 'foo', 'ns=1;s=Double', 'ns=1;s=String', 'ns=1;s=UInt64', 'ns=1;s=Nope',
  'ns=1;s=Uncertain', 'ns=1;s=GoodOverride', 'ns=1;s=Empty', 'ns=70000;i=1', 'ns=1;s=Boolean',
  'ns=1;i=1001', 'ns=1;g=5D4A3B2C-1A2B-4C3D-8E9F-0A1B2C3D4E5F', 'ns=1;b=AQIDBA==', 'ns=2;s=Line1.Temperature',
  'ns=1;s=Int32Array', 'ns=1;s=DateTime', 'ns=1;s=Int32', '', 'ns=1;s=LocalizedText',
];

for (const [name, id] of [['the default limits', () => ID], ['3 nodes per Read', () => LIMITED_ID]]) {
  test(`batch reads answer each item as its single read (${name})`, async () => {
    const lostBefore = lost();
    const res = await readMany(id(), MIXED);
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(Object.keys(res.json), ['results']);
    assert.equal(res.json.results.length, MIXED.length);
    for (const [i, address] of MIXED.entries()) {
      const one = await read(id(), address);
      assert.deepEqual(res.json.results[i], one.json, `${i}: ${JSON.stringify(address)}`);
    }
    // Spot checks of the forms.
    assert.deepEqual(res.json.results[0], { value: -5, datatype: 'int' });
    assert.match(res.json.results[1].error, /^failed to parse Node ID 'foo': ./);
    assert.deepEqual(res.json.results[5], {
      value: null, datatype: '', error: `OPC UA Read status code error: ${STATUS.BadNodeIdUnknown}`,
    });
    assert.deepEqual(res.json.results[8], { value: null, datatype: '', error: 'OPC UA returned null value' });
    // 64-bit integers in full in the answer's text.
    assert.ok(res.text.includes('{"value":18446744073709551615,"datatype":"int"}'), res.text);
    assert.equal(lost(), lostBefore, 'no reconnect');
  });
}

test('the limited server advertises its limits and a batch past them is cut into calls it accepts', async () => {
  assert.deepEqual((await read(LIMITED_ID, 'i=11705')).json, { value: 3, datatype: 'int' });
  assert.deepEqual((await read(LIMITED_ID, 'i=11707')).json, { value: 2, datatype: 'int' });
  // A counter moves once per read of it: read four times in one batch, in
  // order, across two calls.
  const res = await readMany(LIMITED_ID, ['ns=1;s=Counter', 'ns=1;s=Counter', 'ns=1;s=Counter', 'ns=1;s=Counter']);
  const counts = res.json.results.map((r) => r.value);
  assert.ok(counts.every((c) => typeof c === 'number'), res.text);
  for (let i = 1; i < counts.length; i++) assert.ok(counts[i] > counts[i - 1], `counter ${counts}`);
  // Many items: seven calls of three.
  const many = Array.from({ length: 20 }, (_, i) => (i % 2 ? 'ns=1;s=Int32' : 'ns=1;s=Boolean'));
  const big = await readMany(LIMITED_ID, many);
  assert.deepEqual(big.json.results, many.map((a) => (a.endsWith('Int32') ? { value: -5, datatype: 'int' } : { value: true, datatype: 'boolean' })));
  assert.equal((await limited.sessions()).created, 1, 'one session throughout');
});

for (const [name, id, server] of [['the default limits', () => ID, () => peer], ['2 nodes per Write', () => LIMITED_ID, () => limited]]) {
  test(`batch writes: per-item results as single writes, in order, read back (${name})`, async () => {
    const lostBefore = lost();
    const writes = [
      { address: 'ns=1;s=W.Int32', value: 42 },
      { address: 'foo', value: 1 },
      { address: 'ns=1;s=W.Byte', value: 300 },           // does not fit: nothing sent for it
      { address: 'ns=1;s=W.Double', value: 1.5 },
      { address: 'ns=1;s=ReadOnly', value: 5 },          // the server refuses it
      { address: 'ns=1;s=W.String', value: 'batch' },
      { address: 'ns=1;s=W.Double', value: 2.5 },         // the same node again: this one stays
      { address: 'ns=1;s=W.Boolean', value: true },
      { address: 'ns=1;s=W.UInt16', value: 65535 },
      { address: 'ns=1;s=W.Int32', value: -7 },
      { address: 'ns=1;s=W.Double', value: 3.5 },
    ];
    const byteBefore = await server().value('ns=1;s=W.Byte');
    const res = await writeMany(id(), writes);
    assert.equal(res.status, 200, res.text);
    const results = res.json.results;
    assert.equal(results.length, writes.length);
    for (const i of [0, 3, 5, 6, 7, 8, 9, 10]) assert.deepEqual(results[i], { status: 'success' }, `${i}: ${res.text}`);
    assert.equal(results[1].status, 'error');
    assert.match(results[1].error, /^failed to parse Node ID 'foo': ./);
    assert.deepEqual(results[2], { status: 'error', error: "OPC UA Write value error: 300 does not fit the node's data type Byte" });
    assert.deepEqual(results[4], { status: 'error', error: `OPC UA Write status error: ${STATUS.BadNotWritable}` });

    // The later of two writes to one node is what the server holds.
    assert.deepEqual(await server().value('ns=1;s=W.Int32'), { dataType: 'Int32', arrayType: 'Scalar', value: -7, status: 'Good' });
    assert.deepEqual(await server().value('ns=1;s=W.Double'), { dataType: 'Double', arrayType: 'Scalar', value: 3.5, status: 'Good' });
    assert.deepEqual(await server().value('ns=1;s=W.Byte'), byteBefore, 'nothing written for the value that does not fit');
    const back = await readMany(id(), ['ns=1;s=W.Int32', 'ns=1;s=W.Double', 'ns=1;s=W.String', 'ns=1;s=W.Boolean', 'ns=1;s=W.UInt16']);
    assert.deepEqual(back.json.results, [
      { value: -7, datatype: 'int' }, { value: 3.5, datatype: 'float' }, { value: 'batch', datatype: 'string' },
      { value: true, datatype: 'boolean' }, { value: '65535', datatype: 'string' },
    ]);

    // Each result is what the single write of the item answers.
    for (const [i, w] of writes.entries()) {
      const one = await write(id(), w.address, w.value);
      assert.deepEqual(results[i], one.json, `${i}: ${w.address} = ${w.value}`);
    }
    assert.equal(lost(), lostBefore, 'no reconnect');
  });
}

test('batches on two servers at once and single requests beside a batch on one session each get their own answers', async () => {
  const many = Array.from({ length: 30 }, () => 'ns=1;s=Int32');
  const answers = await Promise.all([
    readMany(LIMITED_ID, many),
    readMany(ID, many),
    read(LIMITED_ID, 'ns=1;s=Double'),
    writeMany(LIMITED_ID, [{ address: 'ns=1;s=W.Int16', value: 12 }, { address: 'ns=1;s=W.Int16', value: 13 }, { address: 'ns=1;s=W.Int16', value: 14 }]),
    read(LIMITED_ID, 'ns=1;s=Boolean'),
  ]);
  for (const r of answers.slice(0, 2)) assert.deepEqual(r.json.results, many.map(() => ({ value: -5, datatype: 'int' })));
  assert.deepEqual(answers[2].json, { value: 3.141592653589793, datatype: 'float' });
  assert.deepEqual(answers[3].json.results, [{ status: 'success' }, { status: 'success' }, { status: 'success' }]);
  assert.deepEqual(answers[4].json, { value: true, datatype: 'boolean' });
  assert.equal((await limited.value('ns=1;s=W.Int16')).value, 14);
  assert.equal((await peer.sessions()).created, 1);
  assert.equal((await limited.sessions()).created, 1);
});
