// tarnel_edge over secured links: the broker over TLS (mqtts://) with a user
// name and a password file, MQTT 5, and the gateway over HTTPS with a bearer
// token. The node must verify both servers against the CA files it is given,
// send its credentials, and never write a secret into its log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn, execFileSync } from 'node:child_process';
import mqtt from 'mqtt';
import { startModbusDevice, modbusConnect, startEdge, tempDir, edgeBinary } from './peers/edge_peers.mjs';
import { waitListening } from './lib/mosquitto.mjs';
import { decode } from './lib/sparkplug_host.mjs';
import { buildDir } from './lib/daemon.mjs';
import { freePort } from './peers/ports.mjs';

const PASSWORD = 'broker-s3cret';
const TOKEN = 'gateway-t0ken';

let dir, ca, cert, key, otherCa;
let broker, brokerPort, gateway, gatewayPort, plc;

function openssl(...args) { execFileSync('openssl', args, { stdio: 'ignore' }); }

// A CA and a certificate for 127.0.0.1 signed by it; and a second CA that
// signed nothing here.
function makeCertificates() {
  ca = path.join(dir, 'ca.pem');
  const caKey = path.join(dir, 'ca.key');
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', caKey, '-out', ca, '-days', '2',
    '-subj', '/CN=tarnel test CA');
  key = path.join(dir, 'server.key');
  cert = path.join(dir, 'server.pem');
  const csr = path.join(dir, 'server.csr');
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', csr, '-subj', '/CN=127.0.0.1');
  const ext = path.join(dir, 'ext.cnf');
  fs.writeFileSync(ext, 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  openssl('x509', '-req', '-in', csr, '-CA', ca, '-CAkey', caKey, '-CAcreateserial', '-out', cert, '-days', '2',
    '-extfile', ext);
  otherCa = path.join(dir, 'other-ca.pem');
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', path.join(dir, 'other.key'), '-out', otherCa,
    '-days', '2', '-subj', '/CN=another CA');
}

function spawnLogged(cmd, args) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  for (const s of [child.stdout, child.stderr]) { s.setEncoding('utf8'); s.on('data', (c) => lines.push(...c.split('\n'))); }
  const exited = new Promise((r) => child.once('exit', r));
  return { child, lines, async stop() { if (child.exitCode === null) { child.kill('SIGTERM'); await exited; } } };
}

before(async () => {
  assert.ok(fs.existsSync(edgeBinary()), `${edgeBinary()} is not built`);
  dir = tempDir();
  makeCertificates();

  const passwords = path.join(dir, 'passwords');
  execFileSync('mosquitto_passwd', ['-b', '-c', passwords, 'edge', PASSWORD]);
  execFileSync('mosquitto_passwd', ['-b', passwords, 'host', PASSWORD]);
  brokerPort = await freePort();
  const conf = path.join(dir, 'mosquitto.conf');
  fs.writeFileSync(conf, [`listener ${brokerPort} 127.0.0.1`, `cafile ${ca}`, `certfile ${cert}`, `keyfile ${key}`,
    'allow_anonymous false', `password_file ${passwords}`, 'persistence false', 'log_dest stderr',
    'connection_messages true', ''].join('\n'));
  // Mosquitto started as root reads its files as the mosquitto user.
  fs.chmodSync(dir, 0o755);
  for (const f of [ca, cert, key, passwords, conf]) fs.chmodSync(f, 0o644);
  broker = spawnLogged('/usr/sbin/mosquitto', ['-c', conf]);
  await waitListening(brokerPort).catch((e) => { throw new Error(`${e.message}\n${broker.lines.join('\n')}`); });

  const tokenFile = path.join(dir, 'gateway-token');
  fs.writeFileSync(tokenFile, `${TOKEN}\n`, { mode: 0o600 });
  gatewayPort = await freePort();
  gateway = spawnLogged(path.join(buildDir, 'tarnel_gateway'),
    ['--listen', `127.0.0.1:${gatewayPort}`, '--tls-cert', cert, '--tls-key', key, '--token-file', tokenFile]);
  await waitListening(gatewayPort);

  plc = await startModbusDevice({ size: 20 });
  plc.setU16(3, 4242);
});

