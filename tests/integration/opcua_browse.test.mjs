// POST /browse against a node-opcua server (peers/opcua_browse_peers.mjs)
// that answers Browse in pages of 7 references, so that every node with
// more children goes through continuation points: the Objects folder by
// default, children in the server's order with their classes, data types
// and writability, walks of depth 2 and 3 with paths, a node reached twice
// listed once, a folder of 300 children listed whole, answers capped by
// max_references, every listed variable read back through /read, the
// refusals, and no continuation point left open on the server after any
// browse, the capped and the failed ones included.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon } from './lib/daemon.mjs';
import { startOpcUaBrowsePeer } from './peers/opcua_browse_peers.mjs';
import { startPymodbusTcp } from './peers/modbus_peers.mjs';
import { freePort } from './peers/ports.mjs';

const PAGE = 7;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let d;
let peer;
let modbus;
let ID;
let MODBUS_ID;

before(async () => {
  [peer, d, modbus] = await Promise.all([
    startOpcUaBrowsePeer({ pageSize: PAGE }), startDaemon(), freePort().then(startPymodbusTcp),
  ]);
  const res = await d.post('/connect', { protocol: 'opcua', url: peer.url });
  assert.equal(res.status, 200, res.text);
  ID = res.json.connection_id;
  const mb = await d.post('/connect', { protocol: 'modbus', ip: '127.0.0.1', port: modbus.port, slave_id: 1, timeout_ms: 2000 });
  assert.equal(mb.status, 200, mb.text);
  MODBUS_ID = mb.json.connection_id;
});
after(async () => {
  await d?.stop();
  await Promise.all([peer?.close(), modbus?.stop()]);
});

const browse = (body) => d.post('/browse', { connection_id: ID, ...body });
// node-opcua writes namespace 0 as "ns=0;"; the namespace is 0 without it too.
const plainId = (id) => id.replace(/^ns=0;/, '');

// No continuation point stays open on the server once a browse has answered.
async function expectNoContinuationPoints(what) {
  let open;
  for (let i = 0; i < 50; i++) {
    open = await peer.continuationPoints();
    if (open === 0) return;
    await sleep(20);
  }
  assert.equal(open, 0, `${what}: continuation points left open on the server`);
}

async function browseOk(body, what) {
  const before = await peer.counts();
  const res = await browse(body);
  assert.equal(res.status, 200, `${what}: ${res.text}`);
  assert.ok(Array.isArray(res.json.references), `${what}: ${res.text}`);
  await expectNoContinuationPoints(what);
  const after = await peer.counts();
  return { json: res.json, refs: res.json.references, browseNext: after.browseNext - before.browseNext };
}

// The server's own list of a node's children, as /browse writes them.
const serverChildren = async (nodeId) =>
  (await peer.children(nodeId)).map((c) => ({ ...c, node_id: plainId(c.node_id) }));
// The ids of the nodes below `start` to `depth` levels, each once, by the
// server's own lists.
async function serverTree(server, start, depth) {
  const seen = new Set([plainId(start)]);
  const ids = [];
  let level = [start];
  for (let i = 0; i < depth; i++) {
    const next = [];
    for (const node of level) {
      for (const c of await server.children(node)) {
        const id = plainId(c.node_id);
        if (seen.has(id)) continue;
        seen.add(id);
        ids.push(id);
        next.push(c.node_id);
      }
    }
    level = next;
  }
  return ids;
}
const summary = (refs) => refs.map(({ node_id, browse_name, display_name, node_class }) =>
  ({ node_id, browse_name, display_name, node_class }));

