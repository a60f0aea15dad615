// The secured OPC UA benchmark's driver, run by bench/opcua/secure:
//   node secure.mjs BUILD_DIR SECONDS ROUNDS CONNECTS
// One node-opcua server (the integration tests' secured peer, in a process of
// its own) offering None and Basic256Sha256 SignAndEncrypt, one daemon with a
// certificate store in a temporary folder that trusts the server, the server
// trusting the daemon's certificate once it is made. Then:
//   - /read of ns=1;s=Double with wrk on one keep-alive connection, over None
//     (anonymous) and over Basic256Sha256 SignAndEncrypt (a user and
//     password), in alternating rounds of SECONDS each; the figure is the
//     median of the rounds' ratios secured / None, after one unmeasured
//     round of each; each round also tells the CPU time the daemon and the
//     server spent per request;
//   - /connect that builds a new channel and session, then /disconnect,
//     CONNECTS times for each, alternating; the figure is the ratio of the
//     median times, secured / None.
// It prints what it measured; it checks nothing but that the reads answer.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { post, median, startDaemon, cpuMs } from '../lib/gateway_http.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const integration = path.resolve(here, '../../tests/integration');
const { startOpcUaSecurePeer, INITIAL } = await import(path.join(integration, 'peers/opcua_secure_peers.mjs'));

const [build, secondsArg, roundsArg, connectsArg] = process.argv.slice(2);
const seconds = Number(secondsArg ?? 4);
const rounds = Number(roundsArg ?? 5);
const connects = Number(connectsArg ?? 20);
const pki = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-bench-pki-'));
const peer = await startOpcUaSecurePeer({
  policies: ['Basic256Sha256'], modes: ['SignAndEncrypt'], offerNone: true, allowAnonymous: true,
});
let daemon;
const cleanup = async () => {
  daemon?.kill('SIGTERM');
  await peer.close();
  fs.rmSync(pki, { recursive: true, force: true });
};
try {
  fs.mkdirSync(path.join(pki, 'trusted', 'certs'), { recursive: true });
  fs.copyFileSync(peer.certificateDer, path.join(pki, 'trusted', 'certs', 'bench_server.der'));
  daemon = await startDaemon(build, ['--opcua-pki', pki]);

  const none = { protocol: 'opcua', url: peer.url };
  const secured = {
    protocol: 'opcua', url: peer.url, security_policy: 'Basic256Sha256', security_mode: 'SignAndEncrypt',
    username: peer.user.username, password: peer.user.password,
  };
  // The first secured connect makes our certificate; the server refuses it
  // until it is trusted there.
  let res = await post('/connect', secured);
  if (res.status !== 200) {
    await peer.trustClient(path.join(pki, 'own', 'certs', 'tarnel_gateway.der'));
    res = await post('/connect', secured);
  }
  if (res.status !== 200) throw new Error(`secured connect failed: ${res.text}`);
  const securedId = JSON.parse(res.text).connection_id;
  res = await post('/connect', none);
  if (res.status !== 200) throw new Error(`connect over None failed: ${res.text}`);
  const noneId = JSON.parse(res.text).connection_id;
  for (const id of [noneId, securedId]) {
    const r = await post('/read', { connection_id: id, address: 'ns=1;s=Double' });
    const v = r.status === 200 ? JSON.parse(r.text) : {};
    if (v.value !== INITIAL.Double || v.datatype !== 'float') throw new Error(`unexpected read answer on ${id}: ${r.text}`);
  }

  const wrk = (id) => {
    const out = spawnSync('wrk', ['-t', '1', '-c', '1', '-d', `${seconds}s`, '-s', path.join(here, '../lib/read_one.lua'),
      'http://127.0.0.1:9600/read'], { env: { ...process.env, READ_ID: id, READ_ADDRESS: 'ns=1;s=Double' }, encoding: 'utf8' });
    const m = out.stdout.match(/Requests\/sec:\s+([\d.]+)/);
    if (!m || out.stderr.includes('unexpected answer')) throw new Error(`wrk failed: ${out.stdout}${out.stderr}`);
    return Number(m[1]);
  };
  // CPU time (user + system) a process spent, in microseconds.
  const cpu = (pid) => cpuMs(pid) * 1e3;
  // req/s, and the daemon's and the server's CPU microseconds per request.
  const measure = (id) => {
    const d0 = cpu(daemon.pid);
    const s0 = cpu(peer.pid);
    const rps = wrk(id);
    const n = rps * seconds;
    return { rps, daemon: (cpu(daemon.pid) - d0) / n, server: (cpu(peer.pid) - s0) / n };
  };
  // Both paths once before measuring, so that the server's code is warm for both.
  wrk(noneId);
  wrk(securedId);
  const ratios = [];
  const us = (m) => `daemon ${m.daemon.toFixed(0)} us, server ${m.server.toFixed(0)} us CPU per request`;
  for (let r = 1; r <= rounds; r++) {
    const n = measure(noneId);
    const s = measure(securedId);
    ratios.push(s.rps / n.rps);
    console.log(`round ${r}: /read over None ${n.rps.toFixed(0)} req/s (${us(n)}), over Basic256Sha256 SignAndEncrypt `
      + `${s.rps.toFixed(0)} req/s (${us(s)}); ratio ${(s.rps / n.rps).toFixed(2)}`);
  }

  // A connect that builds the channel and the session anew each time.
  for (const id of [noneId, securedId]) await post('/disconnect', { connection_id: id });
  const times = { none: [], secured: [] };
  for (let i = 0; i < connects; i++) {
    for (const [name, body] of [['none', none], ['secured', secured]]) {
      const t0 = process.hrtime.bigint();
      const c = await post('/connect', body);
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      if (c.status !== 200) throw new Error(`connect (${name}) failed: ${c.text}`);
      times[name].push(ms);
      await post('/disconnect', { connection_id: JSON.parse(c.text).connection_id });
    }
  }
  const tn = median(times.none);
  const ts = median(times.secured);
  console.log(`/connect building channel and session (median of ${connects}): None ${tn.toFixed(2)} ms, Basic256Sha256 SignAndEncrypt ${ts.toFixed(2)} ms`);
  console.log(`ratio /read secured / None (median of ${rounds} rounds): ${median(ratios).toFixed(2)} (target at least 0.70)`);
  console.log(`ratio /connect secured / None: ${(ts / tn).toFixed(2)} (target at most 3.00)`);
} finally {
  await cleanup();
}
process.exit(0);
