// A reference for the S7 benchmark: a bare Node socket that connects to the
// snap7 server (ISO connection request, S7 setup) and then sends the read
// job of DB1.DBD0 one at a time, each after the previous reply, for SECS
// seconds; prints requests per second. It shows what the snap7 server
// answers to one sequential client when the client adds next to nothing.
//   node frames.mjs PORT SECS
import net from 'node:net';

const [port, secs] = process.argv.slice(2).map(Number);
const sock = net.connect(port, '127.0.0.1');
sock.setNoDelay(true);
let buf = Buffer.alloc(0);
let waiting = null;
sock.on('data', (chunk) => {
  buf = Buffer.concat([buf, chunk]);
  while (waiting && buf.length >= 4 && buf.length >= buf.readUInt16BE(2)) {
    const len = buf.readUInt16BE(2);
    const packet = buf.subarray(0, len);
    buf = buf.subarray(len);
    const done = waiting;
    waiting = null;
    done(packet);
  }
});
sock.on('error', (e) => { console.error(`frames client: ${e.message}`); process.exit(1); });
await new Promise((r) => sock.once('connect', r));
const exchange = (frame) => new Promise((resolve) => { waiting = resolve; sock.write(frame); });

// TPKT + COTP connection request: TPDU size 1024, TSAPs 0x0100 -> 0x0101 (rack 0, slot 1).
await exchange(Buffer.from('0300001611e00000000100c0010ac1020100c2020101', 'hex'));
// TPKT + COTP data + S7 setup communication: one job each way, PDU 480.
await exchange(Buffer.from('0300001902f08032010000000100080000f0000001000101e0', 'hex'));
// Read variable, one item: BYTE x 4 of DB1 in area 0x84 at bit address 0.
const read = Buffer.from('0300001f02f080320100000002000e00000401120a10020004000184000000', 'hex');

let n = 0;
const t0 = process.hrtime.bigint();
const end = t0 + BigInt(Math.round(secs * 1e9));
let now = t0;
while (now < end) {
  const reply = await exchange(read);
  if (reply.length !== 29 || reply[21] !== 0xff) { console.error(`frames client: bad reply ${reply.toString('hex')}`); process.exit(1); }
  n++;
  now = process.hrtime.bigint();
}
sock.destroy();
console.log((n / (Number(now - t0) / 1e9)).toFixed(2));
