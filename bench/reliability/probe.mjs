// The well-behaved client of the hostile phase: one /read every
// --interval-ms on its keep-alive connection and, every --fresh-every-th
// time, one more on a new connection. Prints one JSON line with the count,
// failures and median and 99th percentile latencies in microseconds of each
// kind. Runs in a process of its own so that the hostile clients' work never
// delays its own clock.
//
//   node probe.mjs --id=CONNECTION_ID [--seconds=10] [--interval-ms=5] [--fresh-every=5]
import { Connection, once, median, options, sleep, A_ADDRESS, A_VALUE } from './http.mjs';

const o = options({ id: '', seconds: 10, 'interval-ms': 5, 'fresh-every': 5 });
const body = JSON.stringify({ connection_id: o.id, address: A_ADDRESS });
const kinds = { keepAlive: { us: [], failed: 0, errors: [] }, fresh: { us: [], failed: 0, errors: [] } };

async function timed(kind, ask) {
  const k = kinds[kind];
  const t0 = process.hrtime.bigint();
  try {
    const r = await ask();
    const us = Number(process.hrtime.bigint() - t0) / 1000;
    if (r.status === 200 && r.body.includes(A_VALUE)) k.us.push(us);
    else { k.failed++; if (k.errors.length < 3) k.errors.push(`${r.status} ${r.body.trim()}`); }
    return r;
  } catch (e) {
    k.failed++;
    if (k.errors.length < 3) k.errors.push(e.message);
    return null;
  }
}

let keep = await new Connection().open();
const end = Date.now() + o.seconds * 1000;
for (let i = 0; Date.now() < end; i++) {
  const r = await timed('keepAlive', () => keep.request('POST', '/read', body, 5000));
  if (!r || r.close) { keep.close(); keep = await new Connection().open(); }
  if (i % o['fresh-every'] === 0) await timed('fresh', () => once('/read', body, 5000));
  await sleep(o['interval-ms']);
}
keep.close();

const summary = {};
for (const [name, k] of Object.entries(kinds)) {
  const sorted = Float64Array.from(k.us).sort();
  summary[name] = {
    n: k.us.length + k.failed, failed: k.failed, errors: k.errors,
    medianUs: Math.round(median(k.us)), p99Us: Math.round(sorted[Math.floor(sorted.length * 0.99)] ?? NaN),
  };
}
console.log(JSON.stringify(summary));
