// A secured OPC UA server peer of the integration tests and benchmark.
//
// startOpcUaSecurePeer() runs, in a child process of its own (as
// peers/opcua_peers.mjs does, for the same reasons), one node-opcua server on
// a free loopback port that offers signed and encrypted endpoints, refuses
// anonymous users, knows one user with a password, and keeps a strict
// certificate store of its own in a temporary folder: a client certificate it
// does not know is refused (and filed under the store's rejected folder) until
// trustClient() puts it into the store's trusted list. The child also runs a
// TCP relay (`relayPort`) in front of the server, which the server advertises
// as an endpoint of its own, and which can
//   - drop() every connection it carries (a network that loses the line), and
//   - tamper(): flip one byte in the body of the next server-to-client MSG
//     chunk, so that its signature no longer checks.
//
// Options (all optional):
//   policies      security policy names offered, default Basic256Sha256,
//                 Aes128_Sha256_RsaOaep and Aes256_Sha256_RsaPss
//   modes         message security modes offered, default Sign and
//                 SignAndEncrypt
//   offerNone     also offer the None endpoint (default false)
//   allowAnonymous  default false
//   user          { username, password } of the one user, default alice and
//                 a random password (read it back from the peer's `user`)
//   certificate   'own' (default): the server's certificate is made by
//                 openssl for its application URI, valid now;
//                 'expired': valid in 2020 only;
//                 'wrongUri': names urn:tarnel:test:elsewhere, while the
//                 endpoints name the server's application URI
//
// The peer object exposes:
//   port, relayPort, url, relayUrl, applicationUri, user
//   pid              the server's process
//   certificateDer   the server certificate's file (DER): copy it into a
//                    client's trusted folder to trust the server
//   certificateThumbprint  its SHA-1, 40 uppercase hex digits
//   certificateSubject     its subject as openssl prints it on one line
//   pkiDir           the server's own certificate store
// and the control calls:
//   trustClient(derFile)   trusts that client certificate (DER or PEM file)
//   rejectedClients()      SHA-1 thumbprints (uppercase hex) of the client
//                          certificates the server refused and filed
//   sessions()             { created, activated, closed, current, channels,
//                          secured } counted by the server since its start
//   channels()             '<Policy>/<Mode>' of every secure channel the
//                          server opened, oldest first, across restarts
//   value(id), set(id, dataType, value)   as in peers/opcua_peers.mjs
//   stop(), start()        the server goes and comes back on the same ports,
//                          with the same certificate and store
//   drop(), tamper(), close()
//
// Node ids, all in namespace 1 and writable:
//   ns=1;s=Int32   Int32   -5
//   ns=1;s=Double  Double  3.141592653589793
//   ns=1;s=String  String  'Grüße, "OPC UA" <&>'
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

import { freePort } from './ports.mjs';
import { forkPeer, answerCalls, serveWhenForked } from './forked_peer.mjs';

const self = fileURLToPath(import.meta.url);

export const SECURE_POLICIES = ['Basic256Sha256', 'Aes128_Sha256_RsaOaep', 'Aes256_Sha256_RsaPss'];
export const SECURE_MODES = ['Sign', 'SignAndEncrypt'];
export const INITIAL = { Int32: -5, Double: 3.141592653589793, String: 'Grüße, "OPC UA" <&>' };

// ---------------------------------------------------------------------------
// Test-process side

export async function startOpcUaSecurePeer(options = {}) {
  const opts = {
    policies: SECURE_POLICIES,
    modes: SECURE_MODES,
    offerNone: false,
    allowAnonymous: false,
    user: { username: 'alice', password: crypto.randomBytes(9).toString('base64url') },
    certificate: 'own',
    ...options,
  };
  const peer = await forkPeer(self, opts, 'OPC UA secure peer');
  const { info, call } = peer;
  return {
    ...info,
    user: opts.user,
    url: `opc.tcp://127.0.0.1:${info.port}`,
    relayUrl: `opc.tcp://127.0.0.1:${info.relayPort}`,
    trustClient: (file) => call('trustClient', path.resolve(file)),
    rejectedClients: () => call('rejectedClients'),
    sessions: () => call('sessions'),
    channels: () => call('channels'),
    value: (id) => call('value', id),
    set: (id, dataType, value) => call('set', id, dataType, value),
    stop: () => call('stop'),
    start: () => call('start'),
    drop: () => call('drop'),
    tamper: () => call('tamper'),
    tampered: () => call('tampered'),
    output: peer.output,
    close: peer.close,
  };
}

// SHA-1 of a certificate file's DER, 40 uppercase hex digits.
export function thumbprint(file) {
  const cert = new crypto.X509Certificate(fs.readFileSync(file));
  return crypto.createHash('sha1').update(cert.raw).digest('hex').toUpperCase();
}

// ---------------------------------------------------------------------------
// Child side: the certificate, the server, the relay and the control channel

