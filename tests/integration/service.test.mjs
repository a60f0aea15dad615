// Running the daemon as a service: options and their environment variables,
// --help and --version, the listen address, /healthz, and the stop on
// SIGTERM that lets a request under way finish and closes device connections.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { buildDir, closedUnasked, startDaemon } from './lib/daemon.mjs';
import { freePort } from './peers/ports.mjs';
import { startFakeS7, TRIGGER as T } from './peers/s7_peers.mjs';
import { startFakeModbus, TRIGGER as MT } from './peers/modbus_peers.mjs';
import { startOpcUaPeer } from './peers/opcua_peers.mjs';

const bin = path.join(buildDir, 'tarnel_gateway');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs the daemon to its end; its exit code and output.
function runToEnd(args, env = {}) {
  return new Promise((resolve) => {
    const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    child.on('exit', (code) => resolve({ code, out, err }));
  });
}

function get(port, urlPath, { method = 'GET', host = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host, port, method, path: urlPath, agent: false }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end();
  });
}

// Starts the daemon with `args` and `env`; resolves once `port` answers.
async function serving(args, env, port) {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (c) => { err += c; });
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  for (let i = 0; i < 200; i++) {
    try {
      await get(port, '/healthz');
      return { child, exited, log: () => err };
    } catch {
      if (child.exitCode !== null) break;
      await sleep(25);
    }
  }
  child.kill('SIGKILL');
  throw new Error(`daemon did not serve on ${port}:\n${err}`);
}

test('--help and --version print on standard output and exit 0', async () => {
  const help = await runToEnd(['--help']);
  assert.equal(help.code, 0);
  assert.match(help.out, /^usage: tarnel_gateway \[options\]/);
  for (const name of ['--listen HOST:PORT', '--max-connections N', '--request-timeout DURATION', '--idle-timeout DURATION',
    'TARNEL_LISTEN', 'TARNEL_MAX_CONNECTIONS', 'TARNEL_REQUEST_TIMEOUT', 'TARNEL_IDLE_TIMEOUT',
    '--token-file PATH', 'TARNEL_TOKEN_FILE', '--allow-serial PATTERN', 'TARNEL_ALLOW_SERIAL']) {
    assert.ok(help.out.includes(name), name);
  }
  assert.equal(help.err, '');
  const version = await runToEnd(['--version']);
  assert.equal(version.code, 0);
  assert.match(version.out, /^tarnel_gateway \d+\.\d+\.\d+\n$/);
});

test('invalid options and environment values exit 2 with one line naming them', async () => {
  const cases = [
    [['--bogus'], {}, 'unknown option "--bogus"'],
    [['extra'], {}, 'unexpected argument "extra"; options start with --'],
    [['--listen'], {}, 'option --listen needs a value'],
    [['--help=1'], {}, 'option --help takes no value'],
    [['--listen', '10.0.0:80'], {}, 'invalid --listen "10.0.0:80": want HOST:PORT'],
    [['--listen=:0'], {}, 'invalid --listen ":0": want HOST:PORT'],
    [['--listen=::1:80'], {}, 'invalid --listen "::1:80": want HOST:PORT'],
    [['--max-connections=0'], {}, 'invalid --max-connections "0": want a whole number from 1 to 1000000'],
    [['--request-timeout', '0'], {}, 'invalid --request-timeout "0": want a duration above zero'],
    [['--idle-timeout', '25h'], {}, 'invalid --idle-timeout "25h": want a duration'],
    [['--idle-timeout', '5x'], {}, 'invalid --idle-timeout "5x": want a duration'],
    [['--request-timeout-ms='], {}, 'invalid --request-timeout-ms "": want milliseconds from 1 to 86400000'],
    [[], { TARNEL_LISTEN: 'nowhere' }, 'invalid TARNEL_LISTEN="nowhere": want HOST:PORT'],
    [[], { TARNEL_MAX_CONNECTIONS: '3x' }, 'invalid TARNEL_MAX_CONNECTIONS="3x": want a whole number'],
  ];
  for (const [args, env, reason] of cases) {
    const r = await runToEnd(args, env);
    const what = `${JSON.stringify(args)} ${JSON.stringify(env)}`;
    assert.equal(r.code, 2, what);
    assert.equal(r.out, '', what);
    const lines = r.err.trim().split('\n');
    assert.equal(lines.length, 1, r.err);
    assert.match(lines[0], /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Invalid option: /, what);
    assert.ok(lines[0].includes(reason), `${what}: ${lines[0]}`);
    assert.ok(lines[0].endsWith('; run tarnel_gateway --help'), lines[0]);
  }
});

