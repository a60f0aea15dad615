// OPC UA failures through HTTP against a node-opcua server
// (peers/opcua_peers.mjs): connects refused for another URL scheme, for a
// server that refuses anonymous users and for a closed port; a server that
// stops answering mid-session (a relay that stops forwarding) while other
// connections go on; and a server stopped and started again on its port,
// with the driver's log lines at each step.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon } from './lib/daemon.mjs';
import { startOpcUaPeer, freePort } from './peers/opcua_peers.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let d;
let peer;

before(async () => {
  [peer, d] = await Promise.all([startOpcUaPeer(), startDaemon()]);
});
after(async () => {
  await d?.stop();
  await peer?.close();
});

const connect = (url, extra = {}) => d.post('/connect', { protocol: 'opcua', url, ...extra });
const read = (id, address = 'ns=1;s=Int32') => d.post('/read', { connection_id: id, address });
const count = (re) => d.logs().filter((l) => re.test(l)).length;
const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const stamp = '^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ';
const connectingRe = (url) => new RegExp(`${stamp}Connecting to OPC UA Server at ${esc(url)}$`);
const lostRe = (url) => new RegExp(`${stamp}\\[OPC UA Driver\\] Session lost to ${esc(url)}\\. Reconnecting\\.\\.\\.$`);
const backRe = (url) => new RegExp(`${stamp}\\[OPC UA Driver\\] Reconnected successfully to ${esc(url)}$`);

async function expectLines(re, n) {
  for (let i = 0; i < 100 && count(re) < n; i++) await sleep(20);
  assert.equal(count(re), n, `lines matching ${re}`);
}

function expectError(res, prefix, what) {
  assert.equal(res.status, 500, `${what}: ${res.text}`);
  assert.ok(res.json.error.startsWith(prefix), `${what}: ${res.json.error}`);
  assert.ok(res.json.error.length > prefix.length, `${what}: the reason follows`);
}

test('connects that fail answer 500 with the connection text, log each attempt and pool nothing', async () => {
  const closed = await freePort();
  const urls = [
    [`http://127.0.0.1:${peer.port}`, 'another scheme'],
    [`opc.tcp://127.0.0.1:${peer.lockedPort}`, 'a server refusing anonymous users'],
    [`opc.tcp://127.0.0.1:${closed}`, 'nothing listening'],
  ];
  for (const [url, what] of urls) {
    for (let attempt = 1; attempt <= 2; attempt++) {
      const res = await connect(url);
      expectError(res, 'OPC UA connection failed: ', `${what}, attempt ${attempt}`);
      assert.deepEqual(Object.keys(res.json), ['connection_id', 'status', 'error'], what);
      assert.equal(res.json.connection_id, '', what);
      assert.equal(res.json.status, 'error', what);
      await expectLines(connectingRe(url), attempt);
    }
    const gone = await read(`opcua:${url}`);
    assert.equal(gone.status, 404, `${what}: nothing pooled`);
  }
  assert.equal(count(/\[OPC UA Driver\]/), 0, 'a failed first connect is no reconnect');
  assert.equal((await peer.sessions()).current, 0, 'no session left open on the server');
});

test('a server that stops answering fails that read with the read text while other connections go on', { timeout: 60000 }, async () => {
  const relayUrl = `opc.tcp://127.0.0.1:${peer.relayPort}`;
  const RID = `opcua:${relayUrl}`;
  const ID = `opcua:${peer.url}`;
  assert.equal((await connect(relayUrl)).status, 200);
  assert.equal((await connect(peer.url)).status, 200);
  assert.deepEqual((await read(RID)).json, { value: -5, datatype: 'int' });

  await peer.hold();
  let settled = false;
  const silent = read(RID).finally(() => { settled = true; });
  // Meanwhile: reads on another connection to the same server, and a new
  // driver for the same server under another URL text.
  let reads = 0;
  let last = 0;
  const slashUrl = `${peer.url}/`;
  const other = await connect(slashUrl);
  assert.deepEqual(other.json, { connection_id: `opcua:${slashUrl}`, status: 'connected' }, other.text);
  while (!settled) {
    for (const id of [ID, `opcua:${slashUrl}`]) {
      const res = await read(id, 'ns=1;s=Counter');
      assert.equal(res.status, 200, res.text);
      assert.ok(res.json.value > last, 'a fresh value');
      last = res.json.value;
      reads++;
    }
    await sleep(50);
  }
  assert.ok(reads >= 10, `reads on other connections went on while one hung (${reads})`);
  const res = await silent;
  expectError(res, 'OPC UA Read error: ', 'read from a silent server');
  assert.equal(count(lostRe(relayUrl)), 0, 'the failed call is not retried');

  // Forwarding again: the next call reconnects first.
  await peer.release();
  assert.deepEqual((await read(RID)).json, { value: -5, datatype: 'int' });
  await expectLines(lostRe(relayUrl), 1);
  await expectLines(backRe(relayUrl), 1);
  await expectLines(connectingRe(relayUrl), 2);
  assert.equal(count(lostRe(peer.url)), 0, 'the other connection was never lost');
});

test('a restarted server: reads fail with the reconnection text while it is down, then reconnect once', async () => {
  const url = peer.url;
  const ID = `opcua:${url}`;
  assert.equal((await connect(url)).status, 200);
  assert.deepEqual((await read(ID)).json, { value: -5, datatype: 'int' });
  const connecting = count(connectingRe(url));
  assert.equal(count(lostRe(url)), 0);

  await peer.stop();
  await sleep(500); // the client sees its connection close
  for (let i = 1; i <= 2; i++) {
    const res = await read(ID);
    expectError(res, 'OPC UA reconnection failed: OPC UA connection failed: ', `read ${i} while down`);
    await expectLines(lostRe(url), i);
    await expectLines(connectingRe(url), connecting + i);
  }
  assert.equal(count(backRe(url)), 0);

  await peer.start();
  // Several calls at once after the restart: one reconnect serves them all.
  const answers = await Promise.all([
    read(ID), read(ID, 'ns=1;s=Boolean'), read(ID, 'ns=1;s=Double'),
    d.post('/write', { connection_id: ID, address: 'ns=1;s=W.Int16', value: 12 }),
  ]);
  assert.deepEqual(answers.map((r) => r.json), [
    { value: -5, datatype: 'int' }, { value: true, datatype: 'boolean' },
    { value: 3.141592653589793, datatype: 'float' }, { status: 'success' },
  ]);
  await expectLines(lostRe(url), 3);
  await expectLines(backRe(url), 1);
  await expectLines(connectingRe(url), connecting + 3);
  const sessions = await peer.sessions();
  assert.equal(sessions.created, 1, 'one session made on the new server');
  assert.equal(sessions.current, 1, 'and open');
  assert.deepEqual((await read(ID, 'ns=1;s=W.Int16')).json, { value: '12', datatype: 'string' });
  // The back line follows its lost line.
  const lines = d.logs();
  const lostAt = lines.findLastIndex((l) => lostRe(url).test(l));
  const backAt = lines.findIndex((l) => backRe(url).test(l));
  assert.ok(backAt > lostAt, 'reconnected after the session-lost line');
  assert.ok(lines.slice(lostAt, backAt).some((l) => connectingRe(url).test(l)), 'connecting between them');
});