// A self-signed application instance certificate made by the openssl tool,
// with the key usages and subject alternative names an OPC UA application
// certificate carries. `openssl ca -selfsign` is used because it takes the
// validity period as dates, which the expired certificate needs.
function makeCertificate(dir, { uri, notBefore, notAfter }) {
  const cnf = path.join(dir, 'openssl.cnf');
  fs.mkdirSync(path.join(dir, 'issued'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'index.txt'), '');
  fs.writeFileSync(cnf, [
    '[ca]', 'default_ca = peer',
    '[peer]',
    `database = ${path.join(dir, 'index.txt')}`,
    `new_certs_dir = ${path.join(dir, 'issued')}`,
    'rand_serial = yes', 'default_md = sha256', 'policy = anything', 'unique_subject = no',
    'copy_extensions = none', 'email_in_dn = no',
    '[anything]', 'commonName = supplied', 'organizationName = optional',
    '[req]', 'distinguished_name = dn', 'prompt = no',
    '[dn]', 'CN = tarnel test server', 'O = tarnel tests',
    '[ext]',
    'basicConstraints = critical, CA:FALSE',
    'keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyCertSign',
    'extendedKeyUsage = serverAuth, clientAuth',
    'subjectKeyIdentifier = hash',
    'authorityKeyIdentifier = keyid',
    `subjectAltName = URI:${uri}, DNS:localhost, DNS:${os.hostname()}, IP:127.0.0.1`,
    '',
  ].join('\n'));
  const key = path.join(dir, 'server_key.pem');
  const csr = path.join(dir, 'server.csr');
  const pem = path.join(dir, 'server_cert.pem');
  const der = path.join(dir, 'server_cert.der');
  const run = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  run('genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', key);
  run('req', '-new', '-config', cnf, '-key', key, '-out', csr);
  run('ca', '-batch', '-selfsign', '-config', cnf, '-keyfile', key, '-in', csr, '-out', pem,
    '-startdate', notBefore, '-enddate', notAfter, '-extensions', 'ext', '-notext');
  run('x509', '-in', pem, '-outform', 'DER', '-out', der);
  const subject = execFileSync('openssl', ['x509', '-in', pem, '-noout', '-subject', '-nameopt', 'RFC2253'], { encoding: 'utf8' })
    .trim().replace(/^subject=\s*/, '');
  return { key, pem, der, subject };
}

const stamp = (d) => d.toISOString().replace(/[-:T]/g, '').slice(0, 14) + 'Z';

// Splits a byte stream into OPC UA TCP messages (an 8-byte header whose last
// four bytes are the size) and hands each whole one to `each`.
function messageSplitter(each) {
  let pending = Buffer.alloc(0);
  return (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    while (pending.length >= 8) {
      const size = pending.readUInt32LE(4);
      if (size < 8 || pending.length < size) break;
      each(pending.subarray(0, size));
      pending = pending.subarray(size);
    }
  };
}