test('--listen and TARNEL_LISTEN choose the address; the command line wins', async () => {
  const [fromEnv, fromArgs] = [await freePort(), await freePort()];
  let d = await serving(['--listen', `127.0.0.1:${fromArgs}`], { TARNEL_LISTEN: `127.0.0.1:${fromEnv}` }, fromArgs);
  await assert.rejects(get(fromEnv, '/healthz'), /ECONNREFUSED/);
  assert.match(d.log(), new RegExp(`Starting Modular Tarnel-Gateway Daemon on http://localhost:${fromArgs}\\n`));
  d.child.kill('SIGTERM');
  assert.equal(await d.exited, 0);

  d = await serving([], { TARNEL_LISTEN: `127.0.0.1:${fromEnv}` }, fromEnv);
  // Bound to that one address, not to every interface.
  await assert.rejects(get(fromEnv, '/healthz', { host: '127.0.0.2' }), /ECONNREFUSED/);
  d.child.kill('SIGTERM');
  assert.equal(await d.exited, 0);

  // IPv6 in brackets.
  const v6 = await freePort();
  d = await serving([`--listen=[::1]:${v6}`], {}, v6).catch(() => null);
  if (d) {
    assert.equal((await get(v6, '/healthz', { host: '::1' })).text, 'ok');
    d.child.kill('SIGTERM');
    assert.equal(await d.exited, 0);
  }
});

test('/healthz answers ok to GET and HEAD, 405 to other methods', async () => {
  const d = await startDaemon();
  try {
    const ok = await d.request('GET', '/healthz');
    assert.equal(ok.status, 200);
    assert.equal(ok.text, 'ok');
    assert.match(ok.headers['content-type'], /^text\/plain/);
    const head = await d.request('HEAD', '/healthz');
    assert.equal(head.status, 200);
    assert.equal(head.text, '');
    assert.equal((await d.request('POST', '/healthz', '{}')).status, 405);
  } finally {
    await d.stop();
  }
});

test('serial devices outside the allowed patterns are refused with 400 and nothing is pooled', async () => {
  const refused = (device, allowed) => ({
    connection_id: '', status: 'error',
    error: `serial device ${JSON.stringify(device)} is not allowed; allowed: ${allowed} (see --allow-serial)`,
  });
  const standard = '/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*, /dev/ttyAMA*, /dev/serial/by-id/*, /dev/serial/by-path/*, /dev/pts/*';
  const d = await startDaemon();
  try {
    for (const device of ['/dev/null', '/dev/serial/by-id/../../null', '/etc/passwd']) {
      for (const protocol of ['modbus-rtu', 'modbus-serial']) {
        const res = await d.post('/connect', { protocol, device });
        assert.equal(res.status, 400, device);
        assert.deepEqual(res.json, refused(device, standard));
      }
    }
    assert.match((await d.request('GET', '/debug/vars')).text, /"pool_connections": ?0/);
  } finally {
    await d.stop();
  }
  // Own patterns: the variable, or the options, replace the standard list.
  const port = await freePort();
  for (const [args, env] of [[['--allow-serial', '/dev/null'], {}], [[], { TARNEL_ALLOW_SERIAL: '/dev/zero,/dev/null' }]]) {
    const own = await serving([`--listen=127.0.0.1:${port}`, ...args], env, port);
    const post = (body) => new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/connect', agent: false }, (res) => {
        let text = '';
        res.on('data', (c) => { text += c; });
        res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text) }));
      });
      req.on('error', reject);
      req.end(JSON.stringify(body));
    });
    // /dev/null is let through to the serial open, which refuses it.
    const opened = await post({ protocol: 'modbus-rtu', device: '/dev/null' });
    assert.equal(opened.status, 500, JSON.stringify(opened.json));
    assert.match(opened.json.error, /^Modbus RTU serial connection failed: /);
    const other = await post({ protocol: 'modbus-rtu', device: '/dev/ttyS0' });
    assert.equal(other.status, 400);
    assert.match(other.json.error, /^serial device "\/dev\/ttyS0" is not allowed; allowed: (\/dev\/zero, )?\/dev\/null \(see --allow-serial\)$/);
    own.child.kill('SIGTERM');
    assert.equal(await own.exited, 0);
  }
});

