// Combines the Google Benchmark and Node results (medians) into one table with ratios.
//   node report.mjs CPP_JSON NODE_JSON
import { readFileSync } from 'node:fs';

const cpp = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const node = JSON.parse(readFileSync(process.argv[3], 'utf8'));
const us = {};
for (const b of cpp.benchmarks) {
  if (b.aggregate_name && b.aggregate_name !== 'median') continue;
  const factor = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 }[b.time_unit];
  us[b.run_name ?? b.name] = b.real_time * factor;
}
const f = (x) => (x >= 100 ? x.toFixed(0) : x >= 10 ? x.toFixed(1) : x.toFixed(2));
const rows = [
  '| payload | brevmark decode µs | Node decode µs | Node/brevmark | protobuf parse µs | decode/parse | brevmark encode µs | Node encode µs | Node/brevmark | protobuf serialize µs |',
  '|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|',
];
let ok = true;
for (const name of Object.keys(node)) {
  const dec = us[`brevmark_decode/${name}`];
  const enc = us[`brevmark_encode/${name}`];
  const parse = us[`protobuf_parse/${name}`];
  const ser = us[`protobuf_serialize/${name}`];
  const nd = node[name].decode_us;
  const ne = node[name].encode_us;
  rows.push(`| ${name} | ${f(dec)} | ${f(nd)} | ${f(nd / dec)}× | ${f(parse)} | ${f(dec / parse)}× | ${f(enc)} | ${f(ne)} | ${f(ne / enc)}× | ${f(ser)} |`);
  if (name === 'hundred_metrics') ok = nd / dec >= 10 && ne / enc >= 10 && dec / parse <= 2;
}
console.log(rows.join('\n'));
console.log(`\ngoals on hundred_metrics (Node/brevmark >= 10 both ways, decode/parse <= 2): ${ok ? 'met' : 'NOT met'}`);
