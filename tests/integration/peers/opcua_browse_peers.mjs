// The OPC UA server peer of the browse tests and benchmark.
//
// startOpcUaBrowsePeer() runs, in a child process of its own, one node-opcua
// server on a free loopback port (security mode None, anonymous users) whose
// address space is a tree made for walking, and answers control calls over
// the child's IPC channel.
//
// Options:
//   pageSize      at most this many references in one Browse or BrowseNext
//                 result, whatever the client asks for (0 or a larger
//                 requested count is lowered to it), so that any node with
//                 more children hands out continuation points; 0 leaves the
//                 client's count alone (node-opcua still caps it at 9876)
//   maxBrowseContinuationPoints  continuation points one session may hold
//                 at once (0: no limit); the server advertises it under
//                 Server.ServerCapabilities
//   bench         { areas, units, variables }: instead of the test tree,
//                 ns=1;s=Bench organizing `areas` folders, each organizing
//                 `units` objects, each with `variables` variables
//                 (Double, Int32, Boolean, String in turn); operation limits
//                 are raised so that one Read may ask for every attribute
//
// The test tree, all in namespace 1 (the server's own):
//   Objects
//     Plant                    Folder   ns=1;s=Plant
//       Line1                  Object   ns=1;s=Line1   (Organizes)
//         Temp                 Double   rw   ns=1;s=Line1.Temp  (HasComponent)
//           Unit               String   ro   ns=1;s=Line1.Temp.Unit (HasProperty)
//         Count                Int32    ro   ns=1;s=Line1.Count
//         Running              Boolean  rw   ns=1;s=Line1.Running
//         Name                 String   ro   ns=1;s=Line1.Name
//         Samples              Double[] rw   ns=1;s=Line1.Samples
//         Period               Duration rw   ns=1;s=Line1.Period (i=290, a Double)
//         Stamp                UtcTime  ro   ns=1;s=Line1.Stamp  (i=294, a DateTime)
//         Level                Percent  rw   ns=1;i=2001 (ns=1;i=3001, a Double)
//       Line2                  Object   ns=1;s=Line2
//         Temp                 Double   rw   ns=1;s=Line2.Temp
//         Setpoint             (Organizes, the same node as below)
//       Setpoint               Float    rw   ns=1;s=Setpoint
//     Many                     Folder   ns=1;s=Many
//       Item000 … Item299      Int32    rw   ns=1;s=Many.000 … ns=1;s=Many.299, value = its number
// Setpoint is reached by two paths: Plant/Setpoint and Plant/Line2/Setpoint.
//
// Control calls (each a method of the object startOpcUaBrowsePeer resolves to):
//   children(nodeId)  the server's own answer to a forward browse of the
//               node's hierarchical references (subtypes included), in its
//               order, as the first open session sees it (nodes its user may
//               not browse left out; every session here is anonymous):
//               [{ node_id, browse_name, display_name, node_class }] with
//               ids and names as node-opcua writes them
//   continuationPoints()  continuation points open now, over every session
//   counts()    { browse, browseNodes, browseNext, released, failed, read,
//               readNodes }: Browse requests seen and the nodes they asked
//               for, BrowseNext requests, those that released their points,
//               those answered with a fault, Read requests and their nodes
//   failNextBrowseNext(status)  the next BrowseNext that does not release
//               is answered with a service fault of that status (a name such
//               as 'BadInternalError'); its continuation points stay open
//   sessions()  sessions open now
//   pid         the server process's id, for CPU time
//   close()
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { freePort } from './ports.mjs';
import { forkPeer, answerCalls, serveWhenForked } from './forked_peer.mjs';

const self = fileURLToPath(import.meta.url);

// ---------------------------------------------------------------------------
// Test-process side

export async function startOpcUaBrowsePeer(options = {}) {
  const peer = await forkPeer(self, options, 'OPC UA browse peer');
  const { call } = peer;
  return {
    port: peer.info.port,
    pid: peer.pid,
    url: `opc.tcp://127.0.0.1:${peer.info.port}`,
    children: (nodeId) => call('children', nodeId),
    continuationPoints: () => call('continuationPoints'),
    counts: () => call('counts'),
    failNextBrowseNext: (status) => call('failNextBrowseNext', status),
    sessions: () => call('sessions'),
    output: peer.output,
    close: peer.close,
  };
}

