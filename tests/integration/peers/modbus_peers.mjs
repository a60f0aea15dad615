// Device peers of the Modbus integration tests: the pymodbus servers (TCP,
// and RTU over a socat pseudo-terminal pair) with known register contents,
// and a scripted Modbus TCP server whose trigger addresses answer with
// crafted replies.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const PYTHON = '/usr/bin/python3'; // Debian's interpreter, which has pymodbus
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function waitForReady(child, what) {
  return new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ${err}`)), 15000);
    child.stdout.on('data', (c) => {
      out += c;
      if (out.includes('READY')) { clearTimeout(timer); resolve(); }
    });
    child.stderr.on('data', (c) => { err += c; });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${what} exited with ${code}: ${err}`)); });
  });
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await exited;
}

// The pymodbus Modbus TCP server on 127.0.0.1:port.
export async function startPymodbusTcp(port) {
  const child = spawn(PYTHON, [path.join(here, 'pymodbus_server.py'), 'tcp', String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
  await waitForReady(child, 'pymodbus TCP server');
  return { port, stop: () => stopChild(child) };
}

// A socat pseudo-terminal pair: `device` for the gateway, `peer` for the slave.
export async function startPtyPair(dir) {
  const device = path.join(dir, 'gateway-tty');
  const peer = path.join(dir, 'slave-tty');
  const child = spawn('socat', ['-d', '-d', `pty,raw,echo=0,link=${peer}`, `pty,raw,echo=0,link=${device}`], { stdio: ['ignore', 'ignore', 'pipe'] });
  let errText = '';
  child.stderr.on('data', (c) => { errText += c; });
  for (let i = 0; i < 500; i++) {
    if (/starting data transfer loop/.test(errText) && fs.existsSync(device) && fs.existsSync(peer)) {
      return { device, peer, stop: () => stopChild(child) };
    }
    if (child.exitCode !== null) break;
    await sleep(10);
  }
  await stopChild(child);
  throw new Error(`socat did not start: ${errText}`);
}

// The pymodbus RTU server on one end of a pty pair. A pseudo-terminal
// carries no parity (and some kernels refuse the parity bits on one), so
// the server's end runs without.
export async function startPymodbusRtu(ptyPeer, { baud = 19200, stopBits = 1 } = {}) {
  const child = spawn(PYTHON, [path.join(here, 'pymodbus_server.py'), 'rtu', ptyPeer, String(baud), 'N', String(stopBits)],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  await waitForReady(child, 'pymodbus RTU server');
  return { stop: () => stopChild(child) };
}

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-modbus-'));
}

// Trigger addresses of the scripted server. Any other address reads as
// zeros and writes are echoed.
export const TRIGGER = {
  exception2: 100,        // exception 2, illegal data address
  exception4: 101,        // exception 4, server device failure
  wrongTid: 102,          // transaction identifier + 1
  wrongPid: 103,          // protocol identifier 1
  wrongUnit: 104,         // unit identifier + 1
  shortCount: 105,        // byte count 4 with 2 data bytes
  silent: 106,            // never answers
  zeroLength: 107,        // MBAP length 0
  longLength: 108,        // MBAP length 300
  noData: 109,            // a PDU of the function code only
  echoAddress: 110,       // write echo with address + 1
  echoValue: 111,         // write echo with value + 1
  echoQuantity: 112,      // write echo with quantity + 1
  writeSize: 113,         // write reply of 3 data bytes
  exceptionUnknown: 114,  // exception 12
  failOnce: 115,          // exception 4 on the first request only, then zeros
  unknownFunction: 116,   // a reply with another function code
  emptyBits: 117,         // a read reply with byte count 0
  fewRegisters: 118,      // a register reply of one register whatever was asked
  fewBits: 119,           // a bit reply of one byte whatever was asked
  slow: 120,              // the usual reply, 200 ms late
};

// Calls onAdu with each whole Modbus TCP frame (MBAP header and PDU) that
// arrives on `sock`, however the bytes were split.
export function onModbusFrames(sock, onAdu) {
  let buf = Buffer.alloc(0);
  sock.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    while (buf.length >= 7) {
      const len = buf.readUInt16BE(4);
      if (buf.length < 6 + len) break;
      const adu = buf.subarray(0, 6 + len);
      buf = buf.subarray(6 + len);
      onAdu(adu);
    }
  });
}

