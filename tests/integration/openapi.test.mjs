// docs/openapi.yaml against the running daemon: the document is valid
// OpenAPI 3.1, and the daemon's real answers, successes and failures for
// every protocol, carry a status the document lists for that operation,
// its content type, and a body its schema accepts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import YAML from 'yaml';
import Ajv2020 from 'ajv/dist/2020.js';
import { Validator } from '@seriousme/openapi-schema-validator';
import { startDaemon, buildDir } from './lib/daemon.mjs';
import { freePort } from './peers/ports.mjs';
import { startFakeModbus, TRIGGER as MT } from './peers/modbus_peers.mjs';
import { startFakeS7 } from './peers/s7_peers.mjs';
import { startOpcUaPeer } from './peers/opcua_peers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const docPath = path.resolve(here, '../../docs/openapi.yaml');
const doc = YAML.parse(fs.readFileSync(docPath, 'utf8'));
const ajv = new Ajv2020({ strict: false, allErrors: true });
for (const [name, schema] of Object.entries(doc.components.schemas)) ajv.addSchema(schema, `#/components/schemas/${name}`);

// The documented answer of `method path` with `status`, references followed.
// A method the path does not take has the one answer 405.
function documented(method, urlPath, status) {
  assert.ok(doc.paths[urlPath], `${urlPath} is documented`);
  const op = doc.paths[urlPath][method.toLowerCase()];
  if (!op) {
    assert.equal(status, 405, `${method} ${urlPath} is not an operation`);
    return doc.components.responses.MethodNotAllowed;
  }
  let res = op.responses[String(status)];
  assert.ok(res, `${method} ${urlPath} documents status ${status}`);
  if (res.$ref) res = doc.components.responses[res.$ref.split('/').pop()];
  return res;
}

function schemaCheck(schema) {
  return schema.$ref ? ajv.getSchema(schema.$ref) : ajv.compile(schema);
}

// Checks one real answer against the document.
function conforms(method, urlPath, res) {
  const what = `${method} ${urlPath} → ${res.status} ${res.text}`;
  const spec = documented(method, urlPath, res.status);
  const [type] = (res.headers['content-type'] ?? '').split(';');
  const media = spec.content?.[type];
  assert.ok(media, `${what}: content type ${type} is documented`);
  const body = type === 'application/json' ? JSON.parse(res.text) : res.text;
  const check = schemaCheck(media.schema);
  assert.ok(check(body), `${what}: ${JSON.stringify(check.errors)}`);
  for (const [name, header] of Object.entries(spec.headers ?? {})) {
    const hcheck = schemaCheck(header.schema);
    assert.ok(hcheck(res.headers[name.toLowerCase()]), `${what}: header ${name}`);
  }
}

test('the document is valid OpenAPI 3.1', async () => {
  const result = await new Validator().validate(docPath);
  assert.equal(result.valid, true, JSON.stringify(result.errors, null, 1));
  assert.equal(doc.openapi, '3.1.0');
});

let d;
let modbus;
let s7;
let opcua;
before(async () => {
  [modbus, s7, opcua, d] = await Promise.all([startFakeModbus(), startFakeS7(), startOpcUaPeer(), startDaemon()]);
});
after(async () => {
  await d?.stop();
  await Promise.all([modbus?.stop(), s7?.stop(), opcua?.close()]);
});