// ---------------------------------------------------------------------------
// Child side: the server and the control channel

async function serve(options) {
  const require = createRequire(path.join(path.dirname(self), '..', 'package.json'));
  const { OPCUAServer } = require('node-opcua-server');
  const { Variant, DataType, VariantArrayType } = require('node-opcua-variant');
  const { StatusCodes } = require('node-opcua-status-code');
  const { MessageSecurityMode, SecurityPolicy } = require('node-opcua-secure-channel');
  const { BrowseDirection, NodeClass } = require('node-opcua-data-model');
  const { BrowseNextResponse } = require('node-opcua-service-browse');

  const pageSize = options.pageSize ?? 0;
  const port = await freePort();
  const limits = options.bench
    ? { maxNodesPerRead: 1000000, maxNodesPerBrowse: 1000000 }
    : undefined;
  const server = new OPCUAServer({
    port,
    host: '127.0.0.1',
    hostname: '127.0.0.1',
    securityModes: [MessageSecurityMode.None],
    securityPolicies: [SecurityPolicy.None],
    allowAnonymous: true,
    serverCapabilities: {
      maxBrowseContinuationPoints: options.maxBrowseContinuationPoints ?? 0,
      ...(limits ? { operationLimits: limits } : {}),
    },
  });
  await server.initialize();
  const as = server.engine.addressSpace;
  const ns = as.getOwnNamespace();
  const rw = 'CurrentRead | CurrentWrite';
  const ro = 'CurrentRead';
  const scalar = (dataType, value) => new Variant({ dataType, arrayType: VariantArrayType.Scalar, value });

  if (options.bench) {
    const { areas, units, variables } = options.bench;
    const types = [[DataType.Double, 1.5], [DataType.Int32, 7], [DataType.Boolean, true], [DataType.String, 'x']];
    const top = ns.addFolder(as.rootFolder.objects, { nodeId: 's=Bench', browseName: 'Bench' });
    for (let a = 0; a < areas; a++) {
      const area = ns.addFolder(top, { nodeId: `s=A${a}`, browseName: `Area${a}` });
      for (let u = 0; u < units; u++) {
        const unit = ns.addObject({ organizedBy: area, nodeId: `s=A${a}.U${u}`, browseName: `Unit${u}` });
        for (let v = 0; v < variables; v++) {
          const [dt, value] = types[v % types.length];
          const access = v % 2 ? ro : rw;
          ns.addVariable({
            componentOf: unit, nodeId: `s=A${a}.U${u}.V${v}`, browseName: `V${v}`, dataType: dt,
            accessLevel: access, userAccessLevel: access, value: scalar(dt, value),
          });
        }
      }
    }
  } else {
    const objects = as.rootFolder.objects;
    const plant = ns.addFolder(objects, { nodeId: 's=Plant', browseName: 'Plant' });
    const line1 = ns.addObject({ organizedBy: plant, nodeId: 's=Line1', browseName: 'Line1' });
    const line2 = ns.addObject({ organizedBy: plant, nodeId: 's=Line2', browseName: 'Line2' });
    const percent = ns.createDataType({ nodeId: 'i=3001', browseName: 'Percent', subtypeOf: 'Double', isAbstract: false });
    const variable = (parent, id, name, dataType, access, value, extra = {}) => ns.addVariable({
      componentOf: parent, nodeId: id, browseName: name, dataType, accessLevel: access, userAccessLevel: access,
      ...(value === undefined ? {} : { value }), ...extra,
    });
    const temp = variable(line1, 's=Line1.Temp', 'Temp', 'Double', rw, scalar(DataType.Double, 21.5));
    ns.addVariable({
      propertyOf: temp, nodeId: 's=Line1.Temp.Unit', browseName: 'Unit', dataType: 'String',
      accessLevel: ro, userAccessLevel: ro, value: scalar(DataType.String, '°C'),
    });
    variable(line1, 's=Line1.Count', 'Count', 'Int32', ro, scalar(DataType.Int32, 42));
    variable(line1, 's=Line1.Running', 'Running', 'Boolean', rw, scalar(DataType.Boolean, true));
    variable(line1, 's=Line1.Name', 'Name', 'String', ro, scalar(DataType.String, 'first line'));
    variable(line1, 's=Line1.Samples', 'Samples', 'Double', rw,
      new Variant({ dataType: DataType.Double, arrayType: VariantArrayType.Array, value: [1.5, 2.5] }),
      { valueRank: 1, arrayDimensions: [0] });
    variable(line1, 's=Line1.Period', 'Period', as.findDataType('Duration'), rw, scalar(DataType.Double, 250));
    variable(line1, 's=Line1.Stamp', 'Stamp', as.findDataType('UtcTime'), ro,
      scalar(DataType.DateTime, new Date('2024-05-06T07:08:09.123Z')));
    variable(line1, 'i=2001', 'Level', percent, rw, scalar(DataType.Double, 55.5));
    variable(line2, 's=Line2.Temp', 'Temp', 'Double', rw, scalar(DataType.Double, 19.25));
    const setpoint = ns.addVariable({
      organizedBy: plant, nodeId: 's=Setpoint', browseName: 'Setpoint', dataType: 'Float',
      accessLevel: rw, userAccessLevel: rw, value: scalar(DataType.Float, 20),
    });
    line2.addReference({ referenceType: 'Organizes', nodeId: setpoint.nodeId });
    const many = ns.addFolder(objects, { nodeId: 's=Many', browseName: 'Many' });
    for (let i = 0; i < 300; i++) {
      const n = String(i).padStart(3, '0');
      ns.addVariable({
        organizedBy: many, nodeId: `s=Many.${n}`, browseName: `Item${n}`, dataType: 'Int32',
        accessLevel: rw, userAccessLevel: rw, value: scalar(DataType.Int32, i),
      });
    }
  }

  // Small pages: the requested count per node lowered to pageSize.
  const counts = { browse: 0, browseNodes: 0, browseNext: 0, released: 0, failed: 0, read: 0, readNodes: 0 };
  let failNext = null;
  const onBrowse = server._on_BrowseRequest.bind(server);
  server._on_BrowseRequest = (message, channel) => {
    counts.browse++;
    const r = message.request;
    counts.browseNodes += r.nodesToBrowse?.length ?? 0;
    if (pageSize > 0 && (r.requestedMaxReferencesPerNode === 0 || r.requestedMaxReferencesPerNode > pageSize)) {
      r.requestedMaxReferencesPerNode = pageSize;
    }
    return onBrowse(message, channel);
  };
  const onBrowseNext = server._on_BrowseNextRequest.bind(server);
  server._on_BrowseNextRequest = (message, channel) => {
    counts.browseNext++;
    if (message.request.releaseContinuationPoints) counts.released++;
    else if (failNext) {
      const status = failNext;
      failNext = null;
      counts.failed++;
      return server._apply_on_SessionObject(BrowseNextResponse, message, channel,
        (_session, _sendResponse, sendError) => sendError(status));
    }
    return onBrowseNext(message, channel);
  };
  const onRead = server._on_ReadRequest.bind(server);
  server._on_ReadRequest = (message, channel) => {
    counts.read++;
    counts.readNodes += message.request.nodesToRead?.length ?? 0;
    return onRead(message, channel);
  };
  await server.start();

  const sessions = () => server.engine.getSessions();
  const ops = {
    children(id) {
      const node = as.findNode(id);
      if (!node) throw new Error(`no node ${id}`);
      // As a session sees it: nodes its user may not browse are left out.
      const session = sessions()[0];
      if (!session) throw new Error('no session to browse as');
      const result = as.browseSingleNode(node.nodeId, {
        browseDirection: BrowseDirection.Forward, referenceTypeId: 'HierarchicalReferences',
        includeSubtypes: true, nodeClassMask: 0, resultMask: 0x3f,
      }, session.sessionContext);
      return result.references.map((r) => ({
        node_id: r.nodeId.toString(),
        browse_name: r.browseName.toString(),
        display_name: r.displayName.text,
        node_class: NodeClass[r.nodeClass],
      }));
    },
    continuationPoints: () => sessions().reduce((n, s) => n + s.continuationPointManager._map.size, 0),
    counts: () => ({ ...counts }),
    failNextBrowseNext(status) {
      if (!StatusCodes[status]) throw new Error(`no status ${status}`);
      failNext = StatusCodes[status];
      return true;
    },
    sessions: () => sessions().length,
  };

  answerCalls(ops, async () => {
    try { await server.shutdown(0); } finally { process.exit(0); }
  });
  process.send({ ready: { port } });
}

serveWhenForked(self, serve);