// The scripted server on an ephemeral loopback port.
export async function startFakeModbus() {
  const state = { connections: 0, requests: [], failOnceDone: false, sockets: new Set() };
  const server = net.createServer((sock) => {
    state.connections++;
    state.sockets.add(sock);
    sock.on('close', () => state.sockets.delete(sock));
    sock.on('error', () => {});
    onModbusFrames(sock, (adu) => {
      const reply = answer(adu, state);
      if (reply && adu.readUInt16BE(8) === TRIGGER.slow) setTimeout(() => sock.write(reply), 200);
      else if (reply) sock.write(reply);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    state,
    async stop() {
      for (const s of state.sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

function mbap(tid, unit, pdu, { pid = 0, length } = {}) {
  const h = Buffer.alloc(7);
  h.writeUInt16BE(tid, 0);
  h.writeUInt16BE(pid, 2);
  h.writeUInt16BE(length ?? pdu.length + 1, 4);
  h.writeUInt8(unit, 6);
  return Buffer.concat([h, pdu]);
}

function answer(adu, state) {
  const tid = adu.readUInt16BE(0);
  const unit = adu.readUInt8(6);
  const fc = adu.readUInt8(7);
  const address = adu.readUInt16BE(8);
  const second = adu.readUInt16BE(10);
  state.requests.push({ fc, address, second, unit, tid });
  const isWrite = fc === 5 || fc === 6 || fc === 15 || fc === 16;
  const exception = (code) => mbap(tid, unit, Buffer.from([fc | 0x80, code]));
  const normal = () => {
    if (isWrite) return mbap(tid, unit, Buffer.from([fc, address >> 8, address & 0xff, second >> 8, second & 0xff]));
    const bytes = fc <= 2 ? Math.ceil(second / 8) : second * 2;
    return mbap(tid, unit, Buffer.concat([Buffer.from([fc, bytes]), Buffer.alloc(bytes)]));
  };
  const echo = (a, v) => mbap(tid, unit, Buffer.from([fc, a >> 8, a & 0xff, v >> 8, v & 0xff]));
  switch (address) {
    case TRIGGER.exception2: return exception(2);
    case TRIGGER.exception4: return exception(4);
    case TRIGGER.exceptionUnknown: return exception(12);
    case TRIGGER.wrongTid: return mbap((tid + 1) & 0xffff, unit, Buffer.from([fc, 2, 0, 0]));
    case TRIGGER.wrongPid: return mbap(tid, unit, Buffer.from([fc, 2, 0, 0]), { pid: 1 });
    case TRIGGER.wrongUnit: return mbap(tid, (unit + 1) & 0xff, Buffer.from([fc, 2, 0, 0]));
    case TRIGGER.shortCount: return mbap(tid, unit, Buffer.from([fc, 4, 0, 0]));
    case TRIGGER.silent: return null;
    case TRIGGER.zeroLength: return mbap(tid, unit, Buffer.alloc(0), { length: 0 });
    case TRIGGER.longLength: return mbap(tid, unit, Buffer.alloc(0), { length: 300 });
    case TRIGGER.noData: return mbap(tid, unit, Buffer.from([fc]));
    case TRIGGER.echoAddress: return echo(address + 1, second);
    case TRIGGER.echoValue: return echo(address, (second + 1) & 0xffff);
    case TRIGGER.echoQuantity: return echo(address, second + 1);
    case TRIGGER.writeSize: return mbap(tid, unit, Buffer.from([fc, 0, address, 0]));
    case TRIGGER.unknownFunction: return mbap(tid, unit, Buffer.from([fc + 1, 2, 0, 0]));
    case TRIGGER.emptyBits: return mbap(tid, unit, Buffer.from([fc, 0]));
    case TRIGGER.fewRegisters: return mbap(tid, unit, Buffer.from([fc, 2, 0x3f, 0x8c]));
    case TRIGGER.fewBits: return mbap(tid, unit, Buffer.from([fc, 1, 0xff]));
    case TRIGGER.failOnce:
      if (!state.failOnceDone) { state.failOnceDone = true; return exception(4); }
      return normal();
    default: return normal();
  }
}
