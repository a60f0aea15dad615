// OPC UA through HTTP against a node-opcua server (peers/opcua_peers.mjs):
// one pooled driver and one session per URL text, every built-in type read
// through the mapping (64-bit integers unsigned where they are unsigned),
// the node id forms and the texts of bad ones, status codes other than Good,
// writes that send numbers as the node's own type and read back, values
// that do not fit refused before anything is sent, concurrent reads on one
// session, /disconnect closing the session, and the README's quickstart.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDaemon } from './lib/daemon.mjs';
import { startOpcUaPeer } from './peers/opcua_peers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let d;
let peer;
let URL_;
let ID;

before(async () => {
  [peer, d] = await Promise.all([startOpcUaPeer(), startDaemon()]);
  URL_ = peer.url;
  ID = `opcua:${URL_}`;
  const res = await d.post('/connect', { protocol: 'opcua', url: URL_ });
  assert.deepEqual(res.json, { connection_id: ID, status: 'connected' }, res.text);
});
after(async () => {
  await d?.stop();
  await peer?.close();
});

const read = (address, id = ID) => d.post('/read', { connection_id: id, address });
// `value` undefined leaves the key out.
const write = (address, value, id = ID) =>
  d.post('/write', value === undefined ? { connection_id: id, address } : { connection_id: id, address, value });
const count = (re) => d.logs().filter((l) => re.test(l)).length;
const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const stamp = '^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ';
const connectingRe = (url) => new RegExp(`${stamp}Connecting to OPC UA Server at ${esc(url)}$`);
const lostRe = /\[OPC UA Driver\] Session lost to /;

// The standard's texts of the status codes the server answers here.
const STATUS = {
  BadNodeIdUnknown: 'The node id refers to a node that does not exist in the server address space. StatusBadNodeIdUnknown (0x80340000)',
  BadNotWritable: 'The access level does not allow writing to the Node. StatusBadNotWritable (0x803B0000)',
  BadTypeMismatch: "The value supplied for the attribute is not of the same type as the attribute's value. StatusBadTypeMismatch (0x80740000)",
  UncertainLastUsableValue: 'Whatever was updating this value has stopped doing so. StatusUncertainLastUsableValue (0x40900000)',
  GoodLocalOverride: 'The value has been overridden. StatusGoodLocalOverride (0x960000)',
};

async function expectLines(re, n) {
  for (let i = 0; i < 100 && count(re) < n; i++) await sleep(20);
  assert.equal(count(re), n, `lines matching ${re}`);
}

function expectError(res, expected, what) {
  assert.equal(res.status, 500, `${what}: ${res.text}`);
  if (expected instanceof RegExp) assert.match(res.json.error, expected, what);
  else assert.equal(res.json.error, expected, what);
}

// The session still works and nothing reconnected.
async function expectSameSession(what) {
  const lost = count(lostRe);
  const before = await peer.sessions();
  assert.deepEqual((await read('ns=1;s=Int32')).json, { value: -5, datatype: 'int' }, what);
  assert.equal(count(lostRe), lost, `${what}: no reconnect`);
  assert.deepEqual(await peer.sessions(), before, `${what}: the same session`);
}

test('connects once per URL text: one identifier, one connecting line, one session', async () => {
  await expectLines(connectingRe(URL_), 1);
  for (const extra of [{}, { timeout_ms: 250 }, { timeout: 3 }]) {
    const again = await d.post('/connect', { protocol: 'opcua', url: URL_, ...extra });
    assert.deepEqual(again.json, { connection_id: ID, status: 'connected' }, JSON.stringify(extra));
  }
  assert.equal(count(connectingRe(URL_)), 1, 'the pooled driver is reused');
  const s = await peer.sessions();
  assert.equal(s.created, 1, 'one session created');
  assert.equal(s.activated, 1, 'one session activated');
  assert.equal(s.current, 1, 'one session open');
  assert.equal(count(lostRe), 0, 'the first connection logs no reconnect lines');
});