// Every variable of the fixture tree below Plant: its entry's data type and
// writability, and how /read answers it.
//   [node_id, browse_name, path from Plant, datatype, writable, read datatype, read value]
const VARIABLES = [
  ['ns=1;s=Line1.Temp', '1:Temp', '1:Line1/1:Temp', 'Double', true, 'float', 21.5],
  ['ns=1;s=Line1.Temp.Unit', '1:Unit', '1:Line1/1:Temp/1:Unit', 'String', false, 'string', '°C'],
  ['ns=1;s=Line1.Count', '1:Count', '1:Line1/1:Count', 'Int32', false, 'int', 42],
  ['ns=1;s=Line1.Running', '1:Running', '1:Line1/1:Running', 'Boolean', true, 'boolean', true],
  ['ns=1;s=Line1.Name', '1:Name', '1:Line1/1:Name', 'String', false, 'string', 'first line'],
  ['ns=1;s=Line1.Samples', '1:Samples', '1:Line1/1:Samples', 'Double', true, 'string', '[1.5 2.5]'],
  ['ns=1;s=Line1.Period', '1:Period', '1:Line1/1:Period', 'Duration', true, 'float', 250],
  ['ns=1;s=Line1.Stamp', '1:Stamp', '1:Line1/1:Stamp', 'UtcTime', false, 'string', undefined],
  ['ns=1;i=2001', '1:Level', '1:Line1/1:Level', '1:Percent', true, 'float', 55.5],
  ['ns=1;s=Line2.Temp', '1:Temp', '1:Line2/1:Temp', 'Double', true, 'float', 19.25],
  ['ns=1;s=Setpoint', '1:Setpoint', ['1:Setpoint', '1:Line2/1:Setpoint'], 'Float', true, 'float', 20],
];
// The variable whose data type is a node of the server's own namespace:
// checked on its own below.
const OWN_TYPED = 'ns=1;i=2001';
const OBJECTS = [
  ['ns=1;s=Line1', '1:Line1', '1:Line1'],
  ['ns=1;s=Line2', '1:Line2', '1:Line2'],
];
const depthOf = (p) => (Array.isArray(p) ? 1 : p.split('/').length);

test('without node_id the Objects folder is browsed: the server\'s children of i=85 in its order', async () => {
  const expected = await serverChildren('i=85');
  for (const body of [{}, { node_id: 'i=85' }, { node_id: 'ns=0;i=85' }, { node_id: 'i=85', depth: 1 }]) {
    const { json, refs } = await browseOk(body, JSON.stringify(body));
    assert.deepEqual(summary(refs), expected, JSON.stringify(body));
    assert.equal(json.truncated, undefined, JSON.stringify(body));
    for (const r of refs) {
      assert.equal(r.path, undefined, `${r.node_id}: no path at depth 1`);
      assert.equal(r.datatype, undefined, `${r.node_id}: objects carry no datatype`);
      assert.equal(r.writable, undefined, `${r.node_id}: objects carry no writable`);
    }
  }
});

test('a node\'s children in the server\'s order, each with its class, and data type and writability for variables', async () => {
  const byId = new Map(VARIABLES.map((v) => [v[0], v]));
  for (const node of ['ns=1;s=Plant', 'ns=1;s=Line1', 'ns=1;s=Line2', 'ns=1;s=Line1.Temp']) {
    const expected = await serverChildren(node);
    const { refs } = await browseOk({ node_id: node }, node);
    assert.deepEqual(summary(refs), expected, node);
    for (const r of refs) {
      const v = byId.get(r.node_id);
      if (r.node_class !== 'Variable') {
        assert.deepEqual(Object.keys(r).sort(), ['browse_name', 'display_name', 'node_class', 'node_id'], r.node_id);
        continue;
      }
      assert.ok(v, `${r.node_id} is a variable of the fixture`);
      if (r.node_id !== OWN_TYPED) assert.equal(r.datatype, v[3], `${r.node_id} datatype`);
      assert.equal(r.writable, v[4], `${r.node_id} writable`);
    }
  }
  // Line1 has more children than one page holds.
  const { refs, browseNext } = await browseOk({ node_id: 'ns=1;s=Line1' }, 'Line1');
  assert.equal(refs.length, 8);
  assert.ok(browseNext >= 1, 'Line1 took a BrowseNext');
});

