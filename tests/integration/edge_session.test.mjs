// tarnel_edge against Mosquitto, the gateway daemon and Modbus devices,
// seen by an independent Sparkplug host: births and their metric sets,
// data and deadbands, seq over more than 256 messages, bdSeq across kills
// and restarts, rebirth on command, a failing metric, and settings errors.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startModbusDevice, modbusConnect, startEdgeWorld, startEdge, edgeConfigText, edgeBinary, ofNode, waitForBirths } from './peers/edge_peers.mjs';
import { is, num, rawNullFlags, rawMetricFields } from './lib/sparkplug_host.mjs';
import { startPymodbusTcp } from './peers/modbus_peers.mjs';
import { freePort } from './peers/ports.mjs';

let w;        // broker, host, gateway
let plc;      // the device of the births: known registers
let ticker;   // a device whose register 50 counts up at every read

before(async () => {
  assert.ok(fs.existsSync(edgeBinary()), `${edgeBinary()} is not built`);
  w = await startEdgeWorld();
  plc = await startModbusDevice({ size: 200 });
  plc.setFloat(0, 21.5);          // Temperature
  plc.setI16(2, -5);              // Count
  plc.setCoil(3, true);           // Running
  const dbl = Buffer.alloc(8); dbl.writeDoubleBE(1.25);
  for (let i = 0; i < 4; i++) plc.hr[4 + i] = dbl.readUInt16BE(2 * i);   // Pressure
  plc.hr[8] = 0x5458;             // Label "TX"
  plc.hr.set([12, 0, 7], 10);     // Block
  plc.setU16(13, 300);            // Speed
  plc.setFloat(16, 10);           // Slow, deadband 1
  plc.setFloat(20, 3.5);          // Level of the second device
  ticker = await startModbusDevice({ tick: 50 });
});
after(async () => {
  await w?.close();
  await plc?.stop();
  await ticker?.stop();
});

const PLC_METRICS = [
  { name: 'Temperature', address: 'hr-float:0', type: 'Float' },
  { name: 'Count', address: 'hr-int16:2' },
  { name: 'Running', address: 'coil:3' },
  { name: 'Pressure', address: 'hr-double:4' },
  { name: 'Label', address: 'hr-string:8:1' },
  { name: 'Block', address: 'hr:10:3' },
  { name: 'Speed', address: 'hr:13', type: 'Int32' },
  { name: 'Slow', address: 'hr-float:16', type: 'Float', deadband: 1.0 },
];

const tickDevices = (n, interval = '100ms') => Array.from({ length: n }, (_, i) => ({
  id: `Tick${i + 1}`, interval,
  connect: { ...modbusConnect(ticker.port), slave_id: i + 1 },
  metrics: [{ name: 'Counter', address: 'hr:50' }],
}));


const births = (e, devices, from = 0) => waitForBirths(w.host, e, devices, from);