async function serve(opts) {
  const require = createRequire(path.join(path.dirname(self), '..', 'package.json'));
  const { OPCUAServer } = require('node-opcua-server');
  const { OPCUACertificateManager } = require('node-opcua-certificate-manager');
  const { Variant, DataType, VariantArrayType } = require('node-opcua-variant');
  const { MessageSecurityMode, SecurityPolicy } = require('node-opcua-secure-channel');

  const port = await freePort();
  const relayPort = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-opcua-peer-'));
  const pkiDir = path.join(dir, 'pki');
  const applicationUri = 'urn:tarnel:test:server';
  const now = Date.now();
  const day = 86400000;
  const validity = opts.certificate === 'expired'
    ? { notBefore: '20200101000000Z', notAfter: '20201231000000Z' }
    : { notBefore: stamp(new Date(now - day)), notAfter: stamp(new Date(now + 365 * day)) };
  const cert = makeCertificate(dir, {
    uri: opts.certificate === 'wrongUri' ? 'urn:tarnel:test:elsewhere' : applicationUri,
    ...validity,
  });

  const certificateManager = new OPCUACertificateManager({
    rootFolder: pkiDir,
    automaticallyAcceptUnknownCertificate: false,
  });
  await certificateManager.initialize();

  const modes = opts.modes.map((m) => MessageSecurityMode[m]);
  const policies = opts.policies.map((p) => SecurityPolicy[p]);
  if (opts.offerNone) { modes.push(MessageSecurityMode.None); policies.push(SecurityPolicy.None); }
  for (const [names, table] of [[opts.modes, MessageSecurityMode], [opts.policies, SecurityPolicy]]) {
    for (const n of names) if (table[n] === undefined) throw new Error(`unknown security setting ${n}`);
  }

  let server = null;
  let counts = null;
  const channels = [];
  const rw = 'CurrentRead | CurrentWrite';

  async function build() {
    const s = new OPCUAServer({
      port,
      host: '127.0.0.1',
      hostname: '127.0.0.1',
      serverInfo: { applicationUri, productUri: 'urn:tarnel:test', applicationName: { text: 'tarnel test server' } },
      certificateFile: cert.pem,
      privateKeyFile: cert.key,
      serverCertificateManager: certificateManager,
      securityModes: modes,
      securityPolicies: policies,
      allowAnonymous: opts.allowAnonymous,
      maxConnectionsPerEndpoint: 100,
      serverCapabilities: { maxSessions: 100 },
      advertisedEndpoints: [`opc.tcp://127.0.0.1:${relayPort}`],
      userManager: {
        isValidUser: (username, password) => username === opts.user.username && password === opts.user.password,
      },
    });
    await s.initialize();
    const as = s.engine.addressSpace;
    const ns = as.getOwnNamespace();
    for (const [name, value] of Object.entries(INITIAL)) {
      const dataType = DataType[name];
      ns.addVariable({
        organizedBy: as.rootFolder.objects, browseName: name, nodeId: `s=${name}`, dataType,
        accessLevel: rw, userAccessLevel: rw,
        value: new Variant({ dataType, arrayType: VariantArrayType.Scalar, value }),
      });
    }
    counts = { created: 0, activated: 0, closed: 0, channels: 0, secured: 0 };
    s.on('create_session', () => { counts.created++; });
    s.on('session_activated', () => { counts.activated++; });
    s.on('session_closed', () => { counts.closed++; });
    s.on('newChannel', () => { counts.channels++; });
    s.on('channelSecured', (channel) => {
      counts.secured++;
      channels.push(`${String(channel.securityPolicy).split('#').pop()}/${MessageSecurityMode[channel.securityMode]}`);
    });
    await s.start();
    return s;
  }

  // The relay in front of the server.
  const pairs = new Set();
  let tamperNext = false;
  let tamperCount = 0;
  const relay = net.createServer((down) => {
    const up = net.connect(port, '127.0.0.1');
    const pair = { down, up };
    pairs.add(pair);
    down.setNoDelay(true);
    up.setNoDelay(true);
    const drop = () => { down.destroy(); up.destroy(); pairs.delete(pair); };
    for (const sock of [down, up]) {
      sock.on('error', drop);
      sock.on('close', drop);
    }
    down.on('data', (c) => up.write(c));
    up.on('data', messageSplitter((m) => {
      // A symmetric chunk: header (8), channel id (4), token id (4), then the
      // sequence header and the body. The byte flipped lies 16 bytes into the
      // part after the token id: past the sequence header, inside the body,
      // well before padding and signature in every chunk a response makes.
      if (tamperNext && m.length >= 96 && m.toString('latin1', 0, 3) === 'MSG') {
        tamperNext = false;
        tamperCount++;
        const copy = Buffer.from(m);
        copy[16 + 16] ^= 0x5a;
        down.write(copy);
        return;
      }
      down.write(m);
    }));
  });
  await new Promise((resolve, reject) => {
    relay.once('error', reject);
    relay.listen(relayPort, '127.0.0.1', resolve);
  });

  const nodeById = (id) => {
    const node = server?.engine.addressSpace.findNode(id);
    if (!node) throw new Error(`no node ${id}`);
    return node;
  };
  const rejectedDir = path.join(pkiDir, 'rejected');

  const ops = {
    async trustClient(file) {
      const c = new crypto.X509Certificate(fs.readFileSync(file));
      await certificateManager.trustCertificate(c.raw);
      return true;
    },
    rejectedClients() {
      const found = [];
      const walk = (d) => {
        for (const e of fs.existsSync(d) ? fs.readdirSync(d, { withFileTypes: true }) : []) {
          const p = path.join(d, e.name);
          if (e.isDirectory()) walk(p);
          else if (/\.(pem|der)$/.test(e.name)) {
            try {
              const c = new crypto.X509Certificate(fs.readFileSync(p));
              found.push(crypto.createHash('sha1').update(c.raw).digest('hex').toUpperCase());
            } catch { /* not a certificate */ }
          }
        }
      };
      walk(rejectedDir);
      return found;
    },
    sessions: () => ({ ...counts, current: server ? server.currentSessionCount : 0 }),
    channels: () => channels.slice(),
    value(id) {
      const dv = nodeById(id).readValue();
      return { dataType: DataType[dv.value.dataType], value: dv.value.value, status: dv.statusCode.name };
    },
    set(id, dataType, value) {
      nodeById(id).setValueFromSource(new Variant({ dataType: DataType[dataType], arrayType: VariantArrayType.Scalar, value }));
      return true;
    },
    async stop() {
      if (!server) return true;
      const s = server;
      server = null;
      await s.shutdown(0);
      return true;
    },
    async start() {
      if (!server) server = await build();
      return true;
    },
    drop() {
      const n = pairs.size;
      for (const p of pairs) { p.down.destroy(); p.up.destroy(); }
      pairs.clear();
      return n;
    },
    tamper() {
      tamperNext = true;
      return true;
    },
    // How many chunks were altered so far, and whether one is still to come.
    tampered: () => ({ count: tamperCount, armed: tamperNext }),
  };

  const quit = async () => {
    try {
      await ops.stop();
      await certificateManager.dispose?.();
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
      process.exit(0);
    }
  };
  answerCalls(ops, quit);

  server = await build();
  process.send({
    ready: {
      port, relayPort, applicationUri, pkiDir, pid: process.pid,
      certificateDer: cert.der,
      certificateSubject: cert.subject,
      certificateThumbprint: thumbprint(cert.der),
    },
  });
}

serveWhenForked(self, serve);
