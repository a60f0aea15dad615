// Controller peers of the S7 integration tests.
//
// startSnap7Server: the snap7 server of the npm package node-snap7, run in
// this process on a free loopback port, with data blocks whose bytes the
// tests set and inspect directly (the server keeps its own copy of each
// block, so every access goes through SetArea/GetArea). It can be stopped
// and started again on the same port (through a relay, see below).
//
// startFakeS7: a scripted S7 server on an ephemeral loopback port that
// speaks just enough ISO-on-TCP to be connected to and read from:
//   TPKT (RFC 1006): 03 00, 16-bit length of the whole packet.
//   COTP (ISO 8073 class 0): connection request E0 answered by a 22-byte
//     connection confirm D0 with the same parameters; data TPDUs 02 F0 80.
//   S7: protocol id 32; jobs (type 1) with a 10-byte header, replies
//     (ack-data, type 3) with a 12-byte header that adds error class and
//     code. Setup communication F0 (a 27-byte reply echoing the proposed
//     PDU length), read-variable 04 and write-variable 05 with one S7ANY
//     item: 12 0A 10, transport size, count, DB number, area, 24-bit bit
//     address.
// It records every connection (with the TSAPs and the TPDU size it was
// asked for) and every request, and keeps written bytes per data block so
// that they read back; bytes never written read as zero.
//
// Misbehaviours of the connection handshake are chosen per instance with
// the `handshake` option (the HANDSHAKE names below; the instance's
// `handshake` property changes it for later connections); misbehaviours of a
// read or write are chosen by the DB number the request names (the TRIGGER
// numbers below). Any other DB number is served normally.
import net from 'node:net';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

import { freePort } from './ports.mjs';

export { freePort };

// ---------------------------------------------------------------------------
// snap7 server

// `dbs` maps DB numbers to their sizes in bytes; every block starts zeroed.
//
// The snap7 server closes its clients' connections itself when it stops, so
// its port stays in TIME_WAIT and snap7 cannot bind it again at once. The
// port handed out is therefore a plain TCP relay's, which keeps the port
// across a restart: stop() stops the snap7 server and the relay and drops
// every connection; start() starts the snap7 server on a fresh port of its
// own and the relay on the old one. The relay also counts the open
// connections exactly (`clients`).
export async function startSnap7Server({ dbs = { 1: 256 } } = {}) {
  const snap7 = require('node-snap7');
  const server = new snap7.S7Server();
  for (const [db, size] of Object.entries(dbs)) {
    if (!server.RegisterArea(server.srvAreaDB, Number(db), Buffer.alloc(size))) {
      throw new Error(`snap7 server: cannot register DB${db}`);
    }
  }
  let inner;
  const pairs = new Set();
  const relay = net.createServer((down) => {
    const up = net.connect(inner, '127.0.0.1');
    const pair = { down, up };
    pairs.add(pair);
    down.setNoDelay(true);
    up.setNoDelay(true);
    const drop = () => { down.destroy(); up.destroy(); pairs.delete(pair); };
    for (const sock of [down, up]) {
      sock.on('error', drop);
      sock.on('close', drop);
    }
    down.pipe(up);
    up.pipe(down);
  });
  let running = false;
  const start = async () => {
    for (let attempt = 0; ; attempt++) {
      inner = await freePort();
      server.SetParam(server.LocalPort, inner);
      if (server.StartTo('127.0.0.1')) break;
      if (attempt >= 5) throw new Error(`snap7 server did not start: ${server.ErrorText(server.LastError())}`);
    }
    await new Promise((resolve, reject) => {
      relay.once('error', reject);
      relay.listen(relay.port ?? 0, '127.0.0.1', () => { relay.off('error', reject); resolve(); });
    });
    relay.port = relay.address().port;
    running = true;
  };
  const stop = async () => {
    if (!running) return;
    running = false;
    const closed = new Promise((r) => relay.close(r));
    for (const { down, up } of pairs) { down.destroy(); up.destroy(); }
    pairs.clear();
    server.Stop();
    await closed;
  };
  await start();
  const area = (db) => server.GetArea(server.srvAreaDB, db);
  return {
    get port() { return relay.port; },
    // The bytes of DB `db` from `offset`, `length` long.
    get(db, offset, length) { return Buffer.from(area(db).subarray(offset, offset + length)); },
    // Puts `bytes` (an array or Buffer) into DB `db` at `offset`.
    set(db, offset, bytes) {
      const buf = area(db);
      Buffer.from(bytes).copy(buf, offset);
      server.SetArea(server.srvAreaDB, db, buf);
    },
    // Connections open from clients right now.
    clients: () => pairs.size,
    stop,
    start,
    close: stop,
  };
}

