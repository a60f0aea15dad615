// The two node-opcua sides of the OPC UA benchmark, from the integration
// tests' installed packages:
//   node opcua.mjs server            runs the tests' OPC UA peer (a node-opcua
//                                    server on a free loopback port, security
//                                    None) and prints "READY <url>", until killed
//   node opcua.mjs batch-server      a plain node-opcua server on a free
//                                    loopback port, security None, holding
//                                    ns=1;s=Double (3.141592653589793) and the
//                                    Doubles ns=1;s=Double.0 ... Double.99
//                                    (Double.N = N + 0.5); prints "READY <url>",
//                                    until killed
//   node opcua.mjs client URL SECS [N]
//                                    node-opcua's own client reading
//                                    ns=1;s=Double in a loop on one session
//                                    for SECS seconds, N reads under way at
//                                    a time (default 1); prints reads per
//                                    second
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const integration = path.resolve(here, '../../tests/integration');
const [mode, url, secsArg, inflightArg] = process.argv.slice(2);
const NODE = 'ns=1;s=Double';
const VALUE = 3.141592653589793;

if (mode === 'server') {
  const { startOpcUaPeer } = await import(path.join(integration, 'peers/opcua_peers.mjs'));
  const peer = await startOpcUaPeer();
  console.log(`READY ${peer.url}`);
  const stop = async () => { await peer.close(); process.exit(0); };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  setInterval(() => {}, 1 << 30);
} else if (mode === 'batch-server') {
  const require = createRequire(path.join(integration, 'package.json'));
  const { OPCUAServer } = require('node-opcua-server');
  const { Variant, DataType, VariantArrayType } = require('node-opcua-variant');
  const { MessageSecurityMode, SecurityPolicy } = require('node-opcua-secure-channel');
  const net = await import('node:net');
  const port = await new Promise((resolve) => {
    const l = net.createServer().listen(0, '127.0.0.1', () => { const p = l.address().port; l.close(() => resolve(p)); });
  });
  const server = new OPCUAServer({
    port,
    host: '127.0.0.1',
    hostname: '127.0.0.1',
    securityModes: [MessageSecurityMode.None],
    securityPolicies: [SecurityPolicy.None],
    allowAnonymous: true,
  });
  await server.initialize();
  const as = server.engine.addressSpace;
  const ns = as.getOwnNamespace();
  const add = (name, value) => ns.addVariable({
    organizedBy: as.rootFolder.objects, browseName: name, nodeId: `s=${name}`, dataType: DataType.Double,
    value: new Variant({ dataType: DataType.Double, arrayType: VariantArrayType.Scalar, value }),
  });
  add('Double', VALUE);
  for (let i = 0; i < 100; i++) add(`Double.${i}`, i + 0.5);
  await server.start();
  console.log(`READY opc.tcp://127.0.0.1:${port}`);
  const stop = async () => { await server.shutdown(0); process.exit(0); };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
} else if (mode === 'client') {
  const require = createRequire(path.join(integration, 'package.json'));
  const { OPCUAClient, AttributeIds, MessageSecurityMode, SecurityPolicy } = require('node-opcua-client');
  const client = OPCUAClient.create({
    endpointMustExist: false,
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    connectionStrategy: { maxRetry: 0 },
  });
  await client.connect(url);
  const session = await client.createSession();
  const item = { nodeId: NODE, attributeId: AttributeIds.Value };
  const once = async () => {
    const dv = await session.read(item);
    if (dv.statusCode.value !== 0 || dv.value.value !== VALUE) {
      console.error(`node-opcua client: unexpected read: ${dv.toString()}`);
      process.exit(1);
    }
  };
  for (let i = 0; i < 500; i++) await once(); // warm-up
  const seconds = Number(secsArg);
  const inflight = Number(inflightArg ?? 1);
  let n = 0;
  const t0 = process.hrtime.bigint();
  const end = t0 + BigInt(Math.round(seconds * 1e9));
  const loop = async () => {
    while (process.hrtime.bigint() < end) {
      await once();
      n++;
    }
  };
  await Promise.all(Array.from({ length: inflight }, loop));
  const now = process.hrtime.bigint();
  await session.close();
  await client.disconnect();
  console.log((n / (Number(now - t0) / 1e9)).toFixed(2));
  process.exit(0);
} else {
  console.error('usage: opcua.mjs server | batch-server | client URL SECONDS [IN_FLIGHT]');
  process.exit(2);
}
