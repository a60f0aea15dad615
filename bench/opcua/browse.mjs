// The OPC UA browse benchmark's driver, run by bench/opcua/browse:
//   node browse.mjs BUILD_DIR ROUNDS
// One node-opcua server (the integration tests' browse peer, in a process of
// its own) holding a tree of 10,000 variables at depth 3 under ns=1;s=Bench
// (10 folders of 10 objects of 100 variables), and one daemon connected to
// it. Each round walks the whole tree twice, in turn:
//   - the daemon: one POST /browse of ns=1;s=Bench with depth 3;
//   - node-opcua's own client on a session of its own: Browse of each
//     level's nodes, BrowseNext while continuation points come back, then
//     one Read of DataType and UserAccessLevel of every variable found;
// timing each walk and the server process's CPU time during it, after one
// unmeasured round. The figures are the medians over the rounds: the
// client's time over the daemon's (target at least 1.3) and the daemon's
// walk time over the server's CPU time during it (target at most 1.3).
// It prints what it measured; it checks nothing but that both walks find
// every node. It also tells the requests one walk of each sends (Browse,
// BrowseNext, Read, counted by the server) and the ceiling of the first
// ratio: the client's time over the server's CPU time during the daemon's
// walk, what the ratio would be were the daemon to add nothing to the
// server's own time.
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { post, median, startDaemon, cpuMs as cpu } from '../lib/gateway_http.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const integration = path.resolve(here, '../../tests/integration');
const { startOpcUaBrowsePeer } = await import(path.join(integration, 'peers/opcua_browse_peers.mjs'));
const require = createRequire(path.join(integration, 'package.json'));
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, BrowseDirection, AttributeIds } = require('node-opcua-client');

const [build, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg ?? 9);
const TREE = { areas: 10, units: 10, variables: 100 };
const NODES = TREE.areas * (1 + TREE.units * (1 + TREE.variables));
const VARIABLES = TREE.areas * TREE.units * TREE.variables;
const START = 'ns=1;s=Bench';

// The walk of node-opcua's client: level by level, every hierarchical
// forward reference, then one Read of the variables' two attributes.
async function clientWalk(session) {
  const seen = new Set([START]);
  const variables = [];
  let level = [START];
  let listed = 0;
  for (let depth = 1; depth <= 3 && level.length; depth++) {
    const next = [];
    const take = (result) => {
      if (!result.statusCode.isGood()) throw new Error(`browse: ${result.statusCode.toString()}`);
      for (const r of result.references ?? []) {
        const id = r.nodeId.toString();
        if (seen.has(id)) continue;
        seen.add(id);
        listed++;
        next.push(id);
        if (r.nodeClass === 2) variables.push(r.nodeId);
      }
      return result.continuationPoint;
    };
    let points = (await session.browse(level.map((nodeId) => ({
      nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: 'HierarchicalReferences',
      includeSubtypes: true, nodeClassMask: 0, resultMask: 0x3f,
    })))).map(take).filter((cp) => cp && cp.length);
    while (points.length) {
      points = (await session.browseNext(points, false)).map(take).filter((cp) => cp && cp.length);
    }
    level = next;
  }
  const values = await session.read(variables.flatMap((nodeId) => [
    { nodeId, attributeId: AttributeIds.DataType }, { nodeId, attributeId: AttributeIds.UserAccessLevel },
  ]));
  if (values.some((v) => !v.statusCode.isGood())) throw new Error('read of the attributes failed');
  return { listed, variables: variables.length };
}

async function daemonWalk(id) {
  const res = await post('/browse', { connection_id: id, node_id: START, depth: 3, max_references: 100000 });
  if (res.status !== 200) throw new Error(`/browse answered ${res.status}: ${res.text.slice(0, 500)}`);
  const { references, truncated } = JSON.parse(res.text);
  if (truncated) throw new Error('/browse truncated its answer');
  return { listed: references.length, variables: references.filter((r) => r.node_class === 'Variable').length };
}

const peer = await startOpcUaBrowsePeer({ bench: TREE });
let daemon;
let client;
try {
  daemon = await startDaemon(build);
  const res = await post('/connect', { protocol: 'opcua', url: peer.url });
  if (res.status !== 200) throw new Error(`connect failed: ${res.text}`);
  const id = JSON.parse(res.text).connection_id;

  client = OPCUAClient.create({
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0 },
  });
  await client.connect(peer.url);
  const session = await client.createSession();

  const measure = async (walk) => {
    const c0 = await peer.counts();
    const s0 = cpu(peer.pid);
    const t0 = process.hrtime.bigint();
    const found = await walk();
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    const server = cpu(peer.pid) - s0;
    const c1 = await peer.counts();
    const requests = `${c1.browse - c0.browse} Browse (${c1.browseNodes - c0.browseNodes} nodes), `
      + `${c1.browseNext - c0.browseNext} BrowseNext, ${c1.read - c0.read} Read (${c1.readNodes - c0.readNodes} attributes)`;
    if (found.listed !== NODES || found.variables !== VARIABLES) {
      throw new Error(`a walk found ${found.listed} nodes and ${found.variables} variables, not ${NODES} and ${VARIABLES}`);
    }
    return { ms, server, requests };
  };
  const walks = [['daemon', () => daemonWalk(id)], ['client', () => clientWalk(session)]];
  for (const [, walk] of walks) await measure(walk);
  const speedups = [];
  const serverShares = [];
  const ceilings = [];
  for (let r = 1; r <= rounds; r++) {
    const m = {};
    for (const [name, walk] of walks) m[name] = await measure(walk);
    speedups.push(m.client.ms / m.daemon.ms);
    serverShares.push(m.daemon.ms / m.daemon.server);
    ceilings.push(m.client.ms / m.daemon.server);
    console.log(`round ${r}: daemon /browse ${m.daemon.ms.toFixed(0)} ms (server CPU ${m.daemon.server.toFixed(0)} ms), `
      + `node-opcua client ${m.client.ms.toFixed(0)} ms (server CPU ${m.client.server.toFixed(0)} ms)`);
  }
  console.log(`tree: ${NODES} nodes, ${VARIABLES} variables at depth 3`);
  for (const [name, walk] of walks) console.log(`requests of one ${name} walk: ${(await measure(walk)).requests}`);
  console.log(`ratio node-opcua client walk / daemon walk (median of ${rounds} rounds): ${median(speedups).toFixed(2)} (target at least 1.30)`);
  console.log(`ceiling of the first ratio, were the daemon's walk as short as the server's CPU time in it: ${median(ceilings).toFixed(2)}`);
  console.log(`ratio daemon walk / server CPU during it (median of ${rounds} rounds): ${median(serverShares).toFixed(2)} (target at most 1.30)`);
  await session.close();
} finally {
  await client?.disconnect().catch(() => {});
  daemon?.kill('SIGTERM');
  await peer.close();
}
process.exit(0);