// ---------------------------------------------------------------------------
// Scripted S7 server

export const HANDSHAKE = {
  ok: 'ok',
  ccShort: 'ccShort',                 // a 21-byte connection confirm
  ccLong: 'ccLong',                   // a 23-byte connection confirm
  ccNotConfirm: 'ccNotConfirm',       // 22 bytes, but a disconnect request (80) instead of D0
  setupShort: 'setupShort',           // a 26-byte setup-communication reply
  setupErrorClass: 'setupErrorClass', // error class 0x81, code 0x04 in the setup reply
  setupPduZero: 'setupPduZero',       // a setup reply negotiating PDU length 0
  silent: 'silent',                   // accepts TCP and never answers anything
};

export const TRIGGER = {
  addressOutOfRange: 905, // item return code 05
  invalidTransport: 906,  // item return code 06
  sizeMismatch: 907,      // item return code 07
  notAvailable: 910,      // item return code 0A
  otherCode: 903,         // item return code 03
  shortRead: 920,         // a 20-byte read reply
  tinyTpkt: 921,          // a reply whose TPKT length says 12
  hugeTpkt: 922,          // a reply whose TPKT length says 500
  silent: 923,            // never answers
  spacer: 924,            // a 7-byte TPKT ahead of the proper reply
  longWriteReply: 925,    // a 23-byte write reply (reads are served normally)
  hangUp: 926,            // closes the connection instead of answering
  writeRefused: 930,      // reads served normally, writes answered with return code 05
  slow: 931,              // answered after SLOW_MS
};

export const SLOW_MS = 800;

const ITEM_CODE = {
  [TRIGGER.addressOutOfRange]: 0x05,
  [TRIGGER.invalidTransport]: 0x06,
  [TRIGGER.sizeMismatch]: 0x07,
  [TRIGGER.notAvailable]: 0x0a,
  [TRIGGER.otherCode]: 0x03,
};

function tpkt(body, length) {
  const h = Buffer.from([3, 0, 0, 0]);
  h.writeUInt16BE(length ?? body.length + 4, 2);
  return Buffer.concat([h, body]);
}

const COTP_DT = Buffer.from([0x02, 0xf0, 0x80]);

// An ack-data reply: S7 header with error class and code, then parameters and data.
function ackData(ref, params, data = Buffer.alloc(0), { errClass = 0, errCode = 0 } = {}) {
  const h = Buffer.alloc(12);
  h[0] = 0x32;
  h[1] = 0x03;
  h.writeUInt16BE(ref, 4);
  h.writeUInt16BE(params.length, 6);
  h.writeUInt16BE(data.length, 8);
  h[10] = errClass;
  h[11] = errCode;
  return tpkt(Buffer.concat([COTP_DT, h, params, data]));
}