test('the answers of every endpoint, for every protocol, match the document', async () => {
  const ids = {};
  const connects = [
    ['modbus', { protocol: 'modbus', ip: '127.0.0.1', port: modbus.port, timeout_ms: 300 }],
    ['s7', { protocol: 's7', ip: '127.0.0.1', port: s7.port, rack: 0, slot: 1, timeout_ms: 1000 }],
    ['opcua', { protocol: 'opcua', url: opcua.url }],
  ];
  for (const [name, body] of connects) {
    const res = await d.post('/connect', body);
    conforms('POST', '/connect', res);
    assert.equal(res.status, 200, res.text);
    ids[name] = res.json.connection_id;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-openapi-'));
  const calls = [
    ['POST', '/connect', '{"protocol":'],
    ['POST', '/connect', { protocol: 'profinet', ip: '10.0.0.1' }],
    ['POST', '/connect', { protocol: 'modbus' }],
    ['POST', '/connect', { protocol: 'modbus', ip: '127.0.0.1', slave_id: 256 }],
    ['POST', '/connect', { protocol: 'modbus-rtu', device: '/dev/null' }],
    ['POST', '/connect', { protocol: 'modbus-rtu', device: path.join(dir, 'nothing') }],
    ['GET', '/connect'],
    ['POST', '/read', { connection_id: ids.modbus, address: 'hr:0:4' }],
    ['POST', '/read', { connection_id: ids.modbus, address: 'coil:1' }],
    ['POST', '/read', { connection_id: ids.modbus, address: 'hr-float:0' }],
    ['POST', '/read', { connection_id: ids.modbus, address: `hr:${MT.exception2}` }],
    ['POST', '/read', { connection_id: ids.modbus, address: 'nonsense' }],
    ['POST', '/read', { connection_id: ids.s7, address: 'DB1.DBX0.3' }],
    ['POST', '/read', { connection_id: ids.s7, address: 'DB1.DBW2' }],
    ['POST', '/read', { connection_id: ids.opcua, address: 'ns=1;s=String' }],
    ['POST', '/read', { connection_id: ids.opcua, address: 'ns=1;s=Double' }],
    ['POST', '/read', { connection_id: ids.opcua, address: 'ns=1;s=Int16' }],
    ['POST', '/read', { connection_id: 'nobody', address: 'hr:0' }],
    ['POST', '/read', '[]'],
    ['PUT', '/read'],
    ['POST', '/write', { connection_id: ids.modbus, address: 'hr:1', value: 7 }],
    ['POST', '/write', { connection_id: ids.modbus, address: 'hr:1', value: 70000 }],
    ['POST', '/write', { connection_id: ids.s7, address: 'DB1.DBW2', value: -2 }],
    ['POST', '/write', { connection_id: ids.opcua, address: 'ns=1;s=Double', value: 2.5 }],
    ['POST', '/write', { connection_id: 'nobody', address: 'hr:0', value: 1 }],
    ['POST', '/write', 'not json'],
    ['POST', '/read', { connection_id: ids.modbus, addresses: ['hr:0:4', 'coil:1', `hr:${MT.exception2}`, 'nonsense'] }],
    ['POST', '/read', { connection_id: ids.s7, addresses: ['DB1.DBX0.3', 'DB1.DBW2', 'M0.0'] }],
    ['POST', '/read', { connection_id: ids.opcua, addresses: ['ns=1;s=Double', 'ns=1;s=String', 'ns=1;s=Missing'] }],
    ['POST', '/read', { connection_id: ids.modbus, addresses: [] }],
    ['POST', '/write', { connection_id: ids.modbus, writes: [{ address: 'hr:1', value: 7 }, { address: 'ir:1', value: 7 }] }],
    ['POST', '/write', { connection_id: ids.s7, writes: [{ address: 'DB1.DBW2', value: -2 }] }],
    ['POST', '/write', { connection_id: ids.opcua, writes: [{ address: 'ns=1;s=Double', value: 2.5 }] }],
    ['POST', '/write', { connection_id: ids.modbus, writes: [{ value: 7 }] }],
    ['POST', '/browse', { connection_id: ids.opcua }],
    ['POST', '/browse', { connection_id: ids.opcua, node_id: 'i=85', depth: 2, max_references: 5 }],
    ['POST', '/browse', { connection_id: ids.opcua, node_id: 'ns=1;s=Missing' }],
    ['POST', '/browse', { connection_id: ids.opcua, node_id: 'x=1' }],
    ['POST', '/browse', { connection_id: ids.modbus }],
    ['POST', '/browse', { connection_id: 'nobody' }],
    ['POST', '/browse', '{'],
    ['GET', '/browse'],
    ['POST', '/disconnect', { connection_id: 'nobody' }],
    ['POST', '/disconnect', '{'],
    ['GET', '/connections'],
    ['DELETE', '/connections'],
    ['GET', '/'],
    ['GET', '/healthz'],
    ['POST', '/healthz'],
    ['GET', '/metrics'],
    ['GET', '/debug/vars'],
    ['POST', '/read', 'x'.repeat((1 << 20) + 1)],
  ];
  const seen = new Set();
  for (const [method, urlPath, body] of calls) {
    const res = await d.request(method, urlPath, body);
    conforms(method, urlPath, res);
    seen.add(`${method} ${urlPath} ${res.status}`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
  // The table reached the failures it is meant to.
  for (const s of ['POST /connect 400', 'POST /connect 500', 'POST /read 404', 'POST /read 500', 'POST /write 500',
    'POST /read 413', 'POST /disconnect 400', 'POST /healthz 405']) {
    assert.ok(seen.has(s), s);
  }
  for (const id of Object.values(ids)) conforms('POST', '/disconnect', await d.post('/disconnect', { connection_id: id }));
});

test('the 401 answer with a token configured matches the document', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-openapi-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'token'), 'abc\n', { mode: 0o600 });
  const port = await freePort();
  const child = spawn(path.join(buildDir, 'tarnel_gateway'), [`--listen=127.0.0.1:${port}`, '--token-file', path.join(dir, 'token')],
    { stdio: 'ignore' });
  const exited = new Promise((r) => child.on('exit', r));
  try {
    const get = (urlPath, method = 'POST') => new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, agent: false }, (res) => {
        let text = '';
        res.on('data', (c) => { text += c; });
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
      });
      req.on('error', reject);
      req.end('{}');
    });
    let res;
    for (let i = 0; i < 200; i++) {
      try { res = await get('/read'); break; } catch { await new Promise((r) => setTimeout(r, 25)); }
    }
    assert.equal(res.status, 401);
    conforms('POST', '/read', res);
    conforms('GET', '/metrics', await get('/metrics', 'GET'));
    conforms('GET', '/connections', await get('/connections', 'GET'));
    conforms('GET', '/', await get('/', 'GET'));
  } finally {
    child.kill('SIGTERM');
    await exited;
  }
});
