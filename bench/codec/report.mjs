// Combines the Google Benchmark and Node results (medians of CPU time per
// call, so that other load on a shared machine is not counted) into tables
// with ratios.
//   node report.mjs CPP_JSON NODE_JSON
import { readFileSync } from 'node:fs';

const cpp = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const node = JSON.parse(readFileSync(process.argv[3], 'utf8'));
const us = {};
for (const b of cpp.benchmarks) {
  if (b.aggregate_name && b.aggregate_name !== 'median') continue;
  const factor = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 }[b.time_unit];
  us[b.run_name ?? b.name] = b.cpu_time * factor;
}
const f = (x) => (x >= 100 ? x.toFixed(0) : x >= 10 ? x.toFixed(1) : x.toFixed(2));
const decodeRows = [
  '| payload | brevmark decode µs | Node decode µs | Node/brevmark | protobuf parse µs | decode/parse |',
  '|---|---:|---:|---:|---:|---:|',
];
const encodeRows = [
  '| payload | brevmark encode µs | Node parse + encode µs | Node/brevmark | Node encode from object µs | Node/brevmark | protobuf serialize µs |',
  '|---|---:|---:|---:|---:|---:|---:|',
];
const goals = [];
for (const name of Object.keys(node)) {
  const dec = us[`brevmark_decode/${name}`];
  const enc = us[`brevmark_encode/${name}`];
  const parse = us[`protobuf_parse/${name}`];
  const ser = us[`protobuf_serialize/${name}`];
  const { decode_us: nd, encode_us: ne, encode_object_us: no } = node[name];
  decodeRows.push(`| ${name} | ${f(dec)} | ${f(nd)} | ${f(nd / dec)}× | ${f(parse)} | ${f(dec / parse)}× |`);
  encodeRows.push(`| ${name} | ${f(enc)} | ${f(ne)} | ${f(ne / enc)}× | ${f(no)} | ${f(no / enc)}× | ${f(ser)} |`);
  if (name === 'hundred_metrics') {
    goals.push(['decode ≥ 10× Node', nd / dec >= 10], ['decode ≤ 2× protobuf parse', dec / parse <= 2],
      ['encode ≥ 10× Node encode from an object', no / enc >= 10]);
  }
  if (name === 'dataset_10x100') goals.push(['data set encode ≥ 5× Node encode from an object', no / enc >= 5]);
}
console.log(decodeRows.join('\n'));
console.log();
console.log(encodeRows.join('\n'));
console.log();
for (const [what, met] of goals) console.log(`goal: ${what}: ${met ? 'met' : 'NOT met'}`);
