// tarnel_edge when links break: the broker restarted on the same port, a
// device stopped and started again, values read during a broker outage
// forwarded afterwards, and a frozen node declared dead by the broker's
// keep-alive. The node reaches the broker through a relay the test holds
// closed until the host peer is back, so the host sees every new session
// from its NBIRTH on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startModbusDevice, modbusConnect, startEdgeWorld, edgeBinary, ofNode, waitForBirths } from './peers/edge_peers.mjs';
import { startRelay } from './lib/mosquitto.mjs';
import { startDaemon } from './lib/daemon.mjs';
import { is, num } from './lib/sparkplug_host.mjs';

let w;
let relay;

before(async () => {
  assert.ok(fs.existsSync(edgeBinary()), `${edgeBinary()} is not built`);
  w = await startEdgeWorld();
  relay = await startRelay(w.broker.port);
});
after(async () => {
  await w?.close();
  await relay?.close();
});

const device = (id, dev, metrics, extra = {}) => ({ id, interval: '100ms', connect: { ...modbusConnect(dev.port), ...extra }, metrics });

const births = (e, devices, from = 0) => waitForBirths(w.host, e, devices, from);

// Stops the broker, keeps the node away while it starts again on the same
// port and the host resubscribes, then lets the node in. `during` runs
// while the broker is down.
async function brokerOutage(during = async () => {}) {
  const subs = w.host.subscriptions;
  await w.broker.stop();
  await relay.close();
  await during();
  await w.broker.start();
  await w.host.ready({ after: subs });
  const mark = w.host.mark();
  await relay.open();
  return mark;
}

test('broker restart on the same port: a new session with a new bdSeq, NBIRTH and every DBIRTH', async () => {
  const dev = await startModbusDevice({ tick: 0 });
  try {
    const e = w.edge({
      mqttUrl: relay.url,
      devices: [device('A', dev, [{ name: 'Counter', address: 'hr:0' }]), device('B', dev, [{ name: 'Level', address: 'hr:1' }], { slave_id: 2 })],
    });
    const first = await births(e, ['A', 'B']);
    await w.host.waitFor((m) => is('DDATA', { device: 'A' })(m) && ofNode(e)(m), { from: first.nbirth.index, what: 'DDATA' });
    const oldBd = num(first.nbirth.metrics.bdSeq.value);

    const mark = await brokerOutage();
    const second = await births(e, ['A', 'B'], mark);
    assert.equal(second.nbirth.seq, 0);
    assert.notEqual(num(second.nbirth.metrics.bdSeq.value), oldBd, 'a new session has a new bdSeq');
    const afterBirth = w.host.since(second.nbirth.index, (m) => ofNode(e)(m));
    assert.deepEqual(afterBirth.slice(0, 3).map((m) => m.kind), ['NBIRTH', 'DBIRTH', 'DBIRTH']);
    await w.host.waitFor((m) => is('DDATA', { device: 'A' })(m) && ofNode(e)(m), { from: second.nbirth.index, what: 'DDATA in the new session' });
    assert.deepEqual(w.violationsOf(e.node), []);
    await e.stop();
  } finally {
    await dev.stop();
  }
});

test('no broker at start: the node keeps trying and is born once the broker answers', async () => {
  const dev = await startModbusDevice({ tick: 0 });
  const gate = await startRelay(w.broker.port);
  try {
    await gate.close();
    const e = w.edge({ mqttUrl: gate.url, devices: [device('A', dev, [{ name: 'Counter', address: 'hr:0' }])] });
    await dev.waitReads(10);   // running, and reading its device
    assert.equal(e.running, true, e.logs().join('\n'));
    const mark = w.host.mark();
    await gate.open();
    const { nbirth } = await births(e, ['A'], mark);
    await w.host.waitFor((m) => is('DDATA')(m) && ofNode(e)(m), { from: nbirth.index, what: 'DDATA' });
    assert.deepEqual(w.violationsOf(e.node), []);
    await e.stop();

    // SIGTERM with the broker out of reach still ends the program with 0.
    await gate.close();
    const lone = w.edge({ mqttUrl: gate.url, devices: [device('A', dev, [{ name: 'Counter', address: 'hr:0' }])] });
    await dev.waitReads(5);
    const r = await lone.stop('SIGTERM');
    assert.deepEqual([r.code, r.signal], [0, null], lone.logs().join('\n'));
  } finally {
    await gate.close();
    await dev.stop();
  }
});