test('NBIRTH and then a DBIRTH per device with every configured metric, its type and value', async () => {
  const e = w.edge({
    devices: [
      { id: 'Press1', interval: '100ms', connect: modbusConnect(plc.port), metrics: PLC_METRICS },
      { id: 'Tank1', interval: '100ms', connect: { ...modbusConnect(plc.port), slave_id: 2 }, metrics: [{ name: 'Level', address: 'hr-float:20', type: 'Float' }] },
    ],
  });
  const { nbirth, dbirths } = await births(e, ['Press1', 'Tank1']);
  assert.equal(nbirth.seq, 0);
  assert.equal(nbirth.retain, false);
  assert.equal(nbirth.qos, 0);
  assert.equal(dbirths.Press1.qos, 0);
  // Commands are subscribed with QoS 1 by the time of the births.
  const client = `${e.group}-${e.node}`;
  for (const topic of [`spBv1.0/${e.group}/NCMD/${e.node}`, `spBv1.0/${e.group}/DCMD/${e.node}/#`]) {
    assert.ok(w.broker.logs().some((l) => l.endsWith(`: ${client} 1 ${topic}`)), `${client} subscribed ${topic} with QoS 1`);
  }
  assert.equal(nbirth.metrics.bdSeq.type, 'Int64');
  assert.equal(nbirth.metrics['Node Control/Rebirth'].type, 'Boolean');
  assert.equal(nbirth.metrics['Node Control/Rebirth'].value, false);

  // Nothing of the node comes between its NBIRTH and its DBIRTHs, and
  // the DBIRTHs follow it with seq 1 and 2.
  const firsts = w.host.since(nbirth.index, ofNode(e)).slice(0, 3);
  assert.deepEqual(firsts.map((m) => m.kind), ['NBIRTH', 'DBIRTH', 'DBIRTH']);
  assert.deepEqual(firsts.map((m) => m.seq), [0, 1, 2]);
  assert.ok(!w.host.messages.slice(0, nbirth.index).some((m) => ofNode(e)(m) && m.kind !== 'NCMD'), 'nothing before NBIRTH');

  const press = dbirths.Press1;
  assert.deepEqual(Object.keys(press.metrics).sort(), PLC_METRICS.map((m) => m.name).sort());
  const expected = {
    Temperature: ['Float', 21.5], Count: ['Int64', -5], Running: ['Boolean', true], Pressure: ['Double', 1.25],
    Label: ['String', 'TX'], Speed: ['Int32', 300], Slow: ['Float', 10],
  };
  for (const [name, [type, value]] of Object.entries(expected)) {
    assert.equal(press.metrics[name].type, type, `${name} type`);
    assert.equal(num(press.metrics[name].value), value, `${name} value`);
  }
  const block = press.metrics.Block;
  assert.equal(block.type, 'DataSet');
  assert.equal(num(block.value.numOfColumns), 1);
  assert.equal(block.value.types.length, 1);
  assert.deepEqual(block.value.rows.map((r) => r.map(num)), [[12], [0], [7]]);
  for (const m of press.payload.metrics) assert.ok(num(m.timestamp) > 0, `${m.name} timestamp`);
  assert.equal(dbirths.Tank1.metrics.Level.type, 'Float');
  assert.equal(dbirths.Tank1.metrics.Level.value, 3.5);

  // A change gives a DDATA of that metric alone; a change within the
  // deadband gives none, one beyond it gives its DDATA.
  let mark = w.host.mark();
  plc.setFloat(16, 10.5);
  plc.setFloat(0, 22.5);
  const d1 = await w.host.waitFor((m) => is('DDATA', { device: 'Press1' })(m) && ofNode(e)(m), { from: mark, what: 'DDATA of Temperature' });
  assert.deepEqual(Object.keys(d1.metrics), ['Temperature']);
  assert.equal(d1.metrics.Temperature.value, 22.5);
  assert.equal(d1.retain, false);
  assert.equal(d1.qos, 0);
  assert.ok(num(d1.metrics.Temperature.timestamp) >= num(press.metrics.Temperature.timestamp));

  mark = w.host.mark();
  plc.setFloat(16, 11.5);
  const d2 = await w.host.waitFor((m) => is('DDATA', { device: 'Press1' })(m) && ofNode(e)(m), { from: mark, what: 'DDATA of Slow' });
  assert.deepEqual(Object.keys(d2.metrics), ['Slow']);
  assert.equal(d2.metrics.Slow.value, 11.5);

  // Nothing changes: no DDATA while the device is read again and again.
  mark = w.host.mark();
  await plc.waitReads(20);
  assert.deepEqual(w.host.since(mark, (m) => ofNode(e)(m) && m.kind === 'DDATA').map((m) => Object.keys(m.metrics)), []);
  assert.deepEqual(w.violationsOf(e.node), []);
  await e.stop();
});

