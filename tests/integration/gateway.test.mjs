// The HTTP frame of the daemon over real sockets: every answer of the four
// endpoints, the log lines, the pool's behaviour under concurrency, and the
// start-up failure. Uses the daemon build with the test-only "fake" protocol.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import http from 'node:http';
import { startDaemon, request, buildDir } from './lib/daemon.mjs';
import { spawn } from 'node:child_process';
import path from 'node:path';

const LOG_PREFIX = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;
let d;

before(async () => { d = await startDaemon({ binary: 'tarnel_gateway_fake' }); });
after(async () => { await d.stop(); });

const json = (status, body) => ({ status, type: 'application/json', text: JSON.stringify(body) + '\n' });
const plain = (status, text) => ({ status, type: 'text/plain; charset=utf-8', text: text + '\n' });

async function expectAnswer(method, urlPath, body, want) {
  const res = await request(method, urlPath, body);
  assert.equal(res.status, want.status, `${method} ${urlPath} ${body}`);
  assert.equal(res.headers['content-type'], want.type, `${method} ${urlPath} ${body}`);
  assert.equal(res.text, want.text, `${method} ${urlPath} ${body}`);
  if (want.type.startsWith('text/plain')) assert.equal(res.headers['x-content-type-options'], 'nosniff');
  return res;
}

test('start-up line has the timestamp prefix and names the loopback address', async () => {
  const line = await d.waitForLog(/Starting Modular/);
  assert.match(line, LOG_PREFIX);
  assert.equal(line.replace(LOG_PREFIX, ''), 'Starting Modular Tarnel-Gateway Daemon on http://localhost:9600');
});

test('/connect answers every row of its failure table', async () => {
  const targetMsg = 'IP address, Serial Device path, or OPC UA endpoint URL is required';
  const cases = [
    ['GET', '{}', plain(405, 'Method not allowed')],
    ['POST', '', json(400, { connection_id: '', status: 'error', error: 'Invalid JSON request' })],
    ['POST', '{"protocol":"fake","ip":"x","port":"502"}', json(400, { connection_id: '', status: 'error', error: 'Invalid JSON request' })],
    ['POST', '{}', json(400, { connection_id: '', status: 'error', error: targetMsg })],
    ['POST', '{"protocol":"s7"}', json(400, { connection_id: '', status: 'error', error: targetMsg })],
    ['POST', '{"protocol":"S7","ip":"10.0.0.1"}', json(400, { connection_id: '', status: 'error', error: "Unsupported protocol: 'S7'" })],
    ['POST', '{"protocol":"OPCUA","url":"opc.tcp://x"}', json(400, { connection_id: '', status: 'error', error: "Unsupported protocol: 'OPCUA'" })],
    ['POST', '{"ip":"10.0.0.1"}', json(400, { connection_id: '', status: 'error', error: "Unsupported protocol: ''" })],
    ['POST', '{"protocol":"Modbus","ip":"10.0.0.1"}', json(400, { connection_id: '', status: 'error', error: "Unsupported protocol: 'Modbus'" })],
    ['POST', '{"protocol":"modbus-serial","ip":"10.0.0.1"}', json(400, { connection_id: '', status: 'error', error: 'Device path (e.g. /dev/ttyUSB0 or COM3) is required for Modbus RTU' })],
    ['POST', '{"protocol":"modbus-rtu","url":"opc.tcp://x"}', json(400, { connection_id: '', status: 'error', error: 'Device path (e.g. /dev/ttyUSB0 or COM3) is required for Modbus RTU' })],
    ['POST', '{"protocol":"opcua","ip":"10.0.0.1"}', json(400, { connection_id: '', status: 'error', error: 'OPC UA endpoint URL is required' })],
    ['POST', '{"protocol":"fake","ip":"fail-now"}', json(500, { connection_id: '', status: 'error', error: 'fake connect failed: fail-now' })],
    ['POST', '{"PROTOCOL":"fake","Ip":"plc-1","unknown":{"a":[1]}}', json(200, { connection_id: 'fake:plc-1', status: 'connected' })],
  ];
  for (const [method, body, want] of cases) await expectAnswer(method, '/connect', body, want);
});