after(async () => {
  await gateway?.stop();
  await broker?.stop();
  await plc?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// A host on the TLS listener that keeps the decoded messages it receives.
async function startSecureHost() {
  const messages = [];
  const client = mqtt.connect(`mqtts://127.0.0.1:${brokerPort}`, {
    ca: fs.readFileSync(ca), username: 'host', password: PASSWORD, protocolVersion: 5, reconnectPeriod: 100,
    clientId: `secure-host-${process.pid}`,
  });
  client.on('error', () => {});
  client.on('message', (topic, bytes) => messages.push({ topic, payload: topic.includes('/STATE/') ? null : decode(bytes) }));
  await new Promise((resolve, reject) => {
    client.once('connect', () => client.subscribe('spBv1.0/#', { qos: 1 }, (err) => (err ? reject(err) : resolve())));
  });
  return {
    messages,
    async waitFor(pred, what, timeoutMs = 15000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const m = messages.find(pred);
        if (m) return m;
        if (Date.now() > deadline) throw new Error(`no ${what}; got ${messages.map((x) => x.topic).join(', ')}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    close: () => new Promise((r) => client.end(true, {}, r)),
  };
}

function settings(node, { caFile = ca, password = PASSWORD } = {}) {
  const passwordFile = path.join(dir, `${node}-password`);
  fs.writeFileSync(passwordFile, `${password}\n`, { mode: 0o600 });
  return [
    '[gateway]', `url = "https://127.0.0.1:${gatewayPort}"`, `token_file = "${path.join(dir, 'gateway-token')}"`,
    `ca_file = "${ca}"`, '',
    '[mqtt]', `url = "mqtts://127.0.0.1:${brokerPort}"`, 'version = "5"', 'username = "edge"',
    `password_file = "${passwordFile}"`, `ca_file = "${caFile}"`, 'keepalive = "5s"', '',
    '[sparkplug]', 'group_id = "Secure"', `edge_node_id = "${node}"`, '',
    '[[device]]', 'device_id = "Plc"', 'interval = "200ms"',
    `connect = { protocol = "modbus", ip = "127.0.0.1", port = ${plc.port}, slave_id = 1, timeout_ms = 500 }`, '',
    '[[device.metric]]', 'name = "Speed"', 'address = "hr:3"', '',
  ].join('\n');
}

test('over mqtts with a password and MQTT 5, reading through https with a token: births arrive and no secret is logged', async () => {
  const host = await startSecureHost();
  const edge = startEdge({ dir, text: settings('Tls1'), file: 'tls1.toml' });
  try {
    await host.waitFor((m) => m.topic === 'spBv1.0/Secure/NBIRTH/Tls1', 'NBIRTH');
    const dbirth = await host.waitFor((m) => m.topic === 'spBv1.0/Secure/DBIRTH/Tls1/Plc', 'DBIRTH of Plc');
    const speed = dbirth.payload.metrics.find((m) => m.name === 'Speed');
    assert.equal(Number(speed.value), 4242);
  } finally {
    await edge.stop();
    await host.close();
  }
  const logs = edge.logs().join('\n');
  assert.ok(!logs.includes(PASSWORD) && !logs.includes(TOKEN), `a secret reached the log:\n${logs}`);
});

test('a broker certificate from another CA, or a wrong password, gives no session and a reason in the log', async () => {
  const host = await startSecureHost();
  const cases = [
    { node: 'WrongCa', opts: { caFile: otherCa }, log: /MQTT broker .* unreachable|closed before the session began/ },
    { node: 'WrongPw', opts: { password: 'not-it' }, log: /refused the connection/ },
  ];
  try {
    for (const c of cases) {
      const edge = startEdge({ dir, text: settings(c.node, c.opts), file: `${c.node}.toml` });
      try {
        const deadline = Date.now() + 10000;
        while (!edge.logs().some((l) => c.log.test(l))) {
          assert.ok(Date.now() < deadline, `${c.node}: no line matching ${c.log}:\n${edge.logs().join('\n')}`);
          await new Promise((r) => setTimeout(r, 50));
        }
        assert.ok(!host.messages.some((m) => m.topic.includes(`/${c.node}`)), `${c.node} published`);
      } finally {
        await edge.stop();
      }
      const logs = edge.logs().join('\n');
      assert.ok(!logs.includes(PASSWORD) && !logs.includes('not-it'), `a secret reached the log:\n${logs}`);
    }
  } finally {
    await host.close();
  }
});
