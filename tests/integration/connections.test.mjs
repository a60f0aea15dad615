// GET /connections against the running daemon and a scripted Modbus device:
// the figures follow what reads and writes did, the last failure's text is
// the one /read answered, a device that goes away shows as not connected;
// and with a token the status page loads without it while /connections
// does not.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDaemon, request } from './lib/daemon.mjs';
import { startFakeModbus, TRIGGER } from './peers/modbus_peers.mjs';

let d;
let device;
before(async () => {
  [d, device] = await Promise.all([startDaemon(), startFakeModbus()]);
});
after(async () => {
  await d?.stop();
  await device?.stop();
});

const entryOf = async (id) => {
  const res = await d.request('GET', '/connections');
  assert.equal(res.status, 200, res.text);
  return res.json.connections.find((c) => c.connection_id === id);
};

test('the figures of a connection follow its reads and writes', async () => {
  const before = Date.now();
  const connected = await d.post('/connect', { protocol: 'modbus', ip: '127.0.0.1', port: device.port, timeout_ms: 500 });
  assert.equal(connected.status, 200, connected.text);
  const id = connected.json.connection_id;
  let e = await entryOf(id);
  assert.equal(e.protocol, 'modbus-tcp');
  assert.equal(e.connected, true);
  assert.ok(Date.parse(e.created) >= before - 1000 && Date.parse(e.created) <= Date.now(), e.created);
  assert.deepEqual([e.reads, e.writes, e.failures, e.last_error, e.last_error_time, e.last_success, e.round_trip_p50_ms],
    [0, 0, 0, null, null, null, null]);

  assert.equal((await d.post('/read', { connection_id: id, address: 'hr:0' })).status, 200);
  const failed = await d.post('/read', { connection_id: id, address: `hr:${TRIGGER.exception2}` });
  assert.equal(failed.status, 500);
  assert.equal((await d.post('/write', { connection_id: id, address: 'hr:1', value: 5 })).status, 200);
  const batch = await d.post('/read', { connection_id: id, addresses: ['hr:0', 'coil:0', 'hr:x'] });
  assert.equal(batch.status, 200, batch.text);
  const batchError = batch.json.results[2].error;

  e = await entryOf(id);
  assert.equal(e.reads, 5);
  assert.equal(e.writes, 1);
  assert.equal(e.failures, 2);
  assert.equal(e.last_error, batchError, 'the last failure is the batch item');
  assert.ok(Date.parse(e.last_error_time) >= Date.parse(e.created));
  assert.ok(Date.parse(e.last_success) >= Date.parse(e.last_error_time));
  assert.ok(e.round_trip_p50_ms > 0 && e.round_trip_p99_ms >= e.round_trip_p50_ms, JSON.stringify(e));

  const single = await d.post('/read', { connection_id: id, address: `hr:${TRIGGER.exception2}` });
  assert.equal((await entryOf(id)).last_error, single.json.error);

  // A second connect of the same identifier keeps its figures and creation.
  assert.equal((await d.post('/connect', { protocol: 'modbus', ip: '127.0.0.1', port: device.port })).status, 200);
  const again = await entryOf(id);
  assert.equal(again.created, e.created);
  assert.equal(again.reads, 6);

  await d.post('/disconnect', { connection_id: id });
  assert.equal(await entryOf(id), undefined);
});

test('a device that goes away shows as not connected with its error', async () => {
  const gone = await startFakeModbus();
  const connected = await d.post('/connect', { protocol: 'modbus', ip: '127.0.0.1', port: gone.port, timeout_ms: 300 });
  const id = connected.json.connection_id;
  assert.equal((await d.post('/read', { connection_id: id, address: 'hr:0' })).status, 200);
  await gone.stop();
  const failed = await d.post('/read', { connection_id: id, address: 'hr:0' });
  assert.equal(failed.status, 500);
  const e = await entryOf(id);
  assert.equal(e.connected, false);
  assert.equal(e.last_error, failed.json.error);
  assert.equal(e.failures, 1);
  await d.post('/disconnect', { connection_id: id });
});

test('with a token the page loads without it and /connections needs it', async (t) => {
  // The shared daemon is stopped for this one: it takes the port.
  await d.stop();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-page-'));
  fs.writeFileSync(path.join(dir, 'token'), 'page-token\n', { mode: 0o600 });
  const guarded = await startDaemon({ args: ['--token-file', path.join(dir, 'token')] });
  t.after(async () => {
    await guarded.stop();
    fs.rmSync(dir, { recursive: true, force: true });
    d = await startDaemon();
  });
  const page = await request('GET', '/');
  assert.equal(page.status, 200);
  assert.match(page.headers['content-type'], /^text\/html/);
  assert.match(page.headers['content-security-policy'], /^default-src 'self'; script-src 'self';/);
  assert.doesNotMatch(page.headers['content-security-policy'], /unsafe-inline/);
  assert.equal(page.headers['x-content-type-options'], 'nosniff');
  // Every file the page names is served, without the token.
  const named = [...page.text.matchAll(/(?:src|href)="(\/[^"]*)"/g)].map((m) => m[1]);
  assert.ok(named.length >= 2, page.text);
  for (const file of [...named, '/favicon.ico']) {
    const res = await request('GET', file);
    assert.equal(res.status, 200, file);
    assert.equal(res.headers['x-content-type-options'], 'nosniff', file);
  }
  assert.equal((await request('GET', '/connections')).status, 401);
  const listed = await request('GET', '/connections', undefined, { headers: { Authorization: 'Bearer page-token' } });
  assert.equal(listed.status, 200);
  assert.deepEqual(listed.json, { connections: [] });
  // Other methods on the page's paths find nothing, as before.
  const posted = await request('POST', '/', '{}', { headers: { Authorization: 'Bearer page-token' } });
  assert.equal(posted.status, 404);
  assert.equal(posted.text, '404 page not found\n');
});