test('a configured type sets the datatype and the value goes out in it', async () => {
  const dev = await startModbusDevice();
  try {
    const put = (at, bytes) => { for (let i = 0; i < bytes.length / 2; i++) dev.hr[at + i] = bytes.readUInt16BE(2 * i); };
    const b = (n, write, v) => { const x = Buffer.alloc(n); x[write](v); return x; };
    put(0, b(2, 'writeInt16BE', -5));
    put(1, b(2, 'writeInt16BE', -300));
    put(2, b(4, 'writeInt32BE', -70000));
    put(4, b(2, 'writeUInt16BE', 200));
    put(5, b(2, 'writeUInt16BE', 65000));
    put(6, b(4, 'writeUInt32BE', 4000000000));
    put(8, b(8, 'writeBigUInt64BE', 5n));
    put(12, b(4, 'writeFloatBE', 1.5));
    put(14, b(8, 'writeDoubleBE', 2.25));
    dev.setCoil(0, true); dev.setCoil(2, true);
    // [name, address, type, datatype the host sees, value]
    const table = [
      ['I8', 'hr-int16:0', 'Int8', 'Int8', -5],
      ['I16', 'hr-int16:1', 'Int16', 'Int16', -300],
      ['I32', 'hr-int32:2', 'Int32', 'Int32', -70000],
      ['U8', 'hr:4', 'UInt8', 'UInt8', 200],
      ['U16', 'hr:5', 'UInt16', 'UInt16', 65000],
      ['U32', 'hr-uint32:6', 'UInt32', 'UInt32', 4000000000],
      ['U64', 'hr-uint64:8', 'UInt64', 'UInt64', 5],
      ['I64', 'hr:5', 'Int64', 'Int64', 65000],
      ['D', 'hr-float:12', 'Double', 'Double', 1.5],
      ['F', 'hr-double:14', 'Float', 'Float', 2.25],
      ['Bits', 'coil:0:4', undefined, 'DataSet', [[true], [false], [true], [false]]],
    ];
    const e = w.edge({
      devices: [{ id: 'Typed', interval: '100ms', connect: modbusConnect(dev.port),
        metrics: table.map(([name, address, type]) => ({ name, address, type })) }],
    });
    const { dbirths } = await births(e, ['Typed']);
    const birth = dbirths.Typed;
    const raw = rawMetricFields(birth.raw);
    for (const [name, , , type, value] of table) {
      const m = birth.metrics[name];
      assert.equal(m?.type, type, `${name} datatype`);
      if (type === 'DataSet') {
        assert.equal(num(m.value.numOfColumns), 1);
        assert.deepEqual(m.value.types, ['Boolean']);
        assert.deepEqual(m.value.rows, value, name);
      } else if (type === 'UInt32') {
        // sparkplug-payload reads UInt32 from long_value (11) only; the
        // value may sit in int_value (10) as well: read the wire.
        const f = raw[birth.payload.metrics.indexOf(m)];
        const v = f.get(10) ?? f.get(11);
        assert.equal(v === undefined ? undefined : Number(BigInt.asUintN(32, v)), value, `${name} value on the wire`);
      } else {
        assert.equal(num(m.value), value, `${name} value`);
      }
    }
    assert.deepEqual(w.violationsOf(e.node), []);
    await e.stop();
  } finally {
    await dev.stop();
  }
});

test('seq counts one by one over NBIRTH, DBIRTH and DDATA past 255 and wraps to 0', async () => {
  const e = w.edge({ devices: tickDevices(4) });
  const { nbirth } = await births(e, ['Tick1', 'Tick2', 'Tick3', 'Tick4']);
  const ddata = await w.host.waitForCount((m) => is('DDATA')(m) && ofNode(e)(m), 300, { from: nbirth.index, timeoutMs: 60000, what: 'DDATA' });
  const seqs = w.host.since(nbirth.index, (m) => ofNode(e)(m) && m.kind !== 'NCMD' && m.index <= ddata.at(-1).index).map((m) => m.seq);
  assert.ok(seqs.length > 300);
  seqs.forEach((s, i) => assert.equal(s, i % 256, `message ${i} of the session`));
  // Each DDATA holds the new counter value of its device.
  for (const m of ddata.slice(0, 20)) assert.deepEqual(Object.keys(m.metrics), ['Counter']);
  assert.deepEqual(w.violationsOf(e.node), []);
  await e.stop();
});

