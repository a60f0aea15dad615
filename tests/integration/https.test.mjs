// HTTPS: the daemon serves its API over TLS with a certificate and key of
// the operator's, keeps connections alive over it, bounds the handshake like
// a request, and refuses settings it cannot serve with.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, execFileSync } from 'node:child_process';
import { buildDir, closedUnasked } from './lib/daemon.mjs';
import { freePort } from './peers/ports.mjs';

const bin = path.join(buildDir, 'tarnel_gateway');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let dir;
let cert;
let key;

// A self-signed certificate for localhost and 127.0.0.1.
function makeCertificate(name) {
  const c = path.join(dir, `${name}.crt`);
  const k = path.join(dir, `${name}.key`);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
    '-keyout', k, '-out', c], { stdio: 'ignore' });
  return [c, k];
}

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-tls-'));
  [cert, key] = makeCertificate('server');
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

async function start(args, port) {
  const child = spawn(bin, [`--listen=127.0.0.1:${port}`, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (c) => { err += c; });
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  for (let i = 0; i < 200 && !/Starting/.test(err); i++) {
    if (child.exitCode !== null) break;
    await sleep(25);
  }
  await sleep(50);
  return { child, exited, log: () => err };
}

function call(port, method, urlPath, { body, headers = {}, agent = false } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port, method, path: urlPath, agent, ca: fs.readFileSync(cert), headers },
      (res) => {
        let text = '';
        res.on('data', (c) => { text += c; });
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text, socket: res.socket }));
      });
    req.on('error', reject);
    req.end(body);
  });
}

test('the API is served over TLS, keep-alive included, and plain HTTP gets no answer', async () => {
  const port = await freePort();
  const d = await start(['--tls-cert', cert, '--tls-key', key], port);
  try {
    assert.match(d.log(), new RegExp(`Starting Modular Tarnel-Gateway Daemon on https://localhost:${port}\\n`));
    const ok = await call(port, 'GET', '/healthz');
    assert.equal(ok.status, 200);
    assert.equal(ok.text, 'ok');
    const missing = await call(port, 'POST', '/read', { body: JSON.stringify({ connection_id: 'x', address: 'hr:0' }) });
    assert.equal(missing.status, 404);
    assert.match(missing.text, /not found or has been disconnected/);

    // Several requests over one TLS connection.
    const agent = new https.Agent({ keepAlive: true, maxSockets: 1, ca: fs.readFileSync(cert) });
    const sockets = new Set();
    for (let i = 0; i < 3; i++) {
      const r = await call(port, 'GET', '/debug/vars', { agent });
      assert.equal(r.status, 200);
      sockets.add(r.socket);
    }
    assert.equal(sockets.size, 1, 'one connection served all three');
    agent.destroy();

    // Plain HTTP on the TLS port: no HTTP answer comes back.
    await assert.rejects(new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port, path: '/healthz', agent: false }, resolve);
      req.on('error', reject);
      req.end();
    }));
  } finally {
    d.child.kill('SIGTERM');
    assert.equal(await d.exited, 0);
  }
});

test('a connection that never starts its handshake is closed after the request bound', async () => {
  const port = await freePort();
  const d = await start(['--tls-cert', cert, '--tls-key', key, '--request-timeout-ms=500'], port);
  try {
    assert.equal(await closedUnasked(port), true);
    // Others are served meanwhile and after.
    assert.equal((await call(port, 'GET', '/healthz')).status, 200);
  } finally {
    d.child.kill('SIGTERM');
    await d.exited;
  }
});

test('the bearer token works over TLS', async () => {
  const port = await freePort();
  const tokenFile = path.join(dir, 'token');
  fs.writeFileSync(tokenFile, 's3cret-token\n', { mode: 0o600 });
  const d = await start(['--tls-cert', cert, '--tls-key', key, '--token-file', tokenFile], port);
  try {
    assert.equal((await call(port, 'GET', '/debug/vars')).status, 401);
    assert.equal((await call(port, 'GET', '/debug/vars', { headers: { Authorization: 'Bearer s3cret-token' } })).status, 200);
  } finally {
    d.child.kill('SIGTERM');
    await d.exited;
  }
});

test('TLS settings it cannot serve with stop the start with exit status 2', async () => {
  const [otherCert] = makeCertificate('other');
  const cases = [
    [['--tls-cert', cert], '--tls-cert and --tls-key go together'],
    [['--tls-key', key], '--tls-cert and --tls-key go together'],
    [['--tls-cert', path.join(dir, 'nothing.crt'), '--tls-key', key], `TLS certificate "${path.join(dir, 'nothing.crt')}": `],
    [['--tls-cert', cert, '--tls-key', cert], `TLS key "${cert}": `],
    [['--tls-cert', otherCert, '--tls-key', key], `TLS key "${key}": `],
  ];
  for (const [args, reason] of cases) {
    const port = await freePort();
    const d = await start(args, port);
    assert.equal(await d.exited, 2, args.join(' '));
    const lines = d.log().trim().split('\n');
    assert.equal(lines.length, 1, d.log());
    assert.ok(lines[0].includes(`Invalid option: ${reason}`), lines[0]);
  }
});
