// OPC UA with message security through HTTP against node-opcua servers
// (peers/opcua_secure_peers.mjs) that refuse anonymous users and keep a
// strict certificate store, the daemon's own store in a temporary folder
// named by --opcua-pki:
//   - a server that does not know our certificate refuses the connect until
//     it trusts the certificate the daemon made for itself;
//   - every secured policy in Sign and SignAndEncrypt, with a user and
//     password: reads, writes read back, a dropped line reconnected, the
//     server seeing the channel asked for; a restarted server reconnected;
//   - a server certificate we do not trust: the connect names the file it
//     was copied to, moving it to trusted/certs lets the next connect in,
//     for a user and anonymously;
//   - an expired server certificate and one naming another application URI;
//   - a wrong password, a server offering no matching endpoint, bad field
//     combinations, and a second connect with another password;
//   - a chunk whose signature does not check fails that read, and the next
//     one reconnects;
//   - the password never shows in the log, /metrics or /debug/vars.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { startDaemon, PORT } from './lib/daemon.mjs';
import {
  startOpcUaSecurePeer, thumbprint, SECURE_POLICIES, SECURE_MODES, INITIAL,
} from './peers/opcua_secure_peers.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const listening = (port) => new Promise((resolve) => {
  const sock = net.connect(port, '127.0.0.1');
  sock.on('connect', () => { sock.destroy(); resolve(true); });
  sock.on('error', () => resolve(false));
});
const secret = () => `pw-${crypto.randomBytes(12).toString('hex')}`;

const PASSWORD = secret();
const WRONG = secret();
const OTHER = secret();
const USER = { username: 'alice', password: PASSWORD };

let d;
let pki;
let main;     // every secured policy and mode
let narrow;   // Basic256Sha256 only, anonymous users too, certificate not trusted in advance
let expired;  // certificate valid in 2020 only
let wrongUri; // certificate naming another application URI

before(async () => {
  pki = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-opcua-pki-'));
  [main, narrow, expired, wrongUri] = await Promise.all([
    startOpcUaSecurePeer({ user: USER }),
    startOpcUaSecurePeer({ user: USER, policies: ['Basic256Sha256'], allowAnonymous: true }),
    startOpcUaSecurePeer({ user: USER, certificate: 'expired' }),
    startOpcUaSecurePeer({ user: USER, certificate: 'wrongUri' }),
  ]);
  // The servers whose certificates we trust from the start; `narrow` is
  // left for the trust workflow.
  fs.mkdirSync(path.join(pki, 'trusted', 'certs'), { recursive: true });
  for (const [peer, name] of [[main, 'main'], [expired, 'expired'], [wrongUri, 'wrong_uri']]) {
    fs.copyFileSync(peer.certificateDer, path.join(pki, 'trusted', 'certs', `${name}.der`));
  }
  // startDaemon takes any daemon answering on its port for its own; one left
  // over from another run would not know this store.
  assert.equal(await listening(PORT), false, `port ${PORT} is taken by another process`);
  d = await startDaemon({ args: ['--opcua-pki', pki] });
});
after(async () => {
  await d?.stop();
  await Promise.all([main, narrow, expired, wrongUri].map((p) => p?.close()));
  if (pki) fs.rmSync(pki, { recursive: true, force: true });
});

const ownCert = () => path.join(pki, 'own', 'certs', 'tarnel_gateway.der');
const ownKey = () => path.join(pki, 'own', 'private', 'tarnel_gateway.pem');
const connect = (url, { policy, mode, username, password, ...extra } = {}) => d.post('/connect', {
  protocol: 'opcua', url,
  ...(policy === undefined ? {} : { security_policy: policy }),
  ...(mode === undefined ? {} : { security_mode: mode }),
  ...(username === undefined ? {} : { username }),
  ...(password === undefined ? {} : { password }),
  ...extra,
});
const idOf = (url, policy, mode, username) => `opcua:${url}#${policy}/${mode}${username ? `/${username}` : ''}`;
const read = (id, address) => d.post('/read', { connection_id: id, address });
const write = (id, address, value) => d.post('/write', { connection_id: id, address, value });
// The secure channels the server opened, leaving out the unsecured ones the
// endpoint lookup uses.
const securedChannels = async (peer) => (await peer.channels()).filter((c) => c !== 'None/None');
const count = (re) => d.logs().filter((l) => re.test(l)).length;
const backRe = /\[OPC UA Driver\] Reconnected successfully to /;

function expectFailure(res, what) {
  assert.equal(res.status, 500, `${what}: ${res.text}`);
  assert.equal(res.json.connection_id, '', what);
  assert.equal(res.json.status, 'error', what);
  assert.ok(res.json.error.startsWith('OPC UA connection failed: '), `${what}: ${res.json.error}`);
  return res.json.error.slice('OPC UA connection failed: '.length);
}