test('depth 2 and 3 walk the tree into one flat list with paths, a node reached twice listed once', async () => {
  for (const depth of [2, 3]) {
    const { refs, json } = await browseOk({ node_id: 'ns=1;s=Plant', depth }, `depth ${depth}`);
    assert.equal(json.truncated, undefined);
    const expected = [...OBJECTS, ...VARIABLES.map(([id, name, p]) => [id, name, p])]
      .filter(([, , p]) => depthOf(p) <= depth);
    const ids = refs.map((r) => r.node_id);
    assert.equal(new Set(ids).size, ids.length, `depth ${depth}: each node once: ${ids}`);
    assert.deepEqual([...ids].sort(), expected.map(([id]) => id).sort(), `depth ${depth}`);
    for (const r of refs) {
      const [, name, p] = expected.find(([id]) => id === r.node_id);
      assert.equal(r.browse_name, name, r.node_id);
      if (Array.isArray(p)) assert.ok(p.includes(r.path), `${r.node_id} path ${r.path}`);
      else assert.equal(r.path, p, r.node_id);
    }
    // The tree's levels keep the server's order among siblings.
    const plant = (await serverChildren('ns=1;s=Plant')).map((c) => c.node_id);
    const line1 = (await serverChildren('ns=1;s=Line1')).map((c) => c.node_id);
    for (const siblings of [plant, line1]) {
      const seen = ids.filter((id) => siblings.includes(id));
      assert.deepEqual(seen, siblings.filter((id) => seen.includes(id)), `depth ${depth}: siblings in order`);
    }
  }
});

test('a folder of 300 children is listed whole through continuation points, and at depth 2 under Objects', async () => {
  const expected = await serverChildren('ns=1;s=Many');
  assert.equal(expected.length, 300);
  const { refs, browseNext, json } = await browseOk({ node_id: 'ns=1;s=Many' }, 'Many');
  assert.deepEqual(summary(refs), expected);
  assert.equal(json.truncated, undefined);
  assert.ok(browseNext >= Math.ceil(300 / PAGE) - 1, `BrowseNext calls: ${browseNext}`);
  for (const r of refs) assert.deepEqual([r.datatype, r.writable], ['Int32', true], r.node_id);

  const deep = await browseOk({ depth: 2, max_references: 100000 }, 'Objects depth 2');
  assert.deepEqual(deep.refs.map((r) => r.node_id).sort(), (await serverTree(peer, 'i=85', 2)).sort());
  const many = deep.refs.filter((r) => r.path?.startsWith('1:Many/'));
  assert.deepEqual(many.map((r) => r.node_id), expected.map((c) => c.node_id));
  assert.deepEqual(many.map((r) => r.path), expected.map((c) => `1:Many/${c.browse_name}`));
});

test('max_references caps the answer and marks it truncated', async () => {
  const many = (await serverChildren('ns=1;s=Many')).map((c) => c.node_id);
  // [body, references expected, truncated]
  const cases = [
    [{ node_id: 'ns=1;s=Many', max_references: 1 }, many.slice(0, 1), true],
    [{ node_id: 'ns=1;s=Many', max_references: 5 }, many.slice(0, 5), true],
    [{ node_id: 'ns=1;s=Many', max_references: PAGE }, many.slice(0, PAGE), true],
    [{ node_id: 'ns=1;s=Many', max_references: 100 }, many.slice(0, 100), true],
    [{ node_id: 'ns=1;s=Many', max_references: 299 }, many.slice(0, 299), true],
    [{ node_id: 'ns=1;s=Many', max_references: 300 }, many, false],
    [{ node_id: 'ns=1;s=Many', max_references: 301 }, many, false],
    [{ node_id: 'ns=1;s=Plant', depth: 3, max_references: 4 }, 4, true],
    [{ node_id: 'ns=1;s=Plant', depth: 3, max_references: 13 }, 13, false],
    [{ node_id: 'ns=1;s=Plant', depth: 3, max_references: 12 }, 12, true],
  ];
  for (const [body, expected, truncated] of cases) {
    const what = JSON.stringify(body);
    const { refs, json } = await browseOk(body, what);
    if (typeof expected === 'number') assert.equal(refs.length, expected, what);
    else assert.deepEqual(refs.map((r) => r.node_id), expected, what);
    if (truncated) assert.equal(json.truncated, true, what);
    else assert.equal(json.truncated, undefined, what);
  }
  // The default cap is 10000: the 300 fit.
  const { json } = await browseOk({ node_id: 'ns=1;s=Many' }, 'default cap');
  assert.equal(json.references.length, 300);
});

