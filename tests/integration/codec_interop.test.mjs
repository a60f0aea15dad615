// Interoperability of brevmark (driven through brevmark-cli) with the
// independent Sparkplug B codec sparkplug-payload, both ways.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import sparkplugPayload from 'sparkplug-payload';

const build = process.env.TARNEL_BUILD ?? path.resolve('../../build');
const cli = path.join(build, 'brevmark-cli');
const peer = sparkplugPayload.get('spBv1.0');

function brevmarkEncode(timestamp, seq, metrics, command = 'encode') {
  const json = typeof metrics === 'string' ? metrics : JSON.stringify(metrics);
  return execFileSync(cli, [command, '--timestamp', String(timestamp), '--seq', String(seq)], { input: json, stdio: 'pipe' });
}

function brevmarkDecode(bytes) {
  return execFileSync(cli, ['decode'], { input: Buffer.from(bytes), stdio: 'pipe' }).toString('utf8').trimEnd();
}

// Plain values out of the peer's decoded form: 64-bit fields come as Long.
function plain(v) {
  if (v && typeof v === 'object' && typeof v.low === 'number' && typeof v.high === 'number') return v.toString();
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === 'object' && !Buffer.isBuffer(v) && !(v instanceof Uint8Array)) {
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  }
  return v;
}

// A minimal protobuf walk: the fields of a message as [number, wireType, value].
function fields(bytes) {
  const out = [];
  let i = 0;
  const varint = () => {
    let result = 0n;
    let shift = 0n;
    for (;;) {
      const b = bytes[i++];
      result |= BigInt(b & 0x7f) << shift;
      if (!(b & 0x80)) return result;
      shift += 7n;
    }
  };
  while (i < bytes.length) {
    const key = Number(varint());
    const number = key >> 3;
    const wire = key & 7;
    if (wire === 0) out.push([number, wire, varint()]);
    else if (wire === 1) { out.push([number, wire, bytes.subarray(i, i + 8)]); i += 8; }
    else if (wire === 5) { out.push([number, wire, bytes.subarray(i, i + 4)]); i += 4; }
    else if (wire === 2) { const n = Number(varint()); out.push([number, wire, bytes.subarray(i, i + n)]); i += n; }
    else throw new Error(`unexpected wire type ${wire}`);
  }
  return out;
}

function metricFieldsByName(bytes) {
  const byName = new Map();
  for (const [number, , body] of fields(bytes)) {
    if (number !== 2) continue;
    const metric = fields(body);
    const name = metric.find(([n]) => n === 1);
    byName.set(name ? Buffer.from(name[2]).toString('utf8') : null, metric);
  }
  return byName;
}

const valueMembers = (metric) => metric.filter(([n]) => n >= 10 && n <= 19).map(([n]) => n);

const peerTypeNames = {
  1: 'Int8', 2: 'Int16', 3: 'Int32', 4: 'Int64', 5: 'UInt8', 6: 'UInt16', 7: 'UInt32', 8: 'UInt64',
  9: 'Float', 10: 'Double', 11: 'Boolean', 12: 'String', 13: 'DateTime', 14: 'Text', 15: 'UUID', 16: 'DataSet',
};

