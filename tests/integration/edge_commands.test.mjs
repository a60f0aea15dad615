// tarnel_edge taking orders from the host: DCMD writes that reach the
// device and come back in DDATA, commands it must refuse whole, and the
// primary host's STATE gating births, ending the session and starting it
// again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startModbusDevice, modbusConnect, startEdgeWorld, edgeBinary, ofNode, waitForBirths } from './peers/edge_peers.mjs';
import { is, num } from './lib/sparkplug_host.mjs';

let w;

before(async () => {
  assert.ok(fs.existsSync(edgeBinary()), `${edgeBinary()} is not built`);
  w = await startEdgeWorld();
});
after(async () => {
  await w?.close();
});

const device = (id, dev, metrics) => ({ id, interval: '100ms', connect: modbusConnect(dev.port), metrics });

const births = (e, devices, from = 0) => waitForBirths(w.host, e, devices, from);

test('DCMD writes reach the device and come back in one DDATA; a command naming anything not writable changes nothing', async () => {
  const dev = await startModbusDevice();
  try {
    dev.setFloat(10, 20);
    dev.setU16(12, 1);
    dev.setU16(14, 99);
    const e = w.edge({
      devices: [device('Press1', dev, [
        { name: 'Setpoint', address: 'hr-float:10', type: 'Float', writable: true },
        { name: 'Mode', address: 'hr:12', writable: true },
        { name: 'Enable', address: 'coil:1', writable: true },
        { name: 'Fixed', address: 'hr:14' },
      ])],
    });
    const { dbirths } = await births(e, ['Press1']);
    assert.equal(dbirths.Press1.metrics.Setpoint.value, 20);

    // One command, three metrics: written, read back, one DDATA of them.
    let mark = w.host.mark();
    await w.host.dcmd(e.group, e.node, 'Press1', [
      { name: 'Setpoint', type: 'Float', value: 42.5 },
      { name: 'Mode', type: 'Int64', value: 3 },
      { name: 'Enable', type: 'Boolean', value: true },
    ]);
    const echo = await w.host.waitFor((m) => is('DDATA', { device: 'Press1' })(m) && ofNode(e)(m) && m.metrics.Setpoint?.value === 42.5,
      { from: mark, what: 'DDATA with Setpoint 42.5' });
    assert.equal(dev.getFloat(10), 42.5);
    assert.equal(dev.hr[12], 3);
    assert.equal(dev.coils[1], true);
    assert.deepEqual(Object.keys(echo.metrics).sort(), ['Enable', 'Mode', 'Setpoint']);
    assert.equal(num(echo.metrics.Mode.value), 3);
    assert.equal(echo.metrics.Enable.value, true);

    // Commands to refuse whole, each followed by nothing written.
    const refused = [
      ['a metric not writable', 'Press1', [{ name: 'Fixed', type: 'Int64', value: 5 }]],
      ['writable with not writable', 'Press1', [{ name: 'Setpoint', type: 'Float', value: 1 }, { name: 'Fixed', type: 'Int64', value: 5 }]],
      ['an unknown metric', 'Press1', [{ name: 'Nope', type: 'Int64', value: 5 }]],
      ['writable with unknown', 'Press1', [{ name: 'Mode', type: 'Int64', value: 9 }, { name: 'Nope', type: 'Int64', value: 5 }]],
      ['an unknown device', 'Ghost', [{ name: 'Setpoint', type: 'Float', value: 1 }]],
    ];
    const writesBefore = dev.stats.writes.length;
    for (const [, deviceId, metrics] of refused) await w.host.dcmd(e.group, e.node, deviceId, metrics);
    // Bytes that are no Sparkplug payload, as DCMD and NCMD.
    const garbage = Buffer.from([0x12, 0xff, 0xff, 0x01, 0x08]);
    await w.host.publishRaw(`spBv1.0/${e.group}/DCMD/${e.node}/Press1`, garbage);
    await w.host.publishRaw(`spBv1.0/${e.group}/NCMD/${e.node}`, garbage);
    // A good command after them: once it is through, the others were handled.
    mark = w.host.mark();
    await w.host.dcmd(e.group, e.node, 'Press1', [{ name: 'Mode', type: 'Int64', value: 4 }]);
    const last = await w.host.waitFor((m) => is('DDATA', { device: 'Press1' })(m) && ofNode(e)(m) && num(m.metrics.Mode?.value) === 4,
      { from: mark, what: 'DDATA with Mode 4' });
    assert.deepEqual(Object.keys(last.metrics), ['Mode']);
    assert.equal(dev.hr[14], 99, 'Fixed untouched');
    assert.equal(dev.getFloat(10), 42.5, 'Setpoint untouched');
    assert.deepEqual(dev.stats.writes.slice(writesBefore).map((x) => [x.addr, x.values]), [[12, [4]]], 'only the good command was written');
    // Nothing else came from the refused ones.
    assert.deepEqual(w.host.since(0, (m) => ofNode(e)(m) && m.device === 'Ghost' && m.kind !== 'DCMD'), []);
    assert.deepEqual(w.violationsOf(e.node), []);
    await e.stop();
  } finally {
    await dev.stop();
  }
});