test('every listed variable reads back through /read with the data type its entry names', async () => {
  const { refs } = await browseOk({ node_id: 'ns=1;s=Plant', depth: 3 }, 'Plant depth 3');
  const { refs: many } = await browseOk({ node_id: 'ns=1;s=Many' }, 'Many');
  const table = new Map(VARIABLES.map((v) => [v[0], v]));
  const variables = [...refs, ...many].filter((r) => r.node_class === 'Variable');
  assert.equal(variables.length, VARIABLES.length + 300);
  for (const r of variables) {
    const res = await d.post('/read', { connection_id: ID, address: r.node_id });
    assert.equal(res.status, 200, `${r.node_id}: ${res.text}`);
    const v = table.get(r.node_id);
    if (v) {
      if (r.node_id !== OWN_TYPED) assert.equal(r.datatype, v[3], `${r.node_id} datatype`);
      assert.equal(res.json.datatype, v[5], `${r.node_id} read datatype`);
      if (v[6] !== undefined) assert.equal(res.json.value, v[6], `${r.node_id} value`);
    } else {
      assert.equal(r.datatype, 'Int32', r.node_id);
      assert.deepEqual(res.json, { value: Number(r.node_id.slice(-3)), datatype: 'int' }, r.node_id);
    }
  }
});

test('a data type of the server\'s own namespace is named by its browse name, namespace included as in browse_name', async () => {
  for (const body of [{ node_id: 'ns=1;s=Line1' }, { node_id: 'ns=1;s=Plant', depth: 2 }]) {
    const { refs } = await browseOk(body, JSON.stringify(body));
    const level = refs.find((r) => r.node_id === OWN_TYPED);
    assert.deepEqual([level.datatype, level.writable], ['1:Percent', true], JSON.stringify(body));
  }
});

test('writable follows the user access level: writes succeed on writable variables and are refused on the others', async () => {
  const { refs } = await browseOk({ node_id: 'ns=1;s=Plant', depth: 3 }, 'Plant depth 3');
  // [node_id, a value of its type]
  const values = [
    ['ns=1;s=Line1.Temp', 22.5], ['ns=1;s=Line1.Count', 1], ['ns=1;s=Line1.Running', false],
    ['ns=1;s=Line1.Name', 'x'], ['ns=1;s=Line1.Temp.Unit', 'K'], ['ns=1;s=Line2.Temp', 18],
  ];
  for (const [nodeId, value] of values) {
    const entry = refs.find((r) => r.node_id === nodeId);
    const res = await d.post('/write', { connection_id: ID, address: nodeId, value });
    if (entry.writable) assert.equal(res.status, 200, `${nodeId}: ${res.text}`);
    else assert.match(res.json?.error ?? '', /BadNotWritable|BadUserAccessDenied/, `${nodeId}: ${res.text}`);
  }
});