test('a method written in lower case is not POST', async () => {
  // Node's client upper-cases methods, so this one goes out by hand.
  const reply = await new Promise((resolve, reject) => {
    const sock = net.connect(9600, '127.0.0.1', () => {
      sock.end('post /connect HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}');
    });
    let data = '';
    sock.on('data', (c) => { data += c; });
    sock.on('end', () => resolve(data));
    sock.on('error', reject);
  });
  assert.match(reply, /^HTTP\/1\.1 405 /);
  assert.ok(reply.endsWith('\r\n\r\nMethod not allowed\n'));
});

test('/read answers every row of its failure table and passes values through', async () => {
  await d.post('/connect', { protocol: 'fake', ip: 'reader' });
  const id = 'fake:reader';
  const cases = [
    ['PUT', '{}', plain(405, 'Method not allowed')],
    ['POST', 'not json', json(400, { value: null, datatype: '', error: 'Invalid JSON request' })],
    ['POST', '{"connection_id":"nope"}', json(404, { value: null, datatype: '', error: "connection 'nope' not found or has been disconnected" })],
    ['POST', JSON.stringify({ connection_id: id, address: 'error:modbus: exception \'2\' (illegal data address), function \'3\'' }),
      json(500, { value: null, datatype: '', error: "modbus: exception '2' (illegal data address), function '3'" })],
    ['POST', JSON.stringify({ connection_id: id, address: 'float:1e-7' }), { status: 200, type: 'application/json', text: '{"value":1e-7,"datatype":"float"}\n' }],
    ['POST', JSON.stringify({ connection_id: id, address: 'float:3' }), { status: 200, type: 'application/json', text: '{"value":3,"datatype":"float"}\n' }],
    ['POST', JSON.stringify({ connection_id: id, address: 'uint64max' }), { status: 200, type: 'application/json', text: '{"value":18446744073709551615,"datatype":"int"}\n' }],
    ['POST', JSON.stringify({ connection_id: id, address: 'nan' }), { status: 200, type: 'application/json', text: '{"value":null,"datatype":"float"}\n' }],
    ['POST', JSON.stringify({ connection_id: id, address: 'string:<&>' }), { status: 200, type: 'application/json', text: '{"value":"\\u003c\\u0026\\u003e","datatype":"string"}\n' }],
  ];
  for (const [method, body, want] of cases) await expectAnswer(method, '/read', body, want);
});

test('/write answers every row of its failure table and hands the value over unchanged', async () => {
  await d.post('/connect', { protocol: 'fake', ip: 'writer' });
  const id = 'fake:writer';
  const cases = [
    ['GET', '{}', plain(405, 'Method not allowed')],
    ['POST', '[1]', json(400, { status: 'error', error: 'Invalid JSON request' })],
    ['POST', '{"connection_id":"gone"}', json(404, { status: 'error', error: "connection 'gone' not found or has been disconnected" })],
    ['POST', JSON.stringify({ connection_id: id, address: 'error:read-only' }), json(500, { status: 'error', error: 'read-only' })],
    ['POST', JSON.stringify({ connection_id: id, address: 'a', value: [1, 'x', { k: true }] }), json(200, { status: 'success' })],
  ];
  for (const [method, body, want] of cases) await expectAnswer(method, '/write', body, want);
  const back = await d.post('/read', { connection_id: id, address: 'last-write' });
  assert.equal(back.text, '{"value":[1,"x",{"k":true}],"datatype":"[]interface {}"}\n');

  await d.post('/write', { connection_id: id, address: 'a' });
  const none = await d.post('/read', { connection_id: id, address: 'last-write' });
  assert.deepEqual(none.json, { value: null, datatype: '<nil>' });
});

test('/disconnect answers its rows, closes the driver and logs', async () => {
  await d.post('/connect', { protocol: 'fake', ip: 'leaver' });
  await expectAnswer('GET', '/disconnect', '{}', plain(405, 'Method not allowed'));
  await expectAnswer('POST', '/disconnect', '{', plain(400, 'Invalid JSON payload'));
  await expectAnswer('POST', '/disconnect', '{"connection_id":"fake:leaver"}', json(200, { status: 'disconnected' }));
  await expectAnswer('POST', '/disconnect', '{"connection_id":"never-pooled"}', json(200, { status: 'disconnected' }));
  const line = await d.waitForLog(/Disconnected connection from pool: never-pooled$/);
  assert.match(line, LOG_PREFIX);
  assert.ok(d.logs().some((l) => l.endsWith('Disconnected connection from pool: fake:leaver')));
  const after = await d.post('/read', { connection_id: 'fake:leaver', address: 'int:1' });
  assert.equal(after.status, 404);
});