async function expectConnected(url, policy, mode, user = USER) {
  const res = await connect(url, { policy, mode, ...user });
  const id = idOf(url, policy, mode, user.username);
  assert.deepEqual(res.json, { connection_id: id, status: 'connected' }, `${policy}/${mode}: ${res.text}`);
  return id;
}

const expectedReads = [
  ['ns=1;s=Int32', { value: INITIAL.Int32, datatype: 'int' }],
  ['ns=1;s=Double', { value: INITIAL.Double, datatype: 'float' }],
  ['ns=1;s=String', { value: INITIAL.String, datatype: 'string' }],
];

test('a server that does not trust our certificate refuses us until it does; the certificate is made once, for urn:tarnel:gateway', async () => {
  const url = main.url;
  const res = await connect(url, { policy: 'Basic256Sha256', mode: 'SignAndEncrypt', ...USER });
  assert.equal(expectFailure(res, 'our certificate unknown to the server'),
    'opcua: OpenSecureChannel request failed: An error occurred verifying security. StatusBadSecurityChecksFailed (0x80130000)');
  assert.equal((await read(idOf(url, 'Basic256Sha256', 'SignAndEncrypt', 'alice'), 'ns=1;s=Int32')).status, 404, 'nothing pooled');

  assert.ok(fs.existsSync(ownCert()), 'our certificate was made at first need');
  const mine = new crypto.X509Certificate(fs.readFileSync(ownCert()));
  assert.match(mine.subjectAltName ?? '', /URI:urn:tarnel:gateway\b/);
  assert.equal(fs.statSync(ownKey()).mode & 0o077, 0, 'the private key is for the daemon only');
  assert.ok((await main.rejectedClients()).includes(thumbprint(ownCert())), 'the server filed our certificate as rejected');

  const made = fs.readFileSync(ownCert());
  for (const peer of [main, narrow, expired, wrongUri]) await peer.trustClient(ownCert());
  await expectConnected(url, 'Basic256Sha256', 'SignAndEncrypt');
  assert.deepEqual(fs.readFileSync(ownCert()), made, 'the same certificate is used again');
});

test('every secured policy and mode: reads, writes read back, a dropped line reconnected', async () => {
  const url = main.relayUrl;
  let n = 0;
  for (const policy of SECURE_POLICIES) {
    for (const mode of SECURE_MODES) {
      const what = `${policy}/${mode}`;
      n++;
      const channelsBefore = (await securedChannels(main)).length;
      const id = await expectConnected(url, policy, mode);
      assert.deepEqual((await securedChannels(main)).slice(channelsBefore), [what], `${what}: the channel the server opened`);

      for (const [address, expected] of expectedReads) {
        assert.deepEqual((await read(id, address)).json, expected, `${what}: read ${address}`);
      }
      const writes = [
        ['ns=1;s=Int32', 1000 + n, { value: 1000 + n, datatype: 'int' }],
        ['ns=1;s=Double', n + 0.25, { value: n + 0.25, datatype: 'float' }],
        ['ns=1;s=String', `Wert ${n} <&> ü`, { value: `Wert ${n} <&> ü`, datatype: 'string' }],
      ];
      for (const [address, value, back] of writes) {
        assert.deepEqual((await write(id, address, value)).json, { status: 'success' }, `${what}: write ${address}`);
        assert.deepEqual((await read(id, address)).json, back, `${what}: read back ${address}`);
        assert.equal((await main.value(address)).value, value, `${what}: the server holds ${address}`);
      }

      // The line goes; the next call builds a new channel and session.
      const back = count(backRe);
      const created = (await main.sessions()).created;
      assert.ok(await main.drop() >= 1, `${what}: a connection was dropped`);
      await sleep(300);
      assert.deepEqual((await read(id, 'ns=1;s=Int32')).json, { value: 1000 + n, datatype: 'int' }, `${what}: read after the drop`);
      assert.equal(count(backRe), back + 1, `${what}: reconnected once`);
      assert.equal((await main.sessions()).created, created + 1, `${what}: one new session`);
      assert.equal((await securedChannels(main)).at(-1), what, `${what}: the new channel is secured the same way`);
      for (const [name, value] of Object.entries(INITIAL)) await main.set(`ns=1;s=${name}`, name, value);
    }
  }
});

test('a restarted server: every secured connection reconnects on its next call', async () => {
  const ids = [];
  for (const policy of SECURE_POLICIES) {
    for (const mode of SECURE_MODES) ids.push([await expectConnected(main.url, policy, mode), `${policy}/${mode}`]);
  }
  await main.stop();
  await sleep(500);
  await main.start();
  for (const [id, what] of ids) {
    assert.deepEqual((await read(id, 'ns=1;s=Double')).json, { value: INITIAL.Double, datatype: 'float' }, `${what} after the restart`);
  }
  const opened = (await securedChannels(main)).slice(-ids.length).sort();
  assert.deepEqual(opened, ids.map(([, what]) => what).sort(), 'each reconnected with its own policy and mode');
});

