// The Node Sparkplug codec sparkplug-payload on the reference payloads:
// decode plus JSON.stringify (64-bit fields as plain numbers), JSON.parse
// plus encode, and encode alone from the object a Node program would
// already hold. Prints microseconds per operation as JSON.
//   node node_bench.mjs FIXTURE_DIR
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../tests/integration/package.json'));
const peer = require('sparkplug-payload').get('spBv1.0');

const dir = process.argv[2];
const names = ['one_metric', 'hundred_metrics', 'dataset_10x100'];
const typeNames = { 3: 'Int32', 4: 'Int64', 10: 'Double', 11: 'Boolean', 12: 'String', 16: 'DataSet' };

// The same metrics in the peer's own form: type names, data sets as
// columns, types and rows.
function peerPayload(metrics) {
  return {
    timestamp: 1700000000000,
    seq: 42,
    metrics: metrics.map((m) => {
      let value = m.value;
      if (m.datatype === 16) {
        const columns = Object.keys(value[0]).sort();
        const kind = (v) => (typeof v === 'boolean' ? 'Boolean' : typeof v === 'string' ? 'String' : Number.isInteger(v) ? 'Int64' : 'Double');
        value = {
          numOfColumns: columns.length,
          columns,
          types: columns.map((c) => kind(value[0][c])),
          rows: value.map((row) => columns.map((c) => row[c])),
        };
      }
      return { name: m.name, alias: m.alias, timestamp: 1700000000000, type: typeNames[m.datatype], value };
    }),
  };
}

const toPlain = (key, v) => (v && typeof v === 'object' && typeof v.low === 'number' && typeof v.high === 'number' ? v.toNumber() : v);

// After a second of warm-up (the JIT settles), the median of seven rounds
// of about 0.2 s of CPU time each (the process's, its helper threads
// included; other load on the machine is not counted), in microseconds per
// call.
function cpuMicros() {
  const { user, system } = process.cpuUsage();
  return user + system;
}

function measure(fn) {
  const warmStart = process.hrtime.bigint();
  while (process.hrtime.bigint() - warmStart < 1_000_000_000n) {
    for (let i = 0; i < 20; i++) fn();
  }
  const rounds = [];
  for (let round = 0; round < 7; round++) {
    let iterations = 0;
    const start = cpuMicros();
    let elapsed = 0;
    while (elapsed < 200_000) {
      for (let i = 0; i < 20; i++) fn();
      iterations += 20;
      elapsed = cpuMicros() - start;
    }
    rounds.push(elapsed / iterations);
  }
  rounds.sort((a, b) => a - b);
  return rounds[3];
}

const results = {};
for (const name of names) {
  const bytes = readFileSync(path.join(dir, `${name}.bin`));
  const text = JSON.stringify(peerPayload(JSON.parse(readFileSync(path.join(dir, `${name}.json`), 'utf8'))));
  let sink = 0;
  const decode_us = measure(() => { sink += JSON.stringify(peer.decodePayload(bytes), toPlain).length; });
  const encode_us = measure(() => { sink += peer.encodePayload(JSON.parse(text)).length; });
  // The same object every time: encoding must leave it as it was.
  const held = JSON.parse(text);
  const once = Buffer.from(peer.encodePayload(held));
  const encode_object_us = measure(() => { sink += peer.encodePayload(held).length; });
  if (!once.equals(Buffer.from(peer.encodePayload(held)))) throw new Error(`${name}: encoding changed the object`);
  if (sink === 0) throw new Error('nothing measured');
  results[name] = { decode_us, encode_us, encode_object_us };
}
process.stdout.write(JSON.stringify(results) + '\n');