test('every built-in type reads through the mapping', async () => {
  // [address, value, datatype]: the answer exactly.
  const exact = [
    ['ns=1;s=Int32', -5, 'int'],
    ['ns=1;s=Boolean', true, 'boolean'],
    ['ns=1;s=Double', 3.141592653589793, 'float'],
    ['ns=1;s=String', 'Grüße, "OPC UA" <&>', 'string'],
    ['ns=1;s=UInt32', 4294967295, 'int'],
    ['ns=1;s=Float', 0.10000000149011612, 'float'],
    ['ns=1;s=Int16', '-5', 'string'],
    ['ns=1;s=SByte', '-7', 'string'],
    ['ns=1;s=Byte', '200', 'string'],
    ['ns=1;s=UInt16', '65535', 'string'],
    ['ns=1;s=StatusCode', STATUS.BadNotWritable, 'string'],
    ['ns=1;s=XmlElement', '<a>1</a>', 'string'],
  ];
  for (const [address, value, datatype] of exact) {
    const res = await read(address);
    assert.equal(res.status, 200, `${address}: ${res.text}`);
    assert.deepEqual(res.json, { value, datatype }, address);
  }
  // 64-bit integers in full: the JSON text itself, since a JSON reader
  // rounds them.
  for (const [address, body] of [
    ['ns=1;s=UInt64', '{"value":18446744073709551615,"datatype":"int"}\n'],
    ['ns=1;s=Int64', '{"value":-9223372036854775808,"datatype":"int"}\n'],
  ]) {
    const res = await read(address);
    assert.equal(res.status, 200, `${address}: ${res.text}`);
    assert.equal(res.text, body, address);
  }
  // Text forms that are ours: checked by their shape.
  const shaped = [
    ['ns=1;s=DateTime', /^2024-05-06T07:08:09\.123(0{0,6})?Z$/],
    ['ns=1;s=Guid', /^72962b91-fa75-4ae6-8d28-b404dc7daf63$/i],
    ['ns=1;s=ByteString', /de ?ad ?be ?ef|222 173 190 239|3q2\+7w==/i],
    ['ns=1;s=NodeId', /^ns=1;s=Int32$/],
    ['ns=1;s=QualifiedName', /\bMotor\b/],
    ['ns=1;s=LocalizedText', /\bPump\b/],
    ['ns=1;s=Int32Array', /^\[1 2 3\]$/],
    ['ns=1;s=DoubleArray', /^\[1\.5 -2\]$/],
    ['ns=1;s=StringArray', /^\[a b c\]$/],
    ['ns=1;s=EmptyArray', /^\[\]$/],
    ['i=2255', /^\[http:\/\/opcfoundation\.org\/UA\/ .* urn:tarnel:line1\]$/], // the namespace array
    ['i=2256', /./], // ServerStatus, a structure
  ];
  for (const [address, shape] of shaped) {
    const res = await read(address);
    assert.equal(res.status, 200, `${address}: ${res.text}`);
    assert.equal(res.json.datatype, 'string', address);
    assert.equal(typeof res.json.value, 'string', address);
    assert.match(res.json.value, shape, address);
    assert.deepEqual(Object.keys(res.json), ['value', 'datatype'], address);
  }
  // Strings are escaped for HTML in the answer's text.
  assert.equal((await read('ns=1;s=String')).text, '{"value":"Grüße, \\"OPC UA\\" \\u003c\\u0026\\u003e","datatype":"string"}\n');
});

test('node ids in every identifier form, with and without a namespace', async () => {
  const cases = [
    ['ns=1;i=1001', 1001, 'int'],
    ['ns=1;g=5D4A3B2C-1A2B-4C3D-8E9F-0A1B2C3D4E5F', 'by guid', 'string'],
    ['ns=1;g=5d4a3b2c-1a2b-4c3d-8e9f-0a1b2c3d4e5f', 'by guid', 'string'],
    ['ns=1;b=AQIDBA==', 'by opaque', 'string'],
    ['ns=2;s=Line1.Temperature', 21.5, 'float'],
    ['ns=0;i=2255', undefined, 'string'],
    ['i=2255', undefined, 'string'],
  ];
  for (const [address, value, datatype] of cases) {
    const res = await read(address);
    assert.equal(res.status, 200, `${address}: ${res.text}`);
    assert.equal(res.json.datatype, datatype, address);
    if (value !== undefined) assert.equal(res.json.value, value, address);
  }
  // A counter that moves on every read: each read is a fresh request.
  const a = (await read('ns=1;s=Counter')).json.value;
  const b = (await read('ns=1;s=Counter')).json.value;
  assert.equal(typeof a, 'number');
  assert.ok(b > a, `counter ${a} then ${b}`);
});