test('an untrusted server certificate: the connect names the rejected copy; moving it to trusted/certs lets the next connect in', async () => {
  const url = narrow.url;
  const pid = d.child.pid;
  const res = await connect(url, { policy: 'Basic256Sha256', mode: 'Sign', ...USER });
  const text = expectFailure(res, 'untrusted server');
  const m = text.match(/^opcua: the server certificate "([^"]+)" \(thumbprint ([0-9A-F]{40})\) is not trusted; it was copied to (.+): move it to (.+)\/trusted\/certs to trust it$/);
  assert.ok(m, `the untrusted text: ${text}`);
  const [, subject, print, file, root] = m;
  assert.match(subject, /tarnel test server/);
  assert.equal(print, narrow.certificateThumbprint);
  assert.equal(fs.realpathSync(root), fs.realpathSync(pki));
  assert.equal(fs.realpathSync(path.dirname(file)), fs.realpathSync(path.join(pki, 'rejected', 'certs')));
  assert.equal(thumbprint(file), narrow.certificateThumbprint, 'the rejected copy is the server certificate');
  assert.equal((await read(idOf(url, 'Basic256Sha256', 'Sign', 'alice'), 'ns=1;s=Int32')).status, 404, 'nothing pooled');

  // Refused again while it stays where it is.
  expectFailure(await connect(url, { policy: 'Basic256Sha256', mode: 'Sign', ...USER }), 'still untrusted');

  fs.renameSync(file, path.join(pki, 'trusted', 'certs', path.basename(file)));
  const id = await expectConnected(url, 'Basic256Sha256', 'Sign');
  assert.deepEqual((await read(id, 'ns=1;s=Int32')).json, { value: INITIAL.Int32, datatype: 'int' });
  // Anonymous, the mode left to its default.
  const anonymous = await connect(url, { policy: 'Basic256Sha256' });
  const anonymousId = `opcua:${url}#Basic256Sha256/SignAndEncrypt`;
  assert.deepEqual(anonymous.json, { connection_id: anonymousId, status: 'connected' }, anonymous.text);
  assert.deepEqual((await read(anonymousId, 'ns=1;s=Double')).json, { value: INITIAL.Double, datatype: 'float' });
  assert.deepEqual((await securedChannels(narrow)).slice(-2), ['Basic256Sha256/Sign', 'Basic256Sha256/SignAndEncrypt']);
  assert.equal(d.child.pid, pid);
  assert.equal(d.child.exitCode, null, 'no restart');
});

test('expired and wrong-URI server certificates are refused with their texts', async () => {
  const cases = [
    [expired, / expired on 2020-12-31 00:00:00 UTC$/, 'expired'],
    [wrongUri, / names application URI "urn:tarnel:test:elsewhere", the endpoint names "urn:tarnel:test:server"/, 'wrong URI'],
  ];
  for (const [peer, tail, what] of cases) {
    const res = await connect(peer.url, { policy: 'Basic256Sha256', mode: 'SignAndEncrypt', ...USER });
    const text = expectFailure(res, what);
    const head = `opcua: the server certificate "${peer.certificateSubject}" (thumbprint ${peer.certificateThumbprint})`;
    const m = text.match(/^opcua: the server certificate "([^"]+)" \(thumbprint ([0-9A-F]{40})\)(.*)$/);
    assert.ok(m, `${what}: ${text}`);
    assert.match(m[1], /tarnel test server/, `${what}: subject`);
    assert.equal(m[2], peer.certificateThumbprint, `${what}: thumbprint`);
    assert.match(m[3], new RegExp(`^${tail.source}`), `${what}: ${text} (after "${head}")`);
    assert.equal((await peer.sessions()).created, 0, `${what}: no session made`);
  }
});

test('a wrong password fails with the server status; a second connect with another password answers 409', async () => {
  const url = main.url;
  await d.post('/disconnect', { connection_id: idOf(url, 'Aes128_Sha256_RsaOaep', 'Sign', 'alice') });
  const res = await connect(url, { policy: 'Aes128_Sha256_RsaOaep', mode: 'Sign', username: 'alice', password: WRONG });
  const text = expectFailure(res, 'wrong password');
  assert.equal(text, 'opcua: ActivateSession request failed: User does not have permission to perform the requested operation. StatusBadUserAccessDenied (0x801F0000)');
  assert.equal((await read(idOf(url, 'Aes128_Sha256_RsaOaep', 'Sign', 'alice'), 'ns=1;s=Int32')).status, 404, 'nothing pooled');

  const id = await expectConnected(url, 'Aes128_Sha256_RsaOaep', 'Sign');
  const clash = await connect(url, { policy: 'Aes128_Sha256_RsaOaep', mode: 'Sign', username: 'alice', password: OTHER });
  assert.deepEqual([clash.status, clash.json], [409, {
    connection_id: '', status: 'error',
    error: `the connection ${id} is open with another password`,
  }]);
  assert.deepEqual((await read(id, 'ns=1;s=Int32')).json, { value: INITIAL.Int32, datatype: 'int' }, 'the pooled one goes on');
  const again = await connect(url, { policy: 'Aes128_Sha256_RsaOaep', mode: 'Sign', ...USER });
  assert.deepEqual(again.json, { connection_id: id, status: 'connected' }, 'the same password finds the pooled one');
});