test('with a token file every endpoint but /healthz needs the bearer token; the token is never logged', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-token-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const token = 'k3y-Zq9_wX7.' + 'x'.repeat(40);
  const file = path.join(dir, 'token');
  fs.writeFileSync(file, `${token}\n`, { mode: 0o600 });
  const port = await freePort();
  const call = (method, urlPath, authorization, body) => new Promise((resolve, reject) => {
    const headers = authorization === undefined ? {} : { Authorization: authorization };
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, agent: false, headers }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
  for (const [args, env] of [[['--token-file', file], {}], [[], { TARNEL_TOKEN_FILE: file }]]) {
    const d = await serving([`--listen=127.0.0.1:${port}`, ...args], env, port);
    for (const auth of [undefined, 'Bearer', `Bearer ${token}x`, `Bearer ${token.slice(0, -1)}`, `Basic ${token}`, token]) {
      for (const [method, urlPath] of [['POST', '/read'], ['POST', '/connect'], ['GET', '/debug/vars'], ['POST', '/nowhere']]) {
        const res = await call(method, urlPath, auth, '{}');
        assert.equal(res.status, 401, `${method} ${urlPath} with ${auth}`);
        assert.equal(res.headers['www-authenticate'], 'Bearer');
        assert.equal(res.text, 'Unauthorized\n');
      }
    }
    assert.equal((await call('GET', '/healthz')).status, 200);
    assert.equal((await call('GET', '/debug/vars', `Bearer ${token}`)).status, 200);
    assert.equal((await call('GET', '/debug/vars', `bearer ${token}`)).status, 200, 'the scheme in any case');
    const read = await call('POST', '/read', `Bearer ${token}`, JSON.stringify({ connection_id: 'none', address: 'x' }));
    assert.equal(read.status, 404);
    d.child.kill('SIGTERM');
    assert.equal(await d.exited, 0);
    assert.ok(!d.log().includes(token.slice(0, 10)), 'the token stays out of the log');
  }
  // A token file that cannot serve stops the start, naming the file only.
  fs.writeFileSync(path.join(dir, 'empty'), ' \n');
  for (const [name, reason] of [['empty', 'is empty'], ['missing', 'cannot read token file']]) {
    const r = await runToEnd(['--token-file', path.join(dir, name)]);
    assert.equal(r.code, 2, name);
    assert.ok(r.err.includes(reason), r.err);
  }
});

// The samples of a Prometheus text exposition: "name{labels}" to value.
function samples(text) {
  const out = new Map();
  for (const line of text.split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const at = line.lastIndexOf(' ');
    out.set(line.slice(0, at), Number(line.slice(at + 1)));
  }
  return out;
}

test('/metrics counts requests by endpoint and status, and reads, failures and reconnects per connection', async () => {
  const fake = await startFakeModbus();
  const d = await startDaemon();
  try {
    const id = `modbus:tcp:127.0.0.1:${fake.port}:1`;
    const label = `connection_id="${id}"`;
    assert.equal((await d.post('/connect', { protocol: 'modbus', ip: '127.0.0.1', port: fake.port, timeout_ms: 500 })).status, 200);
    let m = samples((await d.request('GET', '/metrics')).text);
    assert.equal(m.get(`tarnel_device_connected{${label}}`), 1);
    assert.equal(m.get(`tarnel_device_reads_total{${label}}`), 0);
    assert.equal(m.get(`tarnel_device_last_success_timestamp_seconds{${label}}`), 0);

    const before = Date.now() / 1000;
    for (let i = 0; i < 2; i++) assert.equal((await d.post('/read', { connection_id: id, address: 'hr:0' })).status, 200);
    assert.equal((await d.post('/write', { connection_id: id, address: 'hr:1', value: 5 })).status, 200);
    // An exception reply: one failure, one reconnect for the retry, and
    // the driver left disconnected.
    assert.equal((await d.post('/read', { connection_id: id, address: `hr:${MT.exception2}` })).status, 500);
    assert.equal((await d.request('GET', '/nowhere')).status, 404);

    const res = await d.request('GET', '/metrics');
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'text/plain; version=0.0.4; charset=utf-8');
    m = samples(res.text);
    const want = [
      ['tarnel_http_requests_total{endpoint="/connect",status="200"}', 1],
      ['tarnel_http_requests_total{endpoint="/read",status="200"}', 2],
      ['tarnel_http_requests_total{endpoint="/read",status="500"}', 1],
      ['tarnel_http_requests_total{endpoint="/write",status="200"}', 1],
      ['tarnel_http_requests_total{endpoint="other",status="404"}', 1],
      ['tarnel_http_requests_total{endpoint="/metrics",status="200"}', 1],
      ['tarnel_http_request_duration_seconds_count{endpoint="/read"}', 3],
      ['tarnel_http_request_duration_seconds_bucket{endpoint="/read",le="+Inf"}', 3],
      ['tarnel_pool_connections', 1],
      [`tarnel_device_reads_total{${label}}`, 3],
      [`tarnel_device_writes_total{${label}}`, 1],
      [`tarnel_device_failures_total{${label}}`, 1],
      [`tarnel_device_reconnects_total{${label}}`, 1],
      [`tarnel_device_connected{${label}}`, 0],
      [`tarnel_device_roundtrip_seconds_count{${label}}`, 4],
    ];
    for (const [name, value] of want) assert.equal(m.get(name), value, name);
    const last = m.get(`tarnel_device_last_success_timestamp_seconds{${label}}`);
    assert.ok(last >= before - 1 && last <= Date.now() / 1000 + 1, `last success ${last}`);
    // Buckets only grow toward +Inf.
    const buckets = [...m].filter(([k]) => k.startsWith(`tarnel_device_roundtrip_seconds_bucket{${label}`)).map(([, v]) => v);
    assert.equal(buckets.length, 15);
    assert.deepEqual(buckets, [...buckets].sort((a, b) => a - b));

    // A disconnected identifier leaves the exposition.
    await d.post('/disconnect', { connection_id: id });
    const after = (await d.request('GET', '/metrics')).text;
    assert.ok(!after.includes(id), 'no lines for a connection that left the pool');
    assert.equal(samples(after).get('tarnel_pool_connections'), 0);
  } finally {
    await d.stop();
    await fake.stop();
  }
});