test('brevmark payloads decode in sparkplug-payload with the same names, aliases, types and values', () => {
  const cases = [
    // [datatype, value given to brevmark, value the peer reads]
    [1, -1, -1], [1, 127, 127], [2, -300, -300], [3, -70000, -70000], [3, 2147483647, 2147483647],
    [4, -5, '-5'], [4, 9007199254740993, '9007199254740993'], [5, 200, 200], [6, 60000, 60000],
    [8, 12345678901, '12345678901'], [9, 0.1, 0.10000000149011612], [9, -2.5, -2.5],
    [10, 21.5, 21.5], [10, -1e-7, -1e-7], [11, true, true], [11, false, false],
    [12, 'line1/motor7', 'line1/motor7'], [12, 'caf\u00e9 \u{1F600}', 'caf\u00e9 \u{1F600}'],
    [13, 1700000000000, '1700000000000'], [14, 'text', 'text'], [15, '6f1c2b7e-uuid', '6f1c2b7e-uuid'],
  ];
  // 9007199254740993 is above 2^53: send it as written, not through a JS number.
  const json = '[' + cases.map(([datatype, value], i) => {
    const v = datatype === 4 && i === 6 ? '9007199254740993' : JSON.stringify(value);
    return `{"name":"m${i}","alias":${i},"datatype":${datatype},"value":${v}}`;
  }).join(',') + ']';
  const bytes = brevmarkEncode(1700000000123, 17, json);
  const decoded = plain(peer.decodePayload(bytes));
  assert.equal(decoded.timestamp, '1700000000123');
  assert.equal(decoded.seq, '17');
  assert.equal(decoded.metrics.length, cases.length);
  cases.forEach(([datatype, , expected], i) => {
    const m = decoded.metrics[i];
    assert.equal(m.name, `m${i}`);
    assert.equal(m.alias, String(i));
    assert.equal(m.type, peerTypeNames[datatype], m.name);
    assert.deepEqual(m.value, expected, `${m.name} (${peerTypeNames[datatype]})`);
    assert.equal(m.timestamp, '1700000000123');
  });
});

test('UInt32 goes in int_value here, where sparkplug-payload expects long_value', () => {
  const bytes = brevmarkEncode(1, 2, [{ name: 'u32', datatype: 7, value: 4000000000 }]);
  const metric = metricFieldsByName(bytes).get('u32');
  assert.deepEqual(valueMembers(metric), [10]);
  assert.equal(metric.find(([n]) => n === 10)[2], 4000000000n);
  const peerView = plain(peer.decodePayload(bytes)).metrics[0];
  assert.equal(peerView.type, 'UInt32');

  // The other way: the peer writes long_value, and brevmark reads either member.
  const fromPeer = Buffer.from(peer.encodePayload({ timestamp: 1, seq: 2, metrics: [{ name: 'u32', type: 'UInt32', value: 4000000000 }] }));
  assert.deepEqual(valueMembers(metricFieldsByName(fromPeer).get('u32')), [11]);
  assert.equal(brevmarkDecode(fromPeer),
    '{"timestamp":1,"seq":2,"metrics":[{"name":"u32","alias":null,"datatype":7,"value":4000000000}]}');
});

test('brevmark data sets decode in sparkplug-payload', () => {
  const bytes = brevmarkEncode(5, 6, [
    { name: 'rows', alias: 3, datatype: 16, value: [{ i: 1, d: 2.5, b: true, s: 'x' }, { i: -2, d: 1, b: false, s: 'y' }] },
    { name: 'series', datatype: 16, value: { x: [1, 2], y: [0.5, 1.5] } },
    // Full rows only: sparkplug-payload cannot read a cell without a value.
    { name: 'table', datatype: 16, value: { columns: ['name', 'on'], rows: [['a', true], ['b', false]] } },
  ]);
  const [rows, series, table] = plain(peer.decodePayload(bytes)).metrics;
  assert.equal(rows.type, 'DataSet');
  assert.equal(rows.alias, '3');
  assert.deepEqual(rows.value.columns, ['b', 'd', 'i', 's']);
  assert.deepEqual(rows.value.types, ['Boolean', 'Double', 'Int64', 'String']);
  assert.equal(rows.value.numOfColumns, '4');
  assert.deepEqual(rows.value.rows, [[true, 2.5, '1', 'x'], [false, 1, '18446744073709551614', 'y']]);
  assert.deepEqual(series.value.columns, ['x', 'y']);
  assert.deepEqual(series.value.types, ['Int64', 'Double']);
  assert.deepEqual(series.value.rows, [['1', 0.5], ['2', 1.5]]);
  assert.deepEqual(table.value.columns, ['name', 'on']);
  assert.deepEqual(table.value.types, ['String', 'Boolean']);
  assert.deepEqual(table.value.rows, [['a', true], ['b', false]]);
});

