// The two node-opcua sides of the OPC UA benchmark, from the integration
// tests' installed packages:
//   node opcua.mjs server            runs the tests' OPC UA peer (a node-opcua
//                                    server on a free loopback port, security
//                                    None) and prints "READY <url>", until killed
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
  console.error('usage: opcua.mjs server | client URL SECONDS [IN_FLIGHT]');
  process.exit(2);
}