test('bdSeq: the will carries the NBIRTH value, and restarts with a state file count on without repeating', async () => {
  const stateFile = path.join(w.dir, 'bdseq-state');
  const settings = { node: 'Keeper', stateFile, devices: tickDevices(1, '200ms') };
  const seen = [];
  // How each run ends: kill -9 leaves the NDEATH to the broker (the will);
  // SIGTERM and SIGINT make the node say it itself and exit 0.
  for (const ending of ['SIGKILL', 'SIGTERM', 'SIGINT', 'SIGKILL']) {
    const mark = w.host.mark();
    const e = w.edge(settings);
    const { nbirth } = await births(e, ['Tick1'], mark);
    const bd = num(nbirth.metrics.bdSeq.value);
    if (seen.length) assert.equal(bd, (seen.at(-1) + 1) % 256, `bdSeq after a restart, having had ${seen}`);
    seen.push(bd);
    await w.host.waitFor((m) => is('DDATA')(m) && ofNode(e)(m), { from: nbirth.index, what: 'DDATA' });

    const beforeDeath = w.host.mark();
    let death;
    if (ending !== 'SIGKILL') {
      const r = await e.stop(ending);
      assert.deepEqual([r.code, r.signal], [0, null], `${ending}: ${e.logs().join('\n')}`);
      death = await w.host.waitFor((m) => is('NDEATH')(m) && ofNode(e)(m), { from: beforeDeath, what: `NDEATH after ${ending}` });
    } else {
      // With keepalive 5s the will must come within 7.5 s.
      const killedAt = Date.now();
      await e.stop('SIGKILL');
      death = await w.host.waitFor((m) => is('NDEATH')(m) && ofNode(e)(m), { from: beforeDeath, timeoutMs: 7500, what: 'the will NDEATH' });
      assert.ok(death.at - killedAt <= 7500, `NDEATH ${death.at - killedAt} ms after kill -9`);
    }
    assert.equal(death.metrics.bdSeq.type, 'Int64');
    assert.equal(num(death.metrics.bdSeq.value), bd, `${ending}: NDEATH bdSeq equals the NBIRTH bdSeq`);
    assert.equal(death.seq, undefined, 'NDEATH has no seq');
    assert.equal(death.retain, false);
    assert.equal(death.qos, 1, 'NDEATH is QoS 1');
  }
  assert.deepEqual(w.violationsOf('Keeper'), []);
});

// The state file holds the last number used: the one left by a first run
// is changed to 254 and then 255.
test('bdSeq from the state file goes on to 255 and wraps to 0', async () => {
  const stateFile = path.join(w.dir, 'bdseq-wrap');
  const run = async (expected) => {
    const mark = w.host.mark();
    const e = w.edge({ stateFile, devices: tickDevices(1, '200ms') });
    const { nbirth } = await births(e, ['Tick1'], mark);
    const bd = num(nbirth.metrics.bdSeq.value);
    if (expected !== undefined) assert.equal(bd, expected);
    const beforeDeath = w.host.mark();
    await e.stop('SIGKILL');
    const death = await w.host.waitFor((m) => is('NDEATH')(m) && ofNode(e)(m), { from: beforeDeath, timeoutMs: 7500, what: 'the will NDEATH' });
    assert.equal(num(death.metrics.bdSeq.value), bd);
    assert.deepEqual(w.violationsOf(e.node), []);
    return bd;
  };
  const first = await run();
  const text = fs.readFileSync(stateFile, 'utf8');
  const holding = (n) => text.replace(new RegExp(`(?<![0-9])${first}(?![0-9])`), String(n));
  assert.notEqual(holding(254), text, `the state file names ${first}: ${JSON.stringify(text)}`);
  for (const [last, next] of [[254, 255], [255, 0]]) {
    fs.writeFileSync(stateFile, holding(last));
    assert.equal(await run(next), next, `after ${last}`);
  }
});