test('reconnects come with growing pauses, and quickly again after a session was up', async () => {
  const dev = await startModbusDevice({ tick: 0 });
  const gate = await startRelay(w.broker.port);
  const waitAccepted = async (n, timeoutMs) => {
    const deadline = Date.now() + timeoutMs;
    while (gate.accepted < n) {
      if (Date.now() > deadline) return false;
      await new Promise((r) => setTimeout(r, 20));
    }
    return true;
  };
  try {
    gate.hangUp = true;
    const e = w.edge({ mqttUrl: gate.url, devices: [device('A', dev, [{ name: 'Counter', address: 'hr:0' }])] });
    assert.ok(await waitAccepted(1, 10000), 'a first attempt');
    const first = gate.accepted;
    await dev.waitReads(60, 30000);  // about 6 s of scans
    const attempts = gate.accepted - first;
    assert.ok(attempts >= 2, `${attempts} more attempts in 6 s: it keeps trying`);
    assert.ok(attempts <= 8, `${attempts} more attempts in 6 s: the pauses grow from 0.5 s`);

    let mark = w.host.mark();
    gate.hangUp = false;
    const up = await births(e, ['A'], mark);
    await w.host.waitFor((m) => is('DDATA')(m) && ofNode(e)(m), { from: up.nbirth.index, what: 'DDATA' });

    // The session was up: the next outage starts over from short pauses.
    gate.hangUp = true;
    const before = gate.accepted;
    await gate.close();
    await gate.open();
    assert.ok(await waitAccepted(before + 2, 5000), `two attempts within 5 s of losing the session (${gate.accepted - before})`);
    mark = w.host.mark();
    gate.hangUp = false;
    await births(e, ['A'], mark);
    assert.deepEqual(w.violationsOf(e.node), []);
    await e.stop();
  } finally {
    await gate.close();
    await dev.stop();
  }
});

test('a device stopped and started again: DDEATH once, then DBIRTH and data again', async () => {
  const steady = await startModbusDevice({ tick: 0 });
  const flaky = await startModbusDevice();
  try {
    flaky.setU16(0, 40);
    const e = w.edge({
      devices: [device('Steady', steady, [{ name: 'Counter', address: 'hr:0' }]), device('Flaky', flaky, [{ name: 'Value', address: 'hr:0' }])],
    });
    const { nbirth } = await births(e, ['Steady', 'Flaky']);

    let mark = w.host.mark();
    await flaky.stop();
    const death = await w.host.waitFor((m) => is('DDEATH', { device: 'Flaky' })(m) && ofNode(e)(m), { from: mark, what: 'DDEATH of Flaky' });
    assert.deepEqual(death.payload.metrics ?? [], []);
    assert.notEqual(death.seq, undefined);
    assert.ok(num(death.payload.timestamp) > 0);
    // The other device is read on; the dead one is not declared dead again.
    await steady.waitReads(20);
    assert.equal(w.host.since(mark, (m) => ofNode(e)(m) && m.device === 'Flaky').length, 1);
    assert.ok(w.host.since(death.index, (m) => ofNode(e)(m) && m.kind === 'DDATA' && m.device === 'Steady').length > 0);

    // A rebirth meanwhile gives the DBIRTH of the live device alone.
    mark = w.host.mark();
    await w.host.ncmd(e.group, e.node, [{ name: 'Node Control/Rebirth', type: 'Boolean', value: true }]);
    const rebirth = (await births(e, ['Steady'], mark)).nbirth;
    await w.host.waitForCount((m) => is('DDATA', { device: 'Steady' })(m) && ofNode(e)(m), 3, { from: rebirth.index, what: 'DDATA of Steady' });
    assert.deepEqual(w.host.since(mark, (m) => ofNode(e)(m) && m.device === 'Flaky').map((m) => m.kind), [], 'nothing of the dead device');

    mark = w.host.mark();
    flaky.setU16(0, 41);
    await flaky.start();
    const reborn = await w.host.waitFor((m) => is('DBIRTH', { device: 'Flaky' })(m) && ofNode(e)(m), { from: mark, timeoutMs: 30000, what: 'DBIRTH of Flaky' });
    assert.equal(num(reborn.metrics.Value.value), 41);
    assert.equal(reborn.metrics.Value.type, 'Int64');
    flaky.setU16(0, 42);
    const data = await w.host.waitFor((m) => is('DDATA', { device: 'Flaky' })(m) && ofNode(e)(m), { from: reborn.index, what: 'DDATA of Flaky' });
    assert.equal(num(data.metrics.Value.value), 42);
    assert.equal(w.host.since(nbirth.index, (m) => ofNode(e)(m) && m.kind === 'NBIRTH').length, 2, 'the first birth and the rebirth');
    assert.deepEqual(w.violationsOf(e.node), []);
    await e.stop();
  } finally {
    await steady.stop();
    await flaky.stop();
  }
});