test('primary host STATE: births wait for online, older STATE is ignored, offline ends the session and keeps the data until online again', async () => {
  const hostId = `SCADA${process.pid}`;
  const dev = await startModbusDevice({ tick: 0 });
  const stateOf = (online, ts) => (m) => m.kind === 'STATE' && m.hostId === hostId && m.state?.online === online && m.state?.timestamp === ts;
  const births$ = (e, from) => w.host.since(from, (m) => ofNode(e)(m) && (m.kind === 'NBIRTH' || m.kind === 'DBIRTH'));
  try {
    await w.host.clearState(hostId);
    dev.setU16(1, 10);
    const e = w.edge({ primaryHostId: hostId, devices: [device('A', dev, [{ name: 'Counter', address: 'hr:0' }, { name: 'Level', address: 'hr:1' }])] });
    const clientId = `${e.group}-${e.node}`;

    // Connected and subscribed to the STATE topic, and still no birth.
    let logFrom = 0;
    logFrom = await w.broker.waitForLog(new RegExp(`${clientId} \\d spBv1\\.0/STATE/${hostId}$`), { from: logFrom });
    await dev.waitReads(5, 3000).catch(() => {});
    assert.deepEqual(births$(e, 0), [], 'no birth before any STATE');

    const t0 = Date.now();
    await w.host.publishState(hostId, false, t0);
    await dev.waitReads(5, 3000).catch(() => {});
    assert.deepEqual(births$(e, 0), [], 'no birth while the host is offline');
    await w.host.publishState(hostId, true, t0 - 5000);
    await dev.waitReads(10, 3000).catch(() => {});
    assert.deepEqual(births$(e, 0), [], 'no birth on an online STATE older than the last one');

    const t1 = t0 + 1000;
    let mark = w.host.mark();
    await w.host.publishState(hostId, true, t1);
    const online = await w.host.waitFor(stateOf(true, t1), { from: mark, what: 'our STATE' });
    const first = await births(e, ['A'], mark);
    assert.ok(first.nbirth.index > online.index);
    await w.host.waitFor((m) => is('DDATA')(m) && ofNode(e)(m), { from: first.nbirth.index, what: 'DDATA' });

    // An older offline STATE is ignored, and so are STATE payloads that
    // are not such JSON: a rebirth asked after them comes in the same
    // session.
    mark = w.host.mark();
    await w.host.publishRaw(`spBv1.0/STATE/${hostId}`, 'not json', { qos: 1 });
    await w.host.publishRaw(`spBv1.0/STATE/${hostId}`, '{"online":false}', { qos: 1 });
    await w.host.publishState(hostId, false, t1 - 1);
    await w.host.ncmd(e.group, e.node, [{ name: 'Node Control/Rebirth', type: 'Boolean', value: true }]);
    const rebirth = (await births(e, ['A'], mark)).nbirth;
    assert.equal(num(rebirth.metrics.bdSeq.value), num(first.nbirth.metrics.bdSeq.value));
    assert.deepEqual(w.host.since(mark, (m) => ofNode(e)(m) && m.kind === 'NDEATH'), [], 'no NDEATH on an older or malformed offline STATE');

    // Offline: NDEATH with the session's bdSeq, a disconnect, a new
    // connection that waits.
    const t2 = t1 + 1000;
    mark = w.host.mark();
    const logMark = w.broker.logMark();
    await w.host.publishState(hostId, false, t2);
    const death = await w.host.waitFor((m) => is('NDEATH')(m) && ofNode(e)(m), { from: mark, what: 'NDEATH on offline' });
    assert.equal(num(death.metrics.bdSeq.value), num(first.nbirth.metrics.bdSeq.value));
    await w.broker.waitForLog(new RegExp(`Client ${clientId} (disconnected|closed its connection)`), { from: logMark });
    await w.broker.waitForLog(new RegExp(`${clientId} \\d spBv1\\.0/STATE/${hostId}$`), { from: logMark });
    // What changes while the host is offline is kept for it.
    for (const v of [50, 51, 52]) {
      dev.setU16(1, v);
      await dev.waitReads(2);
    }
    assert.deepEqual(births$(e, mark), [], `no birth while the host stays offline; seen:\n${
      w.host.since(mark).map((m) => `${m.at} ${m.topic} ${m.state ? JSON.stringify(m.state) : ''}`).join('\n')}\nnode log:\n${e.logs().join('\n')}`);

    const t3 = t2 + 1000;
    mark = w.host.mark();
    await w.host.publishState(hostId, true, t3);
    const second = await births(e, ['A'], mark);
    assert.notEqual(num(second.nbirth.metrics.bdSeq.value), num(first.nbirth.metrics.bdSeq.value), 'a new bdSeq');
    assert.equal(second.nbirth.seq, 0);
    assert.equal(num(second.dbirths.A.metrics.Level.value), 52);
    const levels = [];
    for (let from = second.nbirth.index; levels.length < 3;) {
      const m = await w.host.waitFor((x) => is('DDATA')(x) && ofNode(e)(x) && x.metrics.Level?.isHistorical, { from, what: `historical Level (${levels}) ` });
      levels.push(num(m.metrics.Level.value));
      assert.ok(m.payload.metrics.every((x) => x.isHistorical), 'every metric of a forwarded DDATA is historical');
      from = m.index + 1;
    }
    assert.deepEqual(levels, [50, 51, 52]);
    assert.deepEqual(w.violationsOf(e.node), []);
    await e.stop();
  } finally {
    await w.host.clearState(hostId);
    await dev.stop();
  }
});