test('MQTT 5 and a client_id of its own: the same session, births, data and will', async () => {
  const logFrom = w.broker.logMark();
  const e = w.edge({ version: '5', clientId: 'edge-v5-client', devices: tickDevices(2) });
  const { nbirth } = await births(e, ['Tick1', 'Tick2']);
  await w.broker.waitForLog(/New client connected .* as edge-v5-client \(p5, c1, k5\)/, { from: logFrom });
  await w.host.waitForCount((m) => is('DDATA')(m) && ofNode(e)(m), 4, { from: nbirth.index, what: 'DDATA' });
  const beforeDeath = w.host.mark();
  await e.stop('SIGKILL');
  const death = await w.host.waitFor((m) => is('NDEATH')(m) && ofNode(e)(m), { from: beforeDeath, timeoutMs: 7500, what: 'the will NDEATH' });
  assert.equal(num(death.metrics.bdSeq.value), num(nbirth.metrics.bdSeq.value));
  assert.deepEqual(w.violationsOf(e.node), []);
});

test('a device unreachable at start has no DBIRTH until it answers; the others are born at once', async () => {
  const late = await startModbusDevice();
  try {
    late.setU16(0, 17);
    await late.stop();
    const e = w.edge({
      devices: [...tickDevices(1), { id: 'Late', interval: '100ms', connect: modbusConnect(late.port), metrics: [{ name: 'Value', address: 'hr:0' }] }],
    });
    const { nbirth } = await births(e, ['Tick1']);
    await w.host.waitForCount((m) => is('DDATA', { device: 'Tick1' })(m) && ofNode(e)(m), 5, { from: nbirth.index, what: 'DDATA of Tick1' });
    assert.deepEqual(w.host.since(0, (m) => ofNode(e)(m) && m.device === 'Late').map((m) => m.kind), [], 'nothing of Late yet');

    const mark = w.host.mark();
    await late.start();
    const birth = await w.host.waitFor((m) => is('DBIRTH', { device: 'Late' })(m) && ofNode(e)(m), { from: mark, timeoutMs: 30000, what: 'DBIRTH of Late' });
    assert.equal(num(birth.metrics.Value.value), 17);
    assert.equal(birth.metrics.Value.type, 'Int64');
    assert.deepEqual(w.violationsOf(e.node), []);
    await e.stop();
  } finally {
    await late.stop();
  }
});

test('NCMD Node Control/Rebirth true: NBIRTH with seq 0 and the same bdSeq, then every DBIRTH before more data', async () => {
  const e = w.edge({ devices: tickDevices(2) });
  const { nbirth } = await births(e, ['Tick1', 'Tick2']);
  await w.host.waitForCount((m) => is('DDATA')(m) && ofNode(e)(m), 4, { from: nbirth.index, what: 'DDATA' });

  // false asks for nothing.
  let mark = w.host.mark();
  await w.host.ncmd(e.group, e.node, [{ name: 'Node Control/Rebirth', type: 'Boolean', value: false }]);
  await w.host.waitForCount((m) => is('DDATA')(m) && ofNode(e)(m), 6, { from: mark, what: 'DDATA after Rebirth false' });
  assert.deepEqual(w.host.since(mark, (m) => ofNode(e)(m) && m.kind.endsWith('BIRTH')), []);

  mark = w.host.mark();
  await w.host.ncmd(e.group, e.node, [{ name: 'Node Control/Rebirth', type: 'Boolean', value: true }]);
  const again = await w.host.waitFor((m) => is('NBIRTH')(m) && ofNode(e)(m), { from: mark, what: 'NBIRTH after Rebirth' });
  assert.equal(again.seq, 0);
  assert.equal(num(again.metrics.bdSeq.value), num(nbirth.metrics.bdSeq.value));
  await w.host.waitForCount((m) => is('DDATA')(m) && ofNode(e)(m), 2, { from: again.index, what: 'DDATA after the rebirth' });
  const after = w.host.since(again.index + 1, (m) => ofNode(e)(m) && m.kind !== 'NCMD');
  assert.deepEqual(after.slice(0, 2).map((m) => [m.kind, m.device]).sort(), [['DBIRTH', 'Tick1'], ['DBIRTH', 'Tick2']]);
  for (const d of after.slice(0, 2)) assert.deepEqual(Object.keys(d.metrics), ['Counter']);
  assert.deepEqual(w.violationsOf(e.node), []);
  await e.stop();
});