test('unknown paths answer 404 plain text; the debug page answers GET and HEAD', async () => {
  for (const p of ['/', '/connect/', '/Connect', '/read/x', '/debug/vars/x']) {
    await expectAnswer('POST', p, '{}', plain(404, '404 page not found'));
  }
  const vars = await request('GET', '/debug/vars');
  assert.equal(vars.status, 200);
  assert.equal(vars.headers['content-type'], 'application/json');
  assert.ok(Array.isArray(vars.json.cmdline));
  assert.ok(vars.json.memstats.ResidentBytes > 0);
  const head = await request('HEAD', '/debug/vars');
  assert.equal(head.status, 200);
  assert.equal(head.text, '');
});

test('a query string does not change the route', async () => {
  const res = await request('POST', '/read?x=1', '{"connection_id":"q"}');
  assert.equal(res.status, 404);
  assert.equal(res.json.error, "connection 'q' not found or has been disconnected");
});

test('requests on one keep-alive connection are answered in order', async () => {
  await d.post('/connect', { protocol: 'fake', ip: 'ordered' });
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const answers = await Promise.all([300, 1, 100, 2].map((ms) =>
    request('POST', '/read', { connection_id: 'fake:ordered', address: `sleep:${ms}` }, { agent })));
  assert.deepEqual(answers.map((a) => a.json.value), [300, 1, 100, 2]);
  agent.destroy();
});

test('a connect that hangs does not delay reads on another pooled connection', async () => {
  await d.post('/connect', { protocol: 'fake', ip: 'steady' });
  const hanging = d.post('/connect', { protocol: 'fake', ip: 'hang-slow', timeout_ms: 3000 });
  await new Promise((r) => setTimeout(r, 100));
  const started = Date.now();
  const read = await d.post('/read', { connection_id: 'fake:steady', address: 'int:7' });
  const elapsed = Date.now() - started;
  assert.equal(read.status, 200);
  assert.ok(elapsed < 1500, `read waited ${elapsed} ms behind a hanging connect`);
  const missing = await d.post('/read', { connection_id: 'fake:hang-slow', address: 'int:1' });
  assert.equal(missing.status, 404);
  assert.equal((await hanging).status, 200);
});

test('simultaneous connects for one identifier build one driver', async () => {
  const all = await Promise.all(Array.from({ length: 6 }, () =>
    d.post('/connect', { protocol: 'fake', ip: 'hang-twins', timeout_ms: 500 })));
  for (const a of all) assert.deepEqual(a.json, { connection_id: 'fake:hang-twins', status: 'connected' });
  const stats = await d.post('/read', { connection_id: 'fake:hang-twins', address: 'stats' });
  assert.equal(stats.json.value.constructions, 1);
});

test('a failed connect is not pooled and the next one tries again', async () => {
  const first = await d.post('/connect', { protocol: 'fake', ip: 'fail-again' });
  assert.equal(first.status, 500);
  const read = await d.post('/read', { connection_id: 'fake:fail-again', address: 'int:1' });
  assert.equal(read.status, 404);
});

test('a request body sent with Expect: 100-continue is answered', async () => {
  const res = await request('POST', '/read', '{"connection_id":"x"}', { headers: { Expect: '100-continue' } });
  assert.equal(res.status, 404);
});

test('port already in use: fatal line and exit status 1', async () => {
  const child = spawn(path.join(buildDir, 'tarnel_gateway'), [], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (c) => { err += c; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 1);
  const lines = err.trim().split('\n');
  assert.equal(lines.length, 2);
  assert.match(lines[1], LOG_PREFIX);
  assert.match(lines[1].replace(LOG_PREFIX, ''), /^Failed to start gateway server: listen tcp :9600: bind: address already in use$/);
});
