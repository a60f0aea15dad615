// OPC UA server peers of the integration tests and benchmark.
//
// startOpcUaPeer() runs, in a child process of its own (node-opcua keeps
// timers, a certificate store and a hefty module graph; none of it belongs in
// the test process), one node-opcua server on a free loopback port with
// security mode None, and answers control calls over the child's IPC channel.
// The same child also runs:
//   - a second endpoint of the same server, on a port of its own
//     (`lockedPort`), that offers no anonymous user token and so refuses
//     anonymous sessions;
//   - a TCP relay (`relayPort`) in front of the server's first endpoint,
//     which the server also advertises as an endpoint of its own (sessions
//     are matched to endpoints by URL), that can be told to stop
//     forwarding: hold() keeps every connection open and drops what either
//     side sends from then on (a server that stops answering mid-session);
//     release() drops the held connections and forwards new ones again.
// stop() shuts the server down (its sessions and connections go with it);
// start() builds a new server with fresh values on the same ports.
// startOpcUaPeer({ operationLimits: { maxNodesPerRead, maxNodesPerWrite } })
// gives the server those operation limits: it advertises them under
// Server.ServerCapabilities.OperationLimits and refuses a Read or Write
// with more nodes (BadTooManyOperations). Without it node-opcua's defaults
// apply.
//
// Node ids, all in namespace 1 (the server's own namespace):
//   ns=1;s=Boolean        Boolean        true
//   ns=1;s=SByte          SByte          -7
//   ns=1;s=Byte           Byte           200
//   ns=1;s=Int16          Int16          -5
//   ns=1;s=UInt16         UInt16         65535
//   ns=1;s=Int32          Int32          -5
//   ns=1;s=UInt32         UInt32         4294967295
//   ns=1;s=Int64          Int64          -9223372036854775808
//   ns=1;s=UInt64         UInt64         18446744073709551615 (2^64 - 1)
//   ns=1;s=Float          Float          0.1 (as a 32-bit float)
//   ns=1;s=Double         Double         3.141592653589793
//   ns=1;s=String         String         'Grüße, "OPC UA" <&>'
//   ns=1;s=DateTime       DateTime       2024-05-06T07:08:09.123Z
//   ns=1;s=Guid           Guid           72962B91-FA75-4AE6-8D28-B404DC7DAF63
//   ns=1;s=ByteString     ByteString     DE AD BE EF
//   ns=1;s=XmlElement     XmlElement     <a>1</a>
//   ns=1;s=NodeId         NodeId         ns=1;s=Int32
//   ns=1;s=StatusCode     StatusCode     BadNotWritable (0x803B0000)
//   ns=1;s=QualifiedName  QualifiedName  1:Motor
//   ns=1;s=LocalizedText  LocalizedText  en "Pump"
//   ns=1;s=Int32Array     Int32[]        [1, 2, 3]
//   ns=1;s=DoubleArray    Double[]       [1.5, -2]
//   ns=1;s=StringArray    String[]       ["a", "b c"]
//   ns=1;s=EmptyArray     Int32[]        []
//   ns=1;s=Empty          Int32          no value (a null variant)
//   ns=1;s=Uncertain      Double         1.5 with status UncertainLastUsableValue (0x40900000)
//   ns=1;s=GoodOverride   Int32          7 with status GoodLocalOverride (0x00960000)
//   ns=1;s=ReadOnly       Int32          99, access level CurrentRead only
//   ns=1;i=1001           Int32          1001 (numeric identifier)
//   ns=1;g=5D4A3B2C-1A2B-4C3D-8E9F-0A1B2C3D4E5F  String  "by guid"
//   ns=1;b=AQIDBA==       String         "by opaque" (identifier bytes 01 02 03 04)
//   ns=1;s=Counter        UInt32         counts up by one on every read of it
//   ns=1;s=W.<Type>       writable scratch variables for writes, one per type
//                         Boolean, SByte, Byte, Int16, UInt16, Int32, UInt32,
//                         Int64, UInt64, Float, Double, String; each starts
//                         at zero, false or "".
// and in namespace 2 (urn:tarnel:line1), the nodes of the README's example:
//   ns=2;s=Line1.Temperature  Double   21.5
//   ns=2;s=Line1.Mode         Int16    3
//   ns=2;s=Line1.Setpoint     Float    20
//   ns=2;s=Line1.Running      Boolean  true
// Every variable of the table above is writable unless said otherwise; the
// read-only one answers writes with BadNotWritable.
//
// Control calls (each a method of the object startOpcUaPeer resolves to):
//   sessions()  { created, activated, closed, current, channels } counted by
//               the server from its start (start() begins a new count)
//   value(id)   the server's own value of a variable of the table:
//               { dataType, arrayType, value } with 64-bit integers as decimal
//               text and byte strings as hex
//   set(id, dataType, value)  puts a value into a variable
//   stop(), start(), hold(), release(), close()
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const self = fileURLToPath(import.meta.url);

