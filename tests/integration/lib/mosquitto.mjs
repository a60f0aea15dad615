// Debian's Mosquitto broker as a child process on a loopback port, with a
// config file of its own in a temp dir: anonymous clients, no persistence.
// It can be stopped, killed and started again on the same port. A relay
// (`startRelay`) puts a TCP hop the test controls between a client and the
// broker, to keep that client away while others reconnect first.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freePort } from '../peers/ports.mjs';

export const MOSQUITTO = '/usr/sbin/mosquitto';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves once something accepts a TCP connection on 127.0.0.1:port.
export async function waitListening(port, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(`nothing listens on 127.0.0.1:${port}`);
    await sleep(20);
  }
}

// Starts Mosquitto on `port` (a free one when not given).
export async function startMosquitto({ port } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-mosquitto-'));
  port ??= await freePort();
  const conf = path.join(dir, 'mosquitto.conf');
  fs.writeFileSync(conf, [
    `listener ${port} 127.0.0.1`,
    'allow_anonymous true',
    'persistence false',
    'log_dest stderr',
    'log_type error',
    'log_type warning',
    'log_type notice',
    'log_type information',
    'log_type subscribe',
    'connection_messages true',
    '',
  ].join('\n'));

  const lines = [];
  let child = null;
  let exited = null;

  async function start() {
    // The port may still be held for a moment after a stop: try again.
    for (let attempt = 0; ; attempt++) {
      child = spawn(MOSQUITTO, ['-c', conf], { stdio: ['ignore', 'ignore', 'pipe'] });
      child.stderr.setEncoding('utf8');
      let partial = '';
      child.stderr.on('data', (c) => {
        const parts = (partial + c).split('\n');
        partial = parts.pop();
        lines.push(...parts);
      });
      const me = child;
      exited = new Promise((r) => me.once('exit', (code, signal) => r({ code, signal })));
      const outcome = await Promise.race([
        waitListening(port, 10000).then(() => 'up', (e) => e),
        exited.then((x) => x),
      ]);
      if (outcome === 'up' && child.exitCode === null) return;
      if (outcome instanceof Error) { child.kill('SIGKILL'); await exited; throw outcome; }
      if (attempt >= 50) throw new Error(`mosquitto did not start on ${port}:\n${lines.join('\n')}`);
      await sleep(100);
    }
  }

  async function signalAndWait(sig) {
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    child.kill(sig);
    await exited;
  }

  await start();
  return {
    port,
    url: `mqtt://127.0.0.1:${port}`,
    dir,
    logs: () => lines.slice(),
    // Waits for a log line matching `re`, from line `from` on; returns its index.
    async waitForLog(re, { from = 0, timeoutMs = 15000 } = {}) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        for (let i = from; i < lines.length; i++) if (re.test(lines[i])) return i;
        if (Date.now() > deadline) throw new Error(`no broker log line matching ${re}; got:\n${lines.slice(from).join('\n')}`);
        await sleep(20);
      }
    },
    logMark: () => lines.length,
    get running() { return child !== null && child.exitCode === null && child.signalCode === null; },
    start,
    stop: () => signalAndWait('SIGTERM'),
    kill: () => signalAndWait('SIGKILL'),
    async restart() { await signalAndWait('SIGTERM'); await start(); },
    async close() { await signalAndWait('SIGTERM'); fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

// A TCP relay on a free loopback port to 127.0.0.1:target. When closed it
// refuses connections and cuts the ones it carries; open() takes them
// again. A side that closes closes the other side too. `accepted` counts
// the connections it took.
export async function startRelay(target) {
  const port = await freePort();
  const pairs = new Set();
  let server = null;
  let accepted = 0;

  function onConnection(down) {
    accepted++;
    if (relay.hangUp) { down.on('error', () => {}); down.destroy(); return; }
    const up = net.connect(target, '127.0.0.1');
    const pair = { up, down };
    pairs.add(pair);
    down.pipe(up);
    up.pipe(down);
    const end = () => { up.destroy(); down.destroy(); pairs.delete(pair); };
    for (const s of [up, down]) { s.on('error', end); s.on('close', end); }
  }

  async function open() {
    if (server) return;
    for (let attempt = 0; ; attempt++) {
      const s = net.createServer(onConnection);
      const ok = await new Promise((resolve) => {
        s.once('error', () => resolve(false));
        s.listen(port, '127.0.0.1', () => resolve(true));
      });
      if (ok) { server = s; return; }
      if (attempt >= 50) throw new Error(`relay could not listen on ${port}`);
      await sleep(100);
    }
  }

  async function close() {
    if (!server) return;
    const s = server;
    server = null;
    const closed = new Promise((r) => s.close(r));
    for (const p of pairs) { p.up.destroy(); p.down.destroy(); }
    pairs.clear();
    await closed;
  }

  await open();
  const relay = {
    // When set, each connection is accepted and closed at once.
    hangUp: false,
    port,
    url: `mqtt://127.0.0.1:${port}`,
    open,
    close,
    get accepted() { return accepted; },
    get carried() { return pairs.size; },
  };
  return relay;
}