test('the gateway restarted: the devices die with it and are born again when it answers', async () => {
  const dev = await startModbusDevice();
  try {
    dev.setU16(0, 1);
    const e = w.edge({
      devices: [device('A', dev, [{ name: 'V', address: 'hr:0' }]), device('B', dev, [{ name: 'W', address: 'hr:1' }], { slave_id: 2 })],
    });
    await births(e, ['A', 'B']);
    let mark = w.host.mark();
    await w.gateway.stop();
    for (const id of ['A', 'B']) {
      await w.host.waitFor((m) => is('DDEATH', { device: id })(m) && ofNode(e)(m), { from: mark, what: `DDEATH of ${id}` });
    }
    assert.equal(e.running, true);
    mark = w.host.mark();
    dev.setU16(0, 2);
    w.gateway = await startDaemon();  // it knows no connection of before
    for (const id of ['A', 'B']) {
      await w.host.waitFor((m) => is('DBIRTH', { device: id })(m) && ofNode(e)(m), { from: mark, timeoutMs: 30000, what: `DBIRTH of ${id}` });
    }
    const a = w.host.since(mark, (m) => is('DBIRTH', { device: 'A' })(m) && ofNode(e)(m))[0];
    assert.equal(num(a.metrics.V.value), 2);
    dev.setU16(0, 3);
    await w.host.waitFor((m) => is('DDATA', { device: 'A' })(m) && ofNode(e)(m) && num(m.metrics.V?.value) === 3, { from: a.index, what: 'DDATA V=3' });
    assert.deepEqual(w.violationsOf(e.node), []);
    await e.stop();
  } finally {
    await dev.stop();
  }
});