test('values without a Good status or without a value answer their texts, and the session stays', async () => {
  const cases = [
    ['ns=1;s=Empty', 'OPC UA returned null value'],
    ['ns=1;s=Uncertain', `OPC UA Read status code error: ${STATUS.UncertainLastUsableValue}`],
    ['ns=1;s=GoodOverride', `OPC UA Read status code error: ${STATUS.GoodLocalOverride}`],
    ['ns=1;s=Nope', `OPC UA Read status code error: ${STATUS.BadNodeIdUnknown}`],
    ['ns=1;i=999999', `OPC UA Read status code error: ${STATUS.BadNodeIdUnknown}`],
    ['ns=9;s=Int32', `OPC UA Read status code error: ${STATUS.BadNodeIdUnknown}`],
  ];
  for (const [address, text] of cases) {
    const res = await read(address);
    expectError(res, text, address);
    assert.deepEqual(res.json, { value: null, datatype: '', error: text }, address);
  }
  await expectSameSession('after status errors');
});

test('addresses that are not node ids answer the parse text on reads and writes, and the session stays', async () => {
  const addresses = [
    'nsu=http://x;s=a', 'foo', 'ns=70000;i=1', '', 'ns=1', 'ns=1;x=1', 'ns=-1;i=1', 'i=abc',
    'ns=1;i=4294967296', 'g=not-a-guid', 'b=***', 'svr=1;ns=1;i=1', 'nsu=urn:tarnel:line1;s=Line1.Mode',
  ];
  for (const address of addresses) {
    const prefix = `failed to parse Node ID '${address}': `;
    for (const [what, res] of [['read', await read(address)], ['write', await write(address, 1)]]) {
      assert.equal(res.status, 500, `${what} ${JSON.stringify(address)}: ${res.text}`);
      assert.ok(res.json.error.startsWith(prefix), `${what} ${JSON.stringify(address)}: ${res.json.error}`);
      assert.ok(res.json.error.length > prefix.length, `${what} ${JSON.stringify(address)}: a reason follows`);
    }
  }
  await expectSameSession('after parse errors');
});

test('numbers are written as the node\'s own type and read back', async () => {
  // [node, JSON value, read answer, the server's value]
  const cases = [
    ['ns=1;s=W.Double', 0.1, { value: 0.1, datatype: 'float' }, 0.1],
    ['ns=1;s=W.Double', -2.5e-300, { value: -2.5e-300, datatype: 'float' }, -2.5e-300],
    ['ns=1;s=W.Float', 0.1, { value: 0.10000000149011612, datatype: 'float' }, 0.10000000149011612],
    ['ns=1;s=W.Float', 42, { value: 42, datatype: 'float' }, 42],
    ['ns=1;s=W.Int32', 42, { value: 42, datatype: 'int' }, 42],
    ['ns=1;s=W.Int32', -2147483648, { value: -2147483648, datatype: 'int' }, -2147483648],
    ['ns=1;s=W.UInt32', 4294967295, { value: 4294967295, datatype: 'int' }, 4294967295],
    ['ns=1;s=W.Int16', -32768, { value: '-32768', datatype: 'string' }, -32768],
    ['ns=1;s=W.Int16', 42, { value: '42', datatype: 'string' }, 42],
    ['ns=1;s=W.UInt16', 65535, { value: '65535', datatype: 'string' }, 65535],
    ['ns=1;s=W.SByte', -128, { value: '-128', datatype: 'string' }, -128],
    ['ns=1;s=W.Byte', 255, { value: '255', datatype: 'string' }, 255],
    ['ns=1;s=W.Byte', 0, { value: '0', datatype: 'string' }, 0],
    ['ns=1;s=W.Int64', -9007199254740992, { value: -9007199254740992, datatype: 'int' }, '-9007199254740992'],
    ['ns=1;s=W.UInt64', 9007199254740992, { value: 9007199254740992, datatype: 'int' }, '9007199254740992'],
    ['ns=1;s=W.UInt64', 1e19, { value: 1e19, datatype: 'int' }, '10000000000000000000'],
    ['ns=2;s=Line1.Mode', 7, { value: '7', datatype: 'string' }, 7],
  ];
  for (const [node, value, answer, stored] of cases) {
    const what = `${node} = ${value}`;
    const res = await write(node, value);
    assert.equal(res.status, 200, `${what}: ${res.text}`);
    assert.deepEqual(res.json, { status: 'success' }, what);
    const back = await read(node);
    assert.deepEqual(back.json, answer, `${what} read back`);
    const server = await peer.value(node);
    assert.equal(server.value, stored, `${what}: the server's value`);
    assert.equal(server.dataType, node.startsWith('ns=2') ? 'Int16' : node.slice('ns=1;s=W.'.length), `${what}: the server's type`);
  }
  // The full unsigned 64-bit value as text: 1e19 is above 2^63.
  assert.equal((await read('ns=1;s=W.UInt64')).text, '{"value":10000000000000000000,"datatype":"int"}\n');
});