export async function startFakeS7({ handshake = HANDSHAKE.ok } = {}) {
  const state = {
    connections: [], // { srcTsap, dstTsap, tpduSize } per connection request
    accepted: 0,     // TCP connections accepted
    setups: [],      // { pduLength, callingJobs, calledJobs } per setup job
    requests: [],    // { kind: 'read' | 'write', db, byte, bitAddress, area, transport, count, data }
    open: 0,         // TCP connections open right now
    memory: new Map(), // db -> Map(byte -> value)
    sockets: new Set(),
  };
  const ctl = { handshake };
  const server = net.createServer((sock) => {
    state.accepted++;
    state.open++;
    state.sockets.add(sock);
    sock.on('close', () => { state.open--; state.sockets.delete(sock); });
    sock.on('error', () => {});
    let buf = Buffer.alloc(0);
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      while (buf.length >= 4) {
        const len = buf.readUInt16BE(2);
        if (len < 4) { sock.destroy(); return; }
        if (buf.length < len) break;
        const packet = buf.subarray(0, len);
        buf = buf.subarray(len);
        if (ctl.handshake === HANDSHAKE.silent) continue;
        const reply = answer(packet, state, ctl.handshake, sock);
        if (reply) sock.write(reply);
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  Object.assign(ctl, {
    port: server.address().port,
    state,
    // Bytes of DB `db` as the fake holds them.
    bytes(db, byte, length) {
      const m = state.memory.get(db) ?? new Map();
      return Buffer.from(Array.from({ length }, (_, i) => m.get(byte + i) ?? 0));
    },
    set(db, byte, bytes) {
      if (!state.memory.has(db)) state.memory.set(db, new Map());
      Buffer.from(bytes).forEach((b, i) => state.memory.get(db).set(byte + i, b));
    },
    // Drops every open connection, as a controller restart would.
    dropConnections() { for (const s of state.sockets) s.destroy(); },
    async stop() {
      for (const s of state.sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  });
  return ctl;
}

function answer(packet, state, handshake, sock) {
  const cotpCode = packet[5];
  if (cotpCode === 0xe0) return connectionConfirm(packet, state, handshake);
  if (cotpCode !== 0xf0 || packet[7] !== 0x32 || packet[8] !== 0x01) return null;
  const ref = packet.readUInt16BE(11);
  const fn = packet[17];
  if (fn === 0xf0) return setupReply(packet, ref, state, handshake);
  if (fn === 0x04 || fn === 0x05) return itemReply(packet, ref, fn, state, sock);
  return null;
}

function connectionConfirm(packet, state, handshake) {
  const conn = { srcTsap: null, dstTsap: null, tpduSize: null };
  const end = 5 + packet[4];
  for (let i = 11; i + 1 < end;) {
    const code = packet[i];
    const plen = packet[i + 1];
    const value = packet.subarray(i + 2, i + 2 + plen);
    if (code === 0xc0) conn.tpduSize = value[0];
    if (code === 0xc1) conn.srcTsap = value.readUInt16BE(0);
    if (code === 0xc2) conn.dstTsap = value.readUInt16BE(0);
    i += 2 + plen;
  }
  state.connections.push(conn);
  // LI, CC, destination reference (the caller's source reference), our
  // reference, class 0, then the caller's parameters back.
  const body = Buffer.from([17, 0xd0, packet[8], packet[9], 0x00, 0x01, 0x00,
    0xc0, 0x01, conn.tpduSize ?? 0x0a,
    0xc1, 0x02, (conn.srcTsap ?? 0x100) >> 8, (conn.srcTsap ?? 0x100) & 0xff,
    0xc2, 0x02, (conn.dstTsap ?? 0x100) >> 8, (conn.dstTsap ?? 0x100) & 0xff]);
  switch (handshake) {
    case HANDSHAKE.ccShort: return tpkt(body.subarray(0, body.length - 1));
    case HANDSHAKE.ccLong: return tpkt(Buffer.concat([body, Buffer.from([0])]));
    case HANDSHAKE.ccNotConfirm: { const b = Buffer.from(body); b[1] = 0x80; return tpkt(b); }
    default: return tpkt(body);
  }
}

function setupReply(packet, ref, state, handshake) {
  const setup = {
    callingJobs: packet.readUInt16BE(19),
    calledJobs: packet.readUInt16BE(21),
    pduLength: packet.readUInt16BE(23),
  };
  state.setups.push(setup);
  const params = Buffer.from([0xf0, 0x00, 0, 1, 0, 1, 0, 0]);
  params.writeUInt16BE(setup.pduLength, 6);
  switch (handshake) {
    case HANDSHAKE.setupShort: return ackData(ref, params.subarray(0, 7));
    case HANDSHAKE.setupErrorClass: return ackData(ref, params, undefined, { errClass: 0x81, errCode: 0x04 });
    case HANDSHAKE.setupPduZero: params.writeUInt16BE(0, 6); return ackData(ref, params);
    default: return ackData(ref, params);
  }
}

// Sends `reply` after SLOW_MS; the caller answers nothing now.
function later(sock, reply) {
  setTimeout(() => { if (!sock.destroyed) sock.write(reply); }, SLOW_MS);
  return null;
}

function itemReply(packet, ref, fn, state, sock) {
  const req = {
    kind: fn === 0x04 ? 'read' : 'write',
    itemCount: packet[18],
    spec: packet.subarray(19, 22).toString('hex'),
    transport: packet[22],
    count: packet.readUInt16BE(23),
    db: packet.readUInt16BE(25),
    area: packet[27],
    bitAddress: packet.readUIntBE(28, 3),
  };
  req.byte = req.bitAddress >> 3;
  if (fn === 0x05) {
    req.dataTransport = packet[32];
    req.dataBits = packet.readUInt16BE(33);
    req.data = Buffer.from(packet.subarray(35));
  }
  state.requests.push(req);
  const { db } = req;
  if (db === TRIGGER.silent) return null;
  if (db === TRIGGER.hangUp) { sock.destroy(); return null; }
  const code = ITEM_CODE[db] ?? (fn === 0x05 && db === TRIGGER.writeRefused ? 0x05 : 0xff);
  const params = Buffer.from([fn, 1]);
  if (fn === 0x05) {
    if (code === 0xff) {
      if (!state.memory.has(db)) state.memory.set(db, new Map());
      req.data.forEach((b, i) => state.memory.get(db).set(req.byte + i, b));
    }
    const reply = ackData(ref, params, Buffer.from([code]));
    if (db === TRIGGER.slow) return later(sock, reply);
    if (db === TRIGGER.longWriteReply) return tpkt(Buffer.concat([reply.subarray(4), Buffer.from([0])]));
    return badTpkt(db) ?? reply;
  }
  if (code !== 0xff) return ackData(ref, params, Buffer.from([code, 0, 0, 0]));
  const m = state.memory.get(db) ?? new Map();
  const data = Buffer.from(Array.from({ length: req.count }, (_, i) => m.get(req.byte + i) ?? 0));
  const item = Buffer.concat([Buffer.from([0xff, 0x04, 0, 0]), data]);
  item.writeUInt16BE(req.count * 8, 2);
  const reply = ackData(ref, params, item);
  switch (db) {
    case TRIGGER.shortRead: return reply.subarray(0, 20).fill(20, 3, 4);
    case TRIGGER.spacer: return Buffer.concat([Buffer.from([3, 0, 0, 7, 0x02, 0xf0, 0x00]), reply]);
    case TRIGGER.slow: return later(sock, reply);
    default: return badTpkt(db) ?? reply;
  }
}

// Replies to reads and writes whose TPKT length is out of bounds.
function badTpkt(db) {
  if (db === TRIGGER.tinyTpkt) return Buffer.concat([Buffer.from([3, 0, 0, 12]), Buffer.alloc(8)]);
  if (db === TRIGGER.hugeTpkt) return Buffer.concat([Buffer.from([3, 0, 0x01, 0xf4]), Buffer.alloc(496)]);
  return null;
}