test('store and forward: values read during a broker outage follow the new births as historical DDATA, in order', async () => {
  const dev = await startModbusDevice();
  try {
    dev.setFloat(0, 1);
    dev.setU16(2, 7);
    const e = w.edge({
      mqttUrl: relay.url,
      devices: [device('Press1', dev, [{ name: 'T', address: 'hr-float:0', type: 'Float' }, { name: 'Still', address: 'hr:2' }])],
    });
    const first = await births(e, ['Press1']);
    dev.setFloat(0, 2);
    await w.host.waitFor((m) => is('DDATA')(m) && ofNode(e)(m) && m.metrics.T?.value === 2, { from: first.nbirth.index, what: 'DDATA T=2' });

    const values = [3, 4, 5, 6, 7, 8];
    let outageStart;
    let outageEnd;
    const mark = await brokerOutage(async () => {
      outageStart = Date.now();
      await dev.waitReads(3);  // the node is scanning with the broker gone
      for (const v of values) {
        dev.setFloat(0, v);
        await dev.waitReads(2); // read in this scan, and the scan is over
      }
      outageEnd = Date.now();
    });
    const second = await births(e, ['Press1'], mark);
    assert.notEqual(num(second.nbirth.metrics.bdSeq.value), num(first.nbirth.metrics.bdSeq.value));
    assert.equal(second.dbirths.Press1.metrics.T.value, 8);

    const historical = (m) => is('DDATA', { device: 'Press1' })(m) && ofNode(e)(m) && (m.payload.metrics ?? []).some((x) => x.isHistorical);
    const forwarded = [];
    let from = second.nbirth.index;
    while (forwarded.length < values.length) {
      const m = await w.host.waitFor(historical, { from, what: `historical DDATA (${forwarded.length} values so far)` });
      for (const x of m.payload.metrics) {
        assert.equal(x.isHistorical, true, `every metric of a forwarded DDATA is historical (${x.name})`);
        assert.notEqual(x.name, 'Still', 'only changed metrics are forwarded');
        forwarded.push({ value: x.value, ts: num(x.timestamp), index: m.index });
      }
      from = m.index + 1;
    }
    assert.deepEqual(forwarded.map((f) => f.value), values);
    for (const f of forwarded) {
      assert.ok(f.index > second.dbirths.Press1.index, 'forwarded after the births');
      assert.ok(f.ts >= outageStart - 50 && f.ts <= outageEnd + 50, `timestamp ${f.ts} within the outage ${outageStart}..${outageEnd}`);
    }
    for (let i = 1; i < forwarded.length; i++) assert.ok(forwarded[i].ts >= forwarded[i - 1].ts, 'timestamps in order');
    assert.deepEqual(w.host.since(0, (m) => ofNode(e)(m) && m.kind === 'DDATA' && m.index < second.nbirth.index &&
      (m.payload.metrics ?? []).some((x) => x.isHistorical)), [], 'nothing historical in the first session');
    assert.deepEqual(w.violationsOf(e.node), []);
    await e.stop();
  } finally {
    await dev.stop();
  }
});

test('store and forward over budget: the oldest are dropped with a log line, the newest forwarded in order', async () => {
  const dev = await startModbusDevice({ tick: 0 });
  try {
    const ids = ['C1', 'C2', 'C3', 'C4'];
    const e = w.edge({
      mqttUrl: relay.url, storeAndForward: '256B',
      devices: ids.map((id, i) => device(id, dev, [{ name: 'Counter', address: 'hr:0' }], { slave_id: i + 1 })),
    });
    const first = await births(e, ids);
    await w.host.waitForCount((m) => is('DDATA')(m) && ofNode(e)(m), 4, { from: first.nbirth.index, what: 'DDATA' });

    // Every read during the outage is a change worth forwarding.
    let readsFrom;
    const reads = 120;
    const mark = await brokerOutage(async () => {
      readsFrom = dev.stats.reads;
      await dev.waitReads(reads, 60000);
    });
    const second = await births(e, ids, mark);
    const historical = (m) => is('DDATA')(m) && ofNode(e)(m) && (m.payload.metrics ?? []).some((x) => x.isHistorical);
    await w.host.waitFor(historical, { from: second.nbirth.index, what: 'historical DDATA' });
    // Live data of every device after the births: the forwarding is over.
    for (const id of ids) {
      await w.host.waitForCount((m) => is('DDATA', { device: id })(m) && ofNode(e)(m) && !historical(m), 2,
        { from: second.nbirth.index, what: `live DDATA of ${id}` });
    }
    const forwarded = w.host.since(second.nbirth.index, historical);
    const entries = forwarded.flatMap((m) => m.payload.metrics.map((x) => ({ device: m.device, value: num(x.value), ts: num(x.timestamp), hist: x.isHistorical })));
    assert.ok(entries.every((x) => x.hist === true), 'every forwarded metric is historical');
    assert.ok(entries.length < reads, `${entries.length} forwarded of at least ${reads} changes: some were dropped`);
    const middle = dev.stats.readLog[readsFrom + reads / 2];
    const oldest = Math.min(...entries.map((x) => x.ts));
    assert.ok(oldest >= middle, `the oldest forwarded (${oldest}) is newer than the middle of the outage (${middle})`);
    for (let i = 1; i < entries.length; i++) assert.ok(entries[i].ts >= entries[i - 1].ts, 'forwarded in order');
    for (const id of ids) {
      const values = entries.filter((x) => x.device === id).map((x) => x.value);
      assert.deepEqual(values, [...values].sort((a, b) => a - b), `${id} values in order`);
    }
    assert.ok(e.logs().some((l) => /drop/i.test(l) && /\d/.test(l)), `a log line counts the dropped:\n${e.logs().join('\n')}`);
    assert.deepEqual(w.violationsOf(e.node), []);
    await e.stop();
  } finally {
    await dev.stop();
  }
});