test('numbers that do not fit the node\'s type are refused and nothing is written', async () => {
  const cases = [
    ['ns=1;s=W.Int32', 21.5],
    ['ns=1;s=W.Int32', 2147483648],
    ['ns=1;s=W.Int32', -2147483649],
    ['ns=1;s=W.Byte', 300],
    ['ns=1;s=W.Byte', -1],
    ['ns=1;s=W.Byte', 0.5],
    ['ns=1;s=W.SByte', 128],
    ['ns=1;s=W.Int16', 40000],
    ['ns=1;s=W.UInt16', -1],
    ['ns=1;s=W.UInt32', 4294967296],
    ['ns=1;s=W.Int64', 9223372036854775808],
    ['ns=1;s=W.UInt64', -1],
    ['ns=1;s=W.UInt64', 18446744073709551616],
    ['ns=1;s=W.Float', 1e39],
  ];
  for (const [node, value] of cases) {
    const before = await peer.value(node);
    const res = await write(node, value);
    assert.equal(res.status, 500, `${node} = ${value}: ${res.text}`);
    assert.deepEqual(Object.keys(res.json), ['status', 'error'], `${node} = ${value}`);
    assert.equal(res.json.status, 'error');
    assert.ok(res.json.error.startsWith('OPC UA Write value error: '), `${node} = ${value}: ${res.json.error}`);
    assert.deepEqual(await peer.value(node), before, `${node} = ${value}: nothing written`);
  }
  await expectSameSession('after refused values');
});

test('booleans, strings and values without a number go as they are; null as "<nil>"', async () => {
  const cases = [
    ['ns=1;s=W.Boolean', true, { value: true, datatype: 'boolean' }],
    ['ns=1;s=W.Boolean', false, { value: false, datatype: 'boolean' }],
    ['ns=1;s=W.String', 'abc', { value: 'abc', datatype: 'string' }],
    ['ns=1;s=W.String', '', { value: '', datatype: 'string' }],
    ['ns=1;s=W.String', 'Grüße <&> 温度', { value: 'Grüße <&> 温度', datatype: 'string' }],
    ['ns=1;s=W.String', null, { value: '<nil>', datatype: 'string' }],
    ['ns=1;s=W.String', 'x', { value: 'x', datatype: 'string' }],
    ['ns=1;s=W.String', undefined, { value: '<nil>', datatype: 'string' }],
    ['ns=2;s=Line1.Running', false, { value: false, datatype: 'boolean' }],
  ];
  for (const [node, value, answer] of cases) {
    const what = `${node} = ${JSON.stringify(value)}`;
    const res = await write(node, value);
    assert.deepEqual(res.json, { status: 'success' }, `${what}: ${res.text}`);
    assert.deepEqual((await read(node)).json, answer, what);
  }
  // Lists and maps are written as their text.
  for (const value of [[1, 2], { a: 1 }]) {
    await write('ns=1;s=W.String', '');
    const res = await write('ns=1;s=W.String', value);
    assert.deepEqual(res.json, { status: 'success' }, `${JSON.stringify(value)}: ${res.text}`);
    const server = await peer.value('ns=1;s=W.String');
    assert.equal(server.dataType, 'String');
    assert.match(server.value, /1/, `${JSON.stringify(value)} written as text`);
  }
});

test('writes the server refuses answer the write-status text and change nothing', async () => {
  const cases = [
    ['ns=1;s=ReadOnly', 1, STATUS.BadNotWritable],
    ['ns=1;s=ReadOnly', 'x', STATUS.BadNotWritable],
    ['ns=1;s=W.String', 5, STATUS.BadTypeMismatch],
    ['ns=1;s=W.Int32', 'five', STATUS.BadTypeMismatch],
    ['ns=1;s=W.Double', true, STATUS.BadTypeMismatch],
  ];
  await write('ns=1;s=W.String', 'kept');
  await write('ns=1;s=W.Int32', 5);
  await write('ns=1;s=W.Double', 1.25);
  for (const [node, value, status] of cases) {
    const before = await peer.value(node);
    const res = await write(node, value);
    expectError(res, `OPC UA Write status error: ${status}`, `${node} = ${JSON.stringify(value)}`);
    assert.deepEqual(await peer.value(node), before, `${node}: unchanged`);
  }
  assert.deepEqual((await read('ns=1;s=ReadOnly')).json, { value: 99, datatype: 'int' });
  const res = await write('ns=1;s=Nope', 1);
  expectError(res, `OPC UA Write status error: ${STATUS.BadNodeIdUnknown}`, 'unknown node');
  await expectSameSession('after refused writes');
});

