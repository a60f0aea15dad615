// Peers of the edge node tests: a Modbus TCP device whose registers the
// test sets and reads while the gateway polls it, the settings file of the
// edge node, and the edge node itself as a child process.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { buildDir } from '../lib/daemon.mjs';
import { freePort } from './ports.mjs';
import { onModbusFrames } from './modbus_peers.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A Modbus TCP server on a loopback port with `size` holding registers
// (input registers read the same words) and `size` coils (discrete inputs
// the same bits), answering any unit id. A request reaching `limit` or
// beyond is refused with exception 2; `limit` can be moved while it runs.
// The holding register `tick`, when set, counts up after each read that
// covers it, so that every poll sees a new value.
export async function startModbusDevice({ size = 200, port, tick } = {}) {
  port ??= await freePort();
  const hr = new Uint16Array(size);
  const coils = new Array(size).fill(false);
  const stats = { reads: 0, readLog: [], writes: [], connections: 0 };  // readLog: the time of each read
  let limit = size;
  const sockets = new Set();
  const waiters = new Set();
  let server = null;

  function reply(adu) {
    const tid = adu.readUInt16BE(0);
    const unit = adu.readUInt8(6);
    const fc = adu.readUInt8(7);
    const addr = adu.readUInt16BE(8);
    const second = adu.readUInt16BE(10);
    const frame = (pdu) => {
      const h = Buffer.alloc(7);
      h.writeUInt16BE(tid, 0); h.writeUInt16BE(0, 2); h.writeUInt16BE(pdu.length + 1, 4); h.writeUInt8(unit, 6);
      return Buffer.concat([h, pdu]);
    };
    const exception = (code) => frame(Buffer.from([fc | 0x80, code]));
    const inRange = (a, n) => n >= 1 && a + n <= limit;
    switch (fc) {
      case 1: case 2: {
        if (!inRange(addr, second)) return exception(2);
        stats.reads++;
        stats.readLog.push(Date.now());
        const bytes = Buffer.alloc(Math.ceil(second / 8));
        for (let i = 0; i < second; i++) if (coils[addr + i]) bytes[i >> 3] |= 1 << (i & 7);
        return frame(Buffer.concat([Buffer.from([fc, bytes.length]), bytes]));
      }
      case 3: case 4: {
        if (!inRange(addr, second)) return exception(2);
        stats.reads++;
        stats.readLog.push(Date.now());
        const data = Buffer.alloc(second * 2);
        for (let i = 0; i < second; i++) data.writeUInt16BE(hr[addr + i], i * 2);
        if (tick !== undefined && tick >= addr && tick < addr + second) hr[tick] = (hr[tick] + 1) & 0xffff;
        return frame(Buffer.concat([Buffer.from([fc, data.length]), data]));
      }
      case 5: {
        if (!inRange(addr, 1)) return exception(2);
        coils[addr] = second === 0xff00;
        stats.writes.push({ fc, addr, values: [coils[addr]] });
        return frame(adu.subarray(7, 12));
      }
      case 6: {
        if (!inRange(addr, 1)) return exception(2);
        hr[addr] = second;
        stats.writes.push({ fc, addr, values: [second] });
        return frame(adu.subarray(7, 12));
      }
      case 15: {
        if (!inRange(addr, second)) return exception(2);
        const values = [];
        for (let i = 0; i < second; i++) {
          coils[addr + i] = Boolean(adu[13 + (i >> 3)] & (1 << (i & 7)));
          values.push(coils[addr + i]);
        }
        stats.writes.push({ fc, addr, values });
        return frame(adu.subarray(7, 12));
      }
      case 16: {
        if (!inRange(addr, second)) return exception(2);
        const values = [];
        for (let i = 0; i < second; i++) { hr[addr + i] = adu.readUInt16BE(13 + 2 * i); values.push(hr[addr + i]); }
        stats.writes.push({ fc, addr, values });
        return frame(adu.subarray(7, 12));
      }
      default:
        return exception(1);
    }
  }

  function onConnection(sock) {
    stats.connections++;
    sockets.add(sock);
    sock.on('close', () => sockets.delete(sock));
    sock.on('error', () => {});
    onModbusFrames(sock, (adu) => {
      sock.write(reply(adu));
      for (const w of waiters) w();
    });
  }

  async function start() {
    for (let attempt = 0; ; attempt++) {
      const s = net.createServer(onConnection);
      const ok = await new Promise((resolve) => {
        s.once('error', () => resolve(false));
        s.listen(port, '127.0.0.1', () => resolve(true));
      });
      if (ok) { server = s; return; }
      if (attempt >= 50) throw new Error(`modbus device could not listen on ${port}`);
      await sleep(100);
    }
  }

  async function stop() {
    if (!server) return;
    const s = server;
    server = null;
    const closed = new Promise((r) => s.close(r));
    for (const sock of sockets) sock.destroy();
    await closed;
  }

  await start();
  const device = {
    port,
    hr,
    coils,
    stats,
    start,
    stop,
    get running() { return server !== null; },
    get limit() { return limit; },
    set limit(n) { limit = n; },
    setU16(a, v) { hr[a] = v & 0xffff; },
    setI16(a, v) { hr[a] = v & 0xffff; },
    setFloat(a, v) {
      const b = Buffer.alloc(4); b.writeFloatBE(v);
      hr[a] = b.readUInt16BE(0); hr[a + 1] = b.readUInt16BE(2);
    },
    getFloat(a) {
      const b = Buffer.alloc(4); b.writeUInt16BE(hr[a], 0); b.writeUInt16BE(hr[a + 1], 2);
      return b.readFloatBE(0);
    },
    setCoil(a, v) { coils[a] = Boolean(v); },
    // Waits until the device has answered `n` more reads than it had at
    // the call: proof that a poller saw what was set before.
    async waitReads(n, timeoutMs = 15000) {
      const target = stats.reads + n;
      const deadline = Date.now() + timeoutMs;
      while (stats.reads < target) {
        if (Date.now() > deadline) throw new Error(`device ${port}: ${target - stats.reads} reads short`);
        await new Promise((resolve) => {
          const done = () => { waiters.delete(done); clearTimeout(t); resolve(); };
          const t = setTimeout(done, 100);
          waiters.add(done);
        });
      }
    },
  };
  return device;
}