test('a metric the device refuses is null with Quality 0 in a live device, and comes back with Quality 192', async () => {
  const dev = await startModbusDevice({ size: 200 });
  try {
    dev.limit = 100;
    dev.setU16(0, 5);
    dev.setFloat(150, 2.5);
    const e = w.edge({
      devices: [{
        id: 'Meter', interval: '100ms', connect: modbusConnect(dev.port),
        metrics: [{ name: 'Good', address: 'hr:0' }, { name: 'Bad', address: 'hr-float:150', type: 'Float' }],
      }],
    });
    const { dbirths } = await births(e, ['Meter']);
    const birth = dbirths.Meter;
    assert.equal(num(birth.metrics.Good.value), 5);
    assert.equal(birth.metrics.Bad.type, 'Float');
    assert.equal(birth.metrics.Bad.value, null);
    const flags = rawNullFlags(birth.raw);
    assert.equal(flags[birth.payload.metrics.findIndex((m) => m.name === 'Bad')], true, 'is_null set on Bad');
    assert.equal(birth.metrics.Bad.properties?.Quality?.type, 'Int32');
    assert.equal(birth.metrics.Bad.properties?.Quality?.value, 0);

    // The rest of the device keeps publishing.
    let mark = w.host.mark();
    dev.setU16(0, 6);
    const d = await w.host.waitFor((m) => is('DDATA', { device: 'Meter' })(m) && ofNode(e)(m) && 'Good' in m.metrics, { from: mark, what: 'DDATA of Good' });
    assert.equal(num(d.metrics.Good.value), 6);

    mark = w.host.mark();
    dev.limit = 200;
    const back = await w.host.waitFor((m) => is('DDATA', { device: 'Meter' })(m) && ofNode(e)(m) && 'Bad' in m.metrics, { from: mark, what: 'DDATA of Bad' });
    assert.equal(back.metrics.Bad.value, 2.5);
    assert.equal(back.metrics.Bad.properties?.Quality?.value, 192);
    assert.deepEqual(w.host.since(0, (m) => ofNode(e)(m) && m.kind === 'DDEATH'), []);
    assert.deepEqual(w.violationsOf(e.node), []);
    await e.stop();
  } finally {
    await dev.stop();
  }
});