test('concurrent reads and writes on one connection each get their own answer', async () => {
  const reads = [
    ['ns=1;s=Int32', { value: -5, datatype: 'int' }],
    ['ns=1;s=Boolean', { value: true, datatype: 'boolean' }],
    ['ns=1;s=Double', { value: 3.141592653589793, datatype: 'float' }],
    ['ns=1;s=Int16', { value: '-5', datatype: 'string' }],
    ['ns=1;i=1001', { value: 1001, datatype: 'int' }],
    ['ns=2;s=Line1.Temperature', { value: 21.5, datatype: 'float' }],
  ];
  const calls = [];
  for (let i = 0; i < 8; i++) {
    for (const [address, answer] of reads) calls.push(read(address).then((res) => [address, res.json, answer]));
    calls.push(read('ns=1;s=Nope').then((res) => ['ns=1;s=Nope', res.json.error, `OPC UA Read status code error: ${STATUS.BadNodeIdUnknown}`]));
    calls.push(write(`ns=1;s=W.UInt16`, 1000 + i).then((res) => ['write', res.json, { status: 'success' }]));
  }
  for (const [what, got, want] of await Promise.all(calls)) assert.deepEqual(got, want, what);
  const last = Number((await read('ns=1;s=W.UInt16')).json.value);
  assert.ok(last >= 1000 && last < 1008, `one of the written values: ${last}`);
  await expectSameSession('after concurrent calls');
});

test('/disconnect closes the session; the identifier is unknown until connected again', async () => {
  const before = await peer.sessions();
  const res = await d.post('/disconnect', { connection_id: ID });
  assert.deepEqual(res.json, { status: 'disconnected' });
  for (let i = 0; i < 100 && (await peer.sessions()).current !== 0; i++) await sleep(20);
  const after = await peer.sessions();
  assert.equal(after.current, 0, 'no session open');
  assert.equal(after.closed, before.closed + 1, 'the session was closed by the client');
  const gone = await read('ns=1;s=Int32');
  assert.equal(gone.status, 404);
  assert.deepEqual(gone.json, { value: null, datatype: '', error: `connection '${ID}' not found or has been disconnected` });

  const again = await d.post('/connect', { protocol: 'opcua', url: URL_ });
  assert.deepEqual(again.json, { connection_id: ID, status: 'connected' });
  await expectLines(connectingRe(URL_), 2);
  assert.deepEqual((await read('ns=1;s=Int32')).json, { value: -5, datatype: 'int' });
  assert.equal((await peer.sessions()).current, 1);
});

// The README's OPC UA quickstart, run as written against the peer: each
// curl command's body goes to its path with the example URL replaced by the
// peer's, and the answer must be the commented line below it.
test("the README's OPC UA quickstart answers as shown", async () => {
  const readme = fs.readFileSync(path.resolve(here, '../../README.md'), 'utf8');
  const section = readme.split(/^### OPC UA$/m)[1]?.split(/^#{2,3} /m)[0];
  assert.ok(section, 'the README has an OPC UA section');
  const block = section.match(/```sh\n([\s\S]*?)```/)?.[1];
  assert.ok(block, 'the section has a shell block');
  const exampleUrl = block.match(/"url":"([^"]+)"/)?.[1];
  assert.ok(exampleUrl, 'the block connects to a url');
  // The example's nodes as the peer starts them (other tests write them).
  for (const [node, type, value] of [['Temperature', 'Double', 21.5], ['Mode', 'Int16', 3], ['Setpoint', 'Float', 20], ['Running', 'Boolean', true]]) {
    await peer.set(`ns=2;s=Line1.${node}`, type, value);
  }
  const lines = block.split('\n');
  let steps = 0;
  for (let i = 0; i < lines.length; i++) {
    const m = lines[i].match(/^curl -s localhost:9600(\/\w+)\s+-d '(.*)'$/);
    if (!m) continue;
    const expected = lines[i + 1]?.match(/^# (.*)$/)?.[1];
    assert.ok(expected, `an answer is shown below: ${lines[i]}`);
    const body = m[2].split(exampleUrl).join(URL_);
    const res = await d.post(m[1], body);
    assert.deepEqual(res.json, JSON.parse(expected.split(exampleUrl).join(URL_)), lines[i]);
    steps++;
  }
  assert.ok(steps >= 4, `the quickstart shows several commands (${steps})`);
  assert.doesNotMatch(section, /not (part of|available in) this build/, 'no note that the driver is missing');
});