const tomlString = (s) => JSON.stringify(String(s));

function tomlValue(v) {
  if (typeof v === 'string') return tomlString(v);
  if (typeof v === 'object' && v !== null) {
    return `{ ${Object.entries(v).map(([k, x]) => `${k} = ${tomlValue(x)}`).join(', ')} }`;
  }
  return String(v);
}

// The settings file text of an edge node. `devices`: [{ id, interval,
// connect, metrics: [{ name, address, type, deadband, writable }] }].
export function edgeConfigText({
  gatewayUrl = 'http://127.0.0.1:9600', mqttUrl, clientId, keepalive, version,
  group = 'Plant1', node = 'Line1', primaryHostId, storeAndForward, stateFile, devices = [],
}) {
  const out = ['[gateway]', `url = ${tomlString(gatewayUrl)}`, '', '[mqtt]', `url = ${tomlString(mqttUrl)}`];
  if (version !== undefined) out.push(`version = ${tomlString(version)}`);
  if (clientId !== undefined) out.push(`client_id = ${tomlString(clientId)}`);
  if (keepalive !== undefined) out.push(`keepalive = ${tomlString(keepalive)}`);
  out.push('', '[sparkplug]', `group_id = ${tomlString(group)}`, `edge_node_id = ${tomlString(node)}`);
  if (primaryHostId !== undefined) out.push(`primary_host_id = ${tomlString(primaryHostId)}`);
  if (storeAndForward !== undefined) out.push(`store_and_forward = ${tomlString(storeAndForward)}`);
  if (stateFile !== undefined) out.push(`state_file = ${tomlString(stateFile)}`);
  for (const d of devices) {
    out.push('', '[[device]]', `device_id = ${tomlString(d.id)}`);
    if (d.interval !== undefined) out.push(`interval = ${tomlString(d.interval)}`);
    out.push(`connect = ${tomlValue(d.connect)}`);
    for (const m of d.metrics) {
      out.push('', '[[device.metric]]', `name = ${tomlString(m.name)}`, `address = ${tomlString(m.address)}`);
      if (m.type !== undefined) out.push(`type = ${tomlString(m.type)}`);
      if (m.deadband !== undefined) out.push(`deadband = ${m.deadband}`);
      if (m.writable !== undefined) out.push(`writable = ${m.writable}`);
    }
  }
  return `${out.join('\n')}\n`;
}

// The gateway's /connect body for a device of startModbusDevice.
export const modbusConnect = (port) => ({ protocol: 'modbus', ip: '127.0.0.1', port, slave_id: 1, timeout_ms: 500 });

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-edge-'));
}