// Settings errors: exit 2 and "PATH:LINE: reason" on stderr.
test('settings errors exit 2 and name the file and line', async () => {
  const base = edgeConfigText({
    mqttUrl: 'mqtt://127.0.0.1:1', keepalive: '5s',
    devices: [{ id: 'Press1', interval: '1s', connect: modbusConnect(1), metrics: [{ name: 'T', address: 'hr:0', type: 'Float' }] }],
  }).split('\n');
  const lineOf = (re) => base.findIndex((l) => re.test(l)) + 1;
  const replace = (re, by) => base.map((l) => (re.test(l) ? by : l));
  const insertAfter = (re, extra) => base.flatMap((l) => (re.test(l) ? [l, extra] : [l]));
  const cases = [
    // [what, lines, expected line (0: any), words the reason names]
    ['missing group_id', base.filter((l) => !/^group_id/.test(l)), 0, /group_id/],
    ['unknown key', insertAfter(/^\[mqtt\]/, 'colour = "red"'), lineOf(/^\[mqtt\]/) + 1, /colour/],
    ['bad duration', replace(/^interval/, 'interval = "soon"'), lineOf(/^interval/), /interval|duration/],
    ['keepalive below 5s', replace(/^keepalive/, 'keepalive = "2s"'), lineOf(/^keepalive/), /keepalive/],
    ['bad size', insertAfter(/^edge_node_id/, 'store_and_forward = "lots"'), lineOf(/^edge_node_id/) + 1, /store_and_forward|size/],
    ['unknown metric type', insertAfter(/^address/, 'type = "Quaternion"').filter((l) => l !== 'type = "Float"'), lineOf(/^address/) + 1, /type|Quaternion/],
    ['TOML syntax', insertAfter(/^\[gateway\]/, 'url = = 3'), lineOf(/^\[gateway\]/) + 1, /./],
  ];
  for (const [what, lines, line, words] of cases) {
    const file = path.join(w.dir, `bad-${what.replace(/\W+/g, '-')}.toml`);
    fs.writeFileSync(file, lines.join('\n'));
    const r = await startEdge({ args: ['--config', file] }).finished();
    assert.equal(r.code, 2, `${what}: exit status (stderr: ${r.stderr})`);
    const at = line ? `${file}:${line}:` : `${file}:`;
    const hit = r.stderr.split('\n').find((l) => l.includes(at));
    assert.ok(hit, `${what}: stderr names ${at}${line ? '' : 'LINE'}: ${r.stderr}`);
    if (!line) assert.match(hit, new RegExp(`${file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}:\\d+: `), what);
    assert.match(hit, words, what);
  }

  // The same through TARNEL_EDGE_CONFIG.
  const file = path.join(w.dir, 'bad-env.toml');
  fs.writeFileSync(file, replace(/^interval/, 'interval = "soon"').join('\n'));
  const r = await startEdge({ args: [], env: { TARNEL_EDGE_CONFIG: file } }).finished();
  assert.equal(r.code, 2, r.stderr);
  assert.ok(r.stderr.includes(`${file}:${lineOf(/^interval/)}:`), r.stderr);

  const v = await startEdge({ args: ['--version'] }).finished();
  assert.equal(v.code, 0, v.stderr);
  assert.match(v.stdout + v.stderr, /\d+\.\d+/);
});

test('against the pymodbus device peer: the DBIRTH carries its known registers with the types of the readings', async () => {
  const peer = await startPymodbusTcp(await freePort());
  try {
    const e = w.edge({
      devices: [{
        id: 'Pymodbus', interval: '200ms', connect: modbusConnect(peer.port),
        metrics: [
          { name: 'U16', address: 'hr:0' },
          { name: 'I32', address: 'hr-int32:2' },
          { name: 'U32', address: 'hr-uint32:6' },
          { name: 'F32', address: 'hr-float:12' },
          { name: 'F64', address: 'hr-double:20' },
          { name: 'Coil', address: 'coil:0' },
          { name: 'Block', address: 'hr:40:3' },
        ],
      }],
    });
    const { dbirths } = await births(e, ['Pymodbus']);
    const m = dbirths.Pymodbus.metrics;
    const want = {
      U16: ['Int64', 65535], I32: ['Int64', -2], U32: ['Int64', 4294967295], F64: ['Double', 1.5], Coil: ['Boolean', true],
    };
    for (const [name, [type, value]] of Object.entries(want)) {
      assert.equal(m[name].type, type, `${name} type`);
      assert.equal(num(m[name].value), value, `${name} value`);
    }
    assert.equal(m.F32.type, 'Double');
    assert.ok(Math.abs(num(m.F32.value) - 1.1) < 1e-6, `F32 ${m.F32.value}`);
    assert.equal(m.Block.type, 'DataSet');
    assert.deepEqual(m.Block.value.rows.map((r) => num(r[0])), [12, 0, 65535]);
    assert.deepEqual(w.violationsOf(e.node), []);
    await e.stop();
  } finally {
    await peer.stop();
  }
});