test('a server offering no matching endpoint: the text lists what it offers', async () => {
  const all = SECURE_POLICIES.flatMap((p) => SECURE_MODES.map((m) => `${p}/${m}`));
  const cases = [
    [narrow, { policy: 'Aes256_Sha256_RsaPss', mode: 'SignAndEncrypt', ...USER },
      'Aes256_Sha256_RsaPss/SignAndEncrypt with a user name', ['Basic256Sha256/Sign', 'Basic256Sha256/SignAndEncrypt']],
    [main, { policy: 'Basic256Sha256' }, 'Basic256Sha256/SignAndEncrypt with anonymous users', all],
  ];
  for (const [peer, fields, asked, offered] of cases) {
    const text = expectFailure(await connect(peer.url, fields), asked);
    assert.ok(text.startsWith(`opcua: the server offers no endpoint for ${asked}; it offers `), text);
    const offers = [...text.slice(text.indexOf('; it offers ')).matchAll(/\b(\w+\/(?:None|Sign|SignAndEncrypt)) \(/g)].map((m) => m[1]);
    assert.deepEqual(offers.sort(), [...offered].sort(), text);
  }
});

test('bad combinations of the security fields answer 400 and reach no server', async () => {
  const url = main.url;
  const sessions = (await main.sessions()).created;
  const cases = [
    [{ policy: 'Basic256Sha256', mode: 'None' }, 'OPC UA security policy Basic256Sha256 needs security mode Sign or SignAndEncrypt, not None'],
    [{ policy: 'Basic256' }, 'unsupported OPC UA security policy "Basic256": it is deprecated; use one of None, Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss'],
    [{ policy: 'None', mode: 'Sign' }, 'OPC UA security mode Sign needs a security policy other than None'],
    [{ mode: 'SignAndEncrypt' }, 'OPC UA security mode SignAndEncrypt needs a security policy other than None'],
    [{ policy: 'Basic256Sha256', mode: 'Encrypt' }, 'unsupported OPC UA security mode "Encrypt": use one of None, Sign, SignAndEncrypt'],
    [{ policy: 'Basic256Sha256', password: PASSWORD }, 'an OPC UA password needs a username'],
  ];
  for (const [fields, error] of cases) {
    const what = JSON.stringify(fields);
    const res = await connect(url, fields);
    assert.deepEqual([res.status, res.json], [400, { connection_id: '', status: 'error', error }], what);
  }
  assert.equal((await main.sessions()).created, sessions, 'nothing reached the server');
});

test('a chunk whose signature does not check fails that read; the next one reconnects', async () => {
  const url = main.relayUrl;
  for (const mode of SECURE_MODES) {
    const id = await expectConnected(url, 'Aes256_Sha256_RsaPss', mode);
    assert.deepEqual((await read(id, 'ns=1;s=Int32')).json, { value: INITIAL.Int32, datatype: 'int' }, mode);
    const before = (await main.tampered()).count;
    await main.tamper();
    const bad = await read(id, 'ns=1;s=Int32');
    assert.equal((await main.tampered()).count, before + 1, `${mode}: one chunk altered`);
    assert.equal(bad.status, 500, `${mode}: ${bad.text}`);
    assert.ok(bad.json.error.includes('opcua: the signature of a message chunk from the server does not check; the channel is closed'),
      `${mode}: ${bad.json.error}`);
    assert.deepEqual((await read(id, 'ns=1;s=String')).json, { value: INITIAL.String, datatype: 'string' }, `${mode}: the next call reconnects`);
  }
});

test('the passwords never show in the log, /metrics or /debug/vars', async () => {
  const metrics = await d.request('GET', '/metrics');
  const vars = await d.request('GET', '/debug/vars');
  assert.equal(metrics.status, 200);
  assert.equal(vars.status, 200);
  for (const [where, text] of [['log', d.logs().join('\n')], ['/metrics', metrics.text], ['/debug/vars', vars.text]]) {
    for (const pw of [PASSWORD, WRONG, OTHER]) assert.ok(!text.includes(pw), `${where} holds a password`);
  }
});