import { freePort } from './ports.mjs';
import { forkPeer, answerCalls, serveWhenForked } from './forked_peer.mjs';

export { freePort };

// ---------------------------------------------------------------------------
// Test-process side

export async function startOpcUaPeer({ operationLimits } = {}) {
  const peer = await forkPeer(self, { operationLimits }, 'OPC UA peer');
  const { call } = peer;
  return {
    ...peer.info, // port, lockedPort, relayPort
    url: `opc.tcp://127.0.0.1:${peer.info.port}`,
    sessions: () => call('sessions'),
    value: (id) => call('value', id),
    set: (id, dataType, value) => call('set', id, dataType, value),
    stop: () => call('stop'),
    start: () => call('start'),
    hold: () => call('hold'),
    release: () => call('release'),
    output: peer.output,
    close: peer.close,
  };
}

// ---------------------------------------------------------------------------
// Child side: the server, the relay and the control channel

async function serve(options = {}) {
  const require = createRequire(path.join(path.dirname(self), '..', 'package.json'));
  const { OPCUAServer } = require('node-opcua-server');
  const { Variant, DataType, VariantArrayType } = require('node-opcua-variant');
  const { StatusCodes } = require('node-opcua-status-code');
  const { MessageSecurityMode, SecurityPolicy } = require('node-opcua-secure-channel');
  const { coerceNodeId } = require('node-opcua-nodeid');
  const { QualifiedName, LocalizedText } = require('node-opcua-data-model');

  const port = await freePort();
  const lockedPort = await freePort();
  const relayPort = await freePort();
  let server = null;
  let counts = null;

  const i64 = (big) => { const u = BigInt.asUintN(64, big); return [Number(u >> 32n), Number(u & 0xffffffffn)]; };
  const scalars = [
    ['Boolean', DataType.Boolean, true],
    ['SByte', DataType.SByte, -7],
    ['Byte', DataType.Byte, 200],
    ['Int16', DataType.Int16, -5],
    ['UInt16', DataType.UInt16, 65535],
    ['Int32', DataType.Int32, -5],
    ['UInt32', DataType.UInt32, 4294967295],
    ['Int64', DataType.Int64, i64(-(2n ** 63n))],
    ['UInt64', DataType.UInt64, i64(2n ** 64n - 1n)],
    ['Float', DataType.Float, 0.1],
    ['Double', DataType.Double, 3.141592653589793],
    ['String', DataType.String, 'Grüße, "OPC UA" <&>'],
    ['DateTime', DataType.DateTime, new Date('2024-05-06T07:08:09.123Z')],
    ['Guid', DataType.Guid, '72962B91-FA75-4AE6-8D28-B404DC7DAF63'],
    ['ByteString', DataType.ByteString, Buffer.from('deadbeef', 'hex')],
    ['XmlElement', DataType.XmlElement, '<a>1</a>'],
    ['NodeId', DataType.NodeId, coerceNodeId('ns=1;s=Int32')],
    ['StatusCode', DataType.StatusCode, StatusCodes.BadNotWritable],
    ['QualifiedName', DataType.QualifiedName, new QualifiedName({ namespaceIndex: 1, name: 'Motor' })],
    ['LocalizedText', DataType.LocalizedText, new LocalizedText({ locale: 'en', text: 'Pump' })],
  ];
  const arrays = [
    ['Int32Array', DataType.Int32, [1, 2, 3]],
    ['DoubleArray', DataType.Double, [1.5, -2]],
    ['StringArray', DataType.String, ['a', 'b c']],
    ['EmptyArray', DataType.Int32, []],
  ];
  const zero = {
    Boolean: false, String: '', Int64: [0, 0], UInt64: [0, 0],
  };
  const writable = ['Boolean', 'SByte', 'Byte', 'Int16', 'UInt16', 'Int32', 'UInt32', 'Int64', 'UInt64', 'Float', 'Double', 'String'];

  async function build() {
    const s = new OPCUAServer({
      port,
      host: '127.0.0.1',
      hostname: '127.0.0.1',
      securityModes: [MessageSecurityMode.None],
      securityPolicies: [SecurityPolicy.None],
      allowAnonymous: true,
      advertisedEndpoints: [`opc.tcp://127.0.0.1:${relayPort}`],
      alternateEndpoints: [{
        port: lockedPort,
        host: '127.0.0.1',
        hostname: '127.0.0.1',
        securityModes: [MessageSecurityMode.None],
        securityPolicies: [SecurityPolicy.None],
        allowAnonymous: false,
      }],
      // Username tokens are offered on the locked endpoint; nobody knows a password.
      userManager: { isValidUser: () => false },
      ...(options.operationLimits ? { serverCapabilities: { operationLimits: options.operationLimits } } : {}),
    });
    await s.initialize();
    const as = s.engine.addressSpace;
    const ns = as.getOwnNamespace();
    const folder = as.rootFolder.objects;
    const rw = 'CurrentRead | CurrentWrite';
    const add = (nodeId, browseName, dataType, value, extra = {}) => ns.addVariable({
      organizedBy: folder, browseName, nodeId, dataType, accessLevel: rw, userAccessLevel: rw, ...extra,
      ...(value === undefined ? {} : { value: new Variant({ dataType, arrayType: VariantArrayType.Scalar, value }) }),
    });
    for (const [name, dt, v] of scalars) add(`s=${name}`, name, dt, v);
    for (const [name, dt, v] of arrays) {
      add(`s=${name}`, name, dt, undefined, { valueRank: 1, arrayDimensions: [0] })
        .setValueFromSource(new Variant({ dataType: dt, arrayType: VariantArrayType.Array, value: v }));
    }
    for (const name of writable) add(`s=W.${name}`, `W.${name}`, DataType[name], zero[name] ?? 0);
    add('s=Empty', 'Empty', DataType.Int32, undefined, {
      value: { get: () => new Variant({ dataType: DataType.Null }) },
    });
    add('s=Uncertain', 'Uncertain', DataType.Double, undefined)
      .setValueFromSource(new Variant({ dataType: DataType.Double, value: 1.5 }), StatusCodes.UncertainLastUsableValue);
    add('s=GoodOverride', 'GoodOverride', DataType.Int32, undefined)
      .setValueFromSource(new Variant({ dataType: DataType.Int32, value: 7 }), StatusCodes.GoodLocalOverride);
    add('s=ReadOnly', 'ReadOnly', DataType.Int32, 99, { accessLevel: 'CurrentRead', userAccessLevel: 'CurrentRead' });
    add('i=1001', 'Numeric', DataType.Int32, 1001);
    add('g=5D4A3B2C-1A2B-4C3D-8E9F-0A1B2C3D4E5F', 'ByGuid', DataType.String, 'by guid');
    add('b=AQIDBA==', 'ByOpaque', DataType.String, 'by opaque');
    const line1 = as.registerNamespace('urn:tarnel:line1');
    if (line1.index !== 2) throw new Error(`namespace urn:tarnel:line1 got index ${line1.index}`);
    for (const [name, dt, v] of [['Temperature', DataType.Double, 21.5], ['Mode', DataType.Int16, 3],
      ['Setpoint', DataType.Float, 20], ['Running', DataType.Boolean, true]]) {
      line1.addVariable({
        organizedBy: folder, browseName: `Line1.${name}`, nodeId: `s=Line1.${name}`, dataType: dt,
        accessLevel: rw, userAccessLevel: rw, value: new Variant({ dataType: dt, arrayType: VariantArrayType.Scalar, value: v }),
      });
    }
    let counter = 0;
    add('s=Counter', 'Counter', DataType.UInt32, undefined, {
      value: { get: () => new Variant({ dataType: DataType.UInt32, value: ++counter }) },
    });

    counts = { created: 0, activated: 0, closed: 0, channels: 0 };
    s.on('create_session', () => { counts.created++; });
    s.on('session_activated', () => { counts.activated++; });
    s.on('session_closed', () => { counts.closed++; });
    s.on('newChannel', () => { counts.channels++; });
    await s.start();
    return s;
  }

  // The relay in front of the server's first endpoint.
  const pairs = new Set();
  let holding = false;
  const relay = net.createServer((down) => {
    const up = net.connect(port, '127.0.0.1');
    const pair = { down, up, held: holding };
    pairs.add(pair);
    down.setNoDelay(true);
    up.setNoDelay(true);
    const drop = () => { down.destroy(); up.destroy(); pairs.delete(pair); };
    for (const sock of [down, up]) {
      sock.on('error', drop);
      sock.on('close', drop);
    }
    down.on('data', (c) => { if (!pair.held) up.write(c); });
    up.on('data', (c) => { if (!pair.held) down.write(c); });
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
  const plain = (dataType, v) => {
    if (v === null || v === undefined) return null;
    if (dataType === DataType.Int64 || dataType === DataType.UInt64) {
      const big = (BigInt(v[0] >>> 0) << 32n) | BigInt(v[1] >>> 0);
      return String(dataType === DataType.Int64 ? BigInt.asIntN(64, big) : big);
    }
    if (Buffer.isBuffer(v)) return v.toString('hex');
    if (v instanceof Date) return v.toISOString();
    if (typeof v === 'object') return v.toString();
    return v;
  };

  const ops = {
    sessions: () => ({ ...counts, current: server ? server.currentSessionCount : 0 }),
    value(id) {
      const dv = nodeById(id).readValue();
      const v = dv.value;
      const arrayType = VariantArrayType[v.arrayType];
      const value = v.arrayType === VariantArrayType.Scalar
        ? plain(v.dataType, v.value)
        : Array.from(v.value ?? [], (e) => plain(v.dataType, e));
      return { dataType: DataType[v.dataType], arrayType, value, status: dv.statusCode.name };
    },
    set(id, dataType, value) {
      const dt = DataType[dataType];
      const v = dt === DataType.Int64 || dt === DataType.UInt64 ? i64(BigInt(value)) : value;
      nodeById(id).setValueFromSource(new Variant({ dataType: dt, arrayType: VariantArrayType.Scalar, value: v }));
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
    hold() {
      holding = true;
      for (const p of pairs) p.held = true;
      return true;
    },
    release() {
      holding = false;
      for (const p of pairs) if (p.held) { p.down.destroy(); p.up.destroy(); pairs.delete(p); }
      return true;
    },
  };

  answerCalls(ops, async () => {
    try { await ops.stop(); } finally { process.exit(0); }
  });

  server = await build();
  process.send({ ready: { port, lockedPort, relayPort } });
}

serveWhenForked(self, serve);