test('sparkplug-payload payloads decode in brevmark to the expected JSON', () => {
  const metrics = [
    ['Int8', -1, 4294967295], ['Int8', 100, 100], ['Int16', -300, 4294966996], ['Int32', -70000, 4294897296],
    ['Int64', -5, '18446744073709551611'], ['UInt8', 200, 200], ['UInt16', 60000, 60000],
    ['UInt32', 4000000000, 4000000000], ['UInt64', 12345678901, 12345678901], ['Float', 0.1, 0.10000000149011612],
    ['Double', 21.5, 21.5], ['Double', 3, '3.0'], ['Double', 1e16, '1e+16'], ['Boolean', true, true],
    ['String', 'a"b\n\u001f', 'a"b\n\u001f'], ['DateTime', 1700000000000, 1700000000000], ['Text', 't', 't'],
    ['UUID', 'u', 'u'], ['Bytes', Buffer.from([1, 255]), [1, 255]],
  ];
  const payload = {
    timestamp: 1000,
    seq: 5,
    metrics: metrics.map(([type, value], i) => ({ name: `m${type}${i}`, alias: i, type, value })),
  };
  const text = brevmarkDecode(peer.encodePayload(payload));
  const expectedMetrics = metrics.map(([type, , expected], i) => {
    const value = typeof expected === 'string' && /^[0-9][0-9e+.]*$/.test(expected) ? expected : JSON.stringify(expected);
    return `{"name":${JSON.stringify(`m${type}${i}`)},"alias":${i},"datatype":${Object.entries(peerTypeNames).find(([, n]) => n === type)?.[0] ?? 17},"value":${value}}`;
  });
  assert.equal(text, `{"timestamp":1000,"seq":5,"metrics":[${expectedMetrics.join(',')}]}`);
});

test('sparkplug-payload data sets decode in brevmark', () => {
  const payload = {
    timestamp: 1,
    seq: 0,
    metrics: [
      {
        name: 'table', type: 'DataSet', value: {
          numOfColumns: 5, columns: ['z', 'count', 'ratio', 'on', 'label'],
          types: ['Int32', 'Int64', 'Double', 'Boolean', 'String'],
          rows: [[-1, 7, 0.25, true, 'x'], [2, -8, 1, false, 'y']],
        },
      },
      { name: 'empty', type: 'DataSet', value: { numOfColumns: 1, columns: ['a'], types: ['Int64'], rows: [] } },
    ],
  };
  assert.equal(brevmarkDecode(peer.encodePayload(payload)),
    '{"timestamp":1,"seq":0,"metrics":[' +
    '{"name":"table","alias":null,"datatype":16,"value":[' +
    '{"count":7,"label":"x","on":true,"ratio":0.25,"z":4294967295},' +
    '{"count":18446744073709551608,"label":"y","on":false,"ratio":1.0,"z":2}]},' +
    '{"name":"empty","alias":null,"datatype":16,"value":[]}]}');
});