export const edgeBinary = () => path.join(buildDir, 'tarnel_edge');

// Starts tarnel_edge with the settings `text` written to a file in `dir`
// (or with `args` alone when given), collecting its stderr lines.
export function startEdge({ dir, text, file = 'edge.toml', args, env } = {}) {
  let configPath = null;
  if (text !== undefined) {
    configPath = path.join(dir, file);
    fs.writeFileSync(configPath, text);
  }
  const child = spawn(edgeBinary(), args ?? ['--config', configPath], {
    stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env },
  });
  const lines = [];
  let partial = '';
  let stdout = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (c) => { stdout += c; });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => {
    partial += c;
    const parts = partial.split('\n');
    partial = parts.pop();
    lines.push(...parts);
  });
  let spawnError = null;
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
    child.on('error', (e) => { spawnError = e; lines.push(`spawn failed: ${e.message}`); resolve({ code: null, signal: null, error: e }); });
  });
  const closed = new Promise((resolve) => { child.on('close', resolve); child.on('error', resolve); });
  return {
    child,
    get spawnError() { return spawnError; },
    configPath,
    exited,
    logs: () => (partial ? [...lines, partial] : lines.slice()),
    stdout: () => stdout,
    get running() { return spawnError === null && child.exitCode === null && child.signalCode === null; },
    signal(sig) { if (child.exitCode === null && child.signalCode === null) child.kill(sig); },
    async stop(sig = 'SIGTERM') {
      if (child.exitCode === null && child.signalCode === null) child.kill(sig);
      const r = await exited;
      await closed;
      return r;
    },
    // Exit status and all output, once the program ended on its own.
    async finished(timeoutMs = 10000) {
      const t = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
      const r = await exited;
      await closed;
      clearTimeout(t);
      return { ...r, stderr: (partial ? [...lines, partial] : lines).join('\n'), stdout };
    },
  };
}

// One broker, one host peer and one gateway daemon shared by the cases of
// a test file, and the edge nodes the cases start, each with its own
// edge_node_id so that the host follows their sessions apart.
export async function startEdgeWorld() {
  const { startMosquitto } = await import('../lib/mosquitto.mjs');
  const { startHost } = await import('../lib/sparkplug_host.mjs');
  const { startDaemon } = await import('../lib/daemon.mjs');
  const broker = await startMosquitto();
  const host = await startHost(broker.url);
  const gateway = await startDaemon();
  const dir = tempDir();
  const edges = [];
  let count = 0;
  const world = {
    broker, host, gateway, dir,
    // Starts an edge node with settings from `opts` (see edgeConfigText);
    // the node id is made unique unless given.
    edge(opts = {}) {
      count++;
      const node = opts.node ?? `Node${count}`;
      const text = edgeConfigText({ mqttUrl: broker.url, keepalive: '5s', ...opts, node });
      const e = startEdge({ dir, text, file: `${node}-${count}.toml`, env: opts.env });
      e.node = node;
      e.group = opts.group ?? 'Plant1';
      edges.push(e);
      return e;
    },
    // The host's complaints about the messages of one edge node.
    violationsOf: (node) => host.violations.filter((v) => /^spBv1\.0\/[^/]+\/[A-Z]+\/([^/: ]+)/.exec(v)?.[1] === node),
    async close() {
      for (const e of edges) await e.stop('SIGKILL');
      await world.host.close();
      await world.gateway.stop();   // a case may have put a new one in its place
      await world.broker.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return world;
}

// Which messages are of edge node `e`.
export const ofNode = (e) => (m) => m.node === e.node;

// The NBIRTH of edge node `e` and then a DBIRTH of each of `devices`, as
// `host` saw them from its message `from` on; a missing birth fails with the
// node's log.
export async function waitForBirths(host, e, devices, from = 0) {
  const { is } = await import('../lib/sparkplug_host.mjs');
  const nbirth = await host.waitFor((m) => is('NBIRTH')(m) && ofNode(e)(m), { from, what: `NBIRTH of ${e.node}` })
    .catch((err) => { throw new Error(`${err.message}\nnode log:\n${e.logs().join('\n')}`); });
  const dbirths = {};
  for (const d of devices) {
    dbirths[d] = await host.waitFor((m) => is('DBIRTH', { device: d })(m) && ofNode(e)(m),
      { from: nbirth.index, what: `DBIRTH of ${e.node}/${d}` });
  }
  return { nbirth, dbirths };
}