test('refusals: bad node id text, unknown node, depth or max_references out of range, a Modbus connection, an unknown connection', async () => {
  for (const text of ['foo', 'ns=1', 'ns=1;x=1', 'i=abc', 'ns=1;i=4294967296', 'g=not-a-guid', 'svr=1;ns=1;i=1', '']) {
    const res = await browse({ node_id: text });
    assert.equal(res.status, 400, `${JSON.stringify(text)}: ${res.text}`);
    const prefix = `failed to parse Node ID '${text}': `;
    assert.ok(res.json.error.startsWith(prefix) && res.json.error.length > prefix.length, `${JSON.stringify(text)}: ${res.json.error}`);
  }
  for (const node of ['ns=1;s=Nope', 'ns=1;i=999999', 'ns=9;s=Plant']) {
    const res = await browse({ node_id: node });
    assert.equal(res.status, 500, `${node}: ${res.text}`);
    assert.match(res.json.error, /BadNodeIdUnknown/, node);
    await expectNoContinuationPoints(node);
  }
  // depth from 1 to 10, max_references from 1 to 100000; anything else is refused.
  for (const bad of [{ depth: 0 }, { depth: 11 }, { depth: -1 }, { depth: 1.5 }, { depth: '2' },
    { max_references: 0 }, { max_references: 100001 }, { max_references: -1 }, { max_references: 2.5 }]) {
    const res = await browse({ node_id: 'ns=1;s=Plant', ...bad });
    assert.equal(res.status, 400, `${JSON.stringify(bad)}: ${res.text}`);
    assert.equal(typeof res.json?.error, 'string', `${JSON.stringify(bad)}: ${res.text}`);
    assert.ok(res.json.error.length > 0, JSON.stringify(bad));
  }
  for (const edge of [{ depth: 10 }, { depth: 10, max_references: 100000 }]) {
    const { refs } = await browseOk({ node_id: 'ns=1;s=Plant', ...edge }, JSON.stringify(edge));
    assert.equal(refs.length, OBJECTS.length + VARIABLES.length, JSON.stringify(edge));
  }
  // [body, status, error]
  const cases = [
    [{ connection_id: MODBUS_ID, node_id: 'i=85' }, 400, 'browse is only available on OPC UA connections'],
    [{ connection_id: MODBUS_ID }, 400, 'browse is only available on OPC UA connections'],
    [{ connection_id: 'nope', node_id: 'i=85' }, 404, "connection 'nope' not found or has been disconnected"],
    [{ connection_id: `${ID}x` }, 404, `connection '${ID}x' not found or has been disconnected`],
  ];
  for (const [body, status, error] of cases) {
    const res = await d.post('/browse', body);
    assert.equal(res.status, status, `${JSON.stringify(body)}: ${res.text}`);
    assert.equal(res.json.error, error, JSON.stringify(body));
  }
  // The session is still there.
  const { refs } = await browseOk({ node_id: 'ns=1;s=Line2' }, 'after the refusals');
  assert.equal(refs.length, 2);
});

test('a BrowseNext that fails answers 500, and the browse releases what it holds', async () => {
  for (const body of [{ node_id: 'ns=1;s=Many' }, { node_id: 'ns=1;s=Plant', depth: 2 }]) {
    const what = JSON.stringify(body);
    const before = await peer.counts();
    await peer.failNextBrowseNext('BadInternalError');
    const res = await browse(body);
    const after = await peer.counts();
    assert.equal(after.failed - before.failed, 1, `${what}: the fault was sent`);
    assert.equal(res.status, 500, `${what}: ${res.text}`);
    assert.match(res.json.error, /BadInternalError/, what);
    await expectNoContinuationPoints(what);
    // And the next browse of the same node is whole.
    const again = await browseOk(body, `${what} again`);
    assert.ok(again.refs.length > PAGE, what);
  }
});

test('a server that lets a session hold one continuation point: walks with several big nodes on a level come whole', async () => {
  const tight = await startOpcUaBrowsePeer({ pageSize: PAGE, maxBrowseContinuationPoints: 1 });
  let id;
  try {
    const c = await d.post('/connect', { protocol: 'opcua', url: tight.url });
    assert.equal(c.status, 200, c.text);
    id = c.json.connection_id;
    // [body, start, depth]
    const cases = [
      [{ node_id: 'ns=1;s=Many' }, 'ns=1;s=Many', 1],
      [{ depth: 2, max_references: 100000 }, 'i=85', 2],
      [{ node_id: 'ns=1;s=Plant', depth: 3 }, 'ns=1;s=Plant', 3],
    ];
    for (const [body, start, depth] of cases) {
      const what = JSON.stringify(body);
      const res = await d.post('/browse', { connection_id: id, ...body });
      assert.equal(res.status, 200, `${what}: ${res.text.slice(0, 500)}`);
      const ids = res.json.references.map((r) => r.node_id);
      assert.equal(new Set(ids).size, ids.length, `${what}: each node once`);
      assert.deepEqual([...ids].sort(), (await serverTree(tight, start, depth)).sort(), what);
      assert.equal(res.json.truncated, undefined, what);
      assert.equal(await tight.continuationPoints(), 0, `${what}: continuation points left open`);
    }
  } finally {
    if (id) await d.post('/disconnect', { connection_id: id });
    await tight.close();
  }
});