test('a payload from sparkplug-payload survives brevmark decode and encode back into sparkplug-payload', () => {
  const original = {
    timestamp: 1700000000000,
    seq: 3,
    metrics: [
      { name: 'line1/motor7/temperature', alias: 1, type: 'Double', value: 71.25 },
      { name: 'line1/motor7/rpm', alias: 2, type: 'Int32', value: -1200 },
      { name: 'line1/motor7/running', alias: 3, type: 'Boolean', value: true },
      { name: 'line1/motor7/label', alias: 4, type: 'String', value: 'M7' },
      { name: 'line1/motor7/count', alias: 5, type: 'Int64', value: 123456789012 },
      { name: 'line1/motor7/ratio', alias: 6, type: 'Float', value: 0.5 },
      { name: 'line1/motor7/table', alias: 7, type: 'DataSet', value: { numOfColumns: 2, columns: ['a', 'b'], types: ['Int64', 'String'], rows: [[1, 'x']] } },
    ],
  };
  const doc = brevmarkDecode(peer.encodePayload(original));
  const metricsText = doc.slice(doc.indexOf('"metrics":') + '"metrics":'.length, -1);
  const again = plain(peer.decodePayload(brevmarkEncode(1700000000000, 3, metricsText)));
  assert.equal(again.timestamp, '1700000000000');
  assert.equal(again.seq, '3');
  assert.deepEqual(again.metrics.map((m) => [m.name, m.alias, m.type]),
    original.metrics.map((m) => [m.name, String(m.alias), m.type]));
  assert.deepEqual(again.metrics.slice(0, 6).map((m) => m.value), [71.25, -1200, true, 'M7', '123456789012', 0.5]);
  assert.deepEqual(again.metrics[6].value.rows, [['1', 'x']]);
});

test('sparkplug-payload reads the per-metric timestamp, flags and properties of encode_payload_ext_c', () => {
  const metrics = [
    {
      name: 'temp', datatype: 10, value: 21.5, timestamp: 1699999999000, is_historical: true, is_transient: false,
      properties: {
        unit: { type: 12, value: 'degC' }, scale: { type: 3, value: -2 }, logged: { type: 11, value: true },
        gain: { type: 10, value: 0.5 }, since: { type: 13, value: 1600000000000 }, missing: { type: 4, value: null },
      },
    },
    // No own keys, and a timestamp that is not an unsigned integer: the payload's timestamp, no flags.
    { name: 'plain', datatype: 3, value: 7, timestamp: -5, is_transient: 'yes' },
    { name: 'moved', datatype: 11, value: false, timestamp: 0, is_transient: true },
  ];
  const decoded = plain(peer.decodePayload(brevmarkEncode(1700000000000, 3, metrics, 'encode-ext')));
  assert.equal(decoded.timestamp, '1700000000000');
  const [temp, plainMetric, moved] = decoded.metrics;
  assert.equal(temp.timestamp, '1699999999000');
  assert.equal(temp.isHistorical, true);
  assert.equal(temp.isTransient, false);
  assert.equal(temp.value, 21.5);
  // Keys in ascending order, each with the peer's type name and value.
  assert.deepEqual(Object.entries(temp.properties).map(([k, p]) => [k, p.type, p.value]), [
    ['gain', 'Double', 0.5], ['logged', 'Boolean', true], ['missing', 'Int64', null], ['scale', 'Int32', -2],
    ['since', 'DateTime', '1600000000000'], ['unit', 'String', 'degC'],
  ]);
  assert.equal(plainMetric.timestamp, '1700000000000');
  assert.equal(plainMetric.isTransient, undefined);
  assert.equal(plainMetric.properties, undefined);
  assert.equal(moved.timestamp, '0');
  assert.equal(moved.isTransient, true);

  // The same list through encode_payload_c: every metric at the payload's timestamp, nothing else.
  const old = plain(peer.decodePayload(brevmarkEncode(1700000000000, 3, metrics)));
  for (const m of old.metrics) {
    assert.equal(m.timestamp, '1700000000000');
    assert.equal(m.isHistorical, undefined);
    assert.equal(m.isTransient, undefined);
    assert.equal(m.properties, undefined);
  }
  assert.throws(() => brevmarkEncode(1, 2, [{ properties: 3 }], 'encode-ext'), { status: 1 });
});

test('brevmark-cli refuses what the library refuses', () => {
  assert.throws(() => brevmarkDecode(Buffer.from([0x12, 0x05])), { status: 1 });
  assert.throws(() => brevmarkEncode(1, 2, '{}'), { status: 1 });
  assert.equal(execFileSync(cli, ['infer'], { input: '{"x":[1],"y":[2]}' }).toString(), '16\n');
  assert.equal(execFileSync(cli, ['infer'], { input: 'not json' }).toString(), '12\n');
});