test('SIGTERM stops accepting, lets a request under way finish, closes device connections and exits 0', async () => {
  const fake = await startFakeS7();
  const d = await startDaemon();
  try {
    const id = `s7:127.0.0.1:${fake.port}:0:1`;
    assert.equal((await d.post('/connect', { protocol: 's7', ip: '127.0.0.1', port: fake.port, rack: 0, slot: 1 })).status, 200);
    fake.set(T.slow, 0, [42]);
    const n = fake.state.requests.length;
    const underWay = d.post('/read', { connection_id: id, address: `DB${T.slow}.DBB0` });
    for (let i = 0; i < 200 && fake.state.requests.length === n; i++) await sleep(5);
    d.child.kill('SIGTERM');
    await sleep(100);
    await assert.rejects(d.request('GET', '/healthz'), /ECONNREFUSED/, 'no new connections');
    assert.deepEqual((await underWay).json, { value: 42, datatype: 'int' });
    const { code } = await d.exited;
    assert.equal(code, 0);
    for (let i = 0; i < 100 && fake.state.open > 0; i++) await sleep(20);
    assert.equal(fake.state.open, 0, 'the controller saw its connection closed');
    const last = d.logs().at(-1);
    assert.match(last, /Stopped on Terminated: 0 requests left unfinished, 1 device connections closed$/);
  } finally {
    await d.stop();
    await fake.stop();
  }
});

test('SIGTERM closes OPC UA sessions on the server before the daemon exits', async () => {
  const peer = await startOpcUaPeer();
  const d = await startDaemon();
  try {
    const res = await d.post('/connect', { protocol: 'opcua', url: peer.url });
    assert.equal(res.status, 200);
    const before = await peer.sessions();
    assert.equal(before.current, 1);
    d.child.kill('SIGTERM');
    assert.equal((await d.exited).code, 0);
    for (let i = 0; i < 100 && (await peer.sessions()).current !== 0; i++) await sleep(20);
    const after = await peer.sessions();
    assert.equal(after.current, 0, 'no session left open');
    assert.equal(after.closed, before.closed + 1, 'the daemon closed its session');
  } finally {
    await d.stop();
    await peer.close();
  }
});

test('the front-end bounds come from their variables too: TARNEL_IDLE_TIMEOUT closes idle connections', async () => {
  const port = await freePort();
  const d = await serving([`--listen=127.0.0.1:${port}`], { TARNEL_IDLE_TIMEOUT: '300ms', TARNEL_MAX_CONNECTIONS: '2' }, port);
  try {
    assert.equal(await closedUnasked(port), true);
  } finally {
    d.child.kill('SIGTERM');
    await d.exited;
  }
});