test('store and forward turned off: nothing of the outage comes back, the births carry the current values', async () => {
  const dev = await startModbusDevice();
  try {
    dev.setU16(0, 1);
    const e = w.edge({ mqttUrl: relay.url, storeAndForward: '0', devices: [device('Press1', dev, [{ name: 'V', address: 'hr:0' }])] });
    const first = await births(e, ['Press1']);
    const mark = await brokerOutage(async () => {
      for (const v of [2, 3, 4]) {
        dev.setU16(0, v);
        await dev.waitReads(2);
      }
    });
    const second = await births(e, ['Press1'], mark);
    assert.equal(num(second.dbirths.Press1.metrics.V.value), 4);
    dev.setU16(0, 5);
    const live = await w.host.waitFor((m) => is('DDATA')(m) && ofNode(e)(m) && num(m.metrics.V?.value) === 5, { from: second.nbirth.index, what: 'DDATA V=5' });
    assert.deepEqual(w.host.since(first.nbirth.index, (m) => ofNode(e)(m) && m.kind === 'DDATA' && m.index < live.index)
      .map((m) => m.payload.metrics.map((x) => [num(x.value), x.isHistorical ?? false])), []);
    assert.deepEqual(w.violationsOf(e.node), []);
    await e.stop();
  } finally {
    await dev.stop();
  }
});

test('a frozen node is declared dead by the broker on its keep-alive of 5 s', async () => {
  const dev = await startModbusDevice({ tick: 0 });
  try {
    const logFrom = w.broker.logMark();
    const e = w.edge({ keepalive: '5s', devices: [device('A', dev, [{ name: 'Counter', address: 'hr:0' }])] });
    const { nbirth } = await births(e, ['A']);
    // The node asked for a clean session and a keep-alive of 5 s.
    await w.broker.waitForLog(new RegExp(`New client connected .* as ${e.group}-${e.node} \\(p\\d, c1, k5\\)`), { from: logFrom });
    await w.host.waitFor((m) => is('DDATA')(m) && ofNode(e)(m), { from: nbirth.index, what: 'DDATA' });
    const mark = w.host.mark();
    e.signal('SIGSTOP');
    const stoppedAt = Date.now();
    // 1.5 times 5 s, but the broker looks at keep-alives on a cadence of
    // its own (10.4 s seen under load): the bound tells 5 s from the 30 s
    // default or none at all.
    const death = await w.host.waitFor((m) => is('NDEATH')(m) && ofNode(e)(m), { from: mark, timeoutMs: 20000, what: 'the will NDEATH' });
    assert.ok(death.at - stoppedAt <= 15000, `NDEATH ${death.at - stoppedAt} ms after the node froze`);
    assert.equal(num(death.metrics.bdSeq.value), num(nbirth.metrics.bdSeq.value));
    await e.stop('SIGKILL');
    assert.deepEqual(w.violationsOf(e.node), []);
  } finally {
    await dev.stop();
  }
});
