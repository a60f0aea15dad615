// The fault mix against a running daemon, once (faults) or minute by minute
// for a while (soak):
//  - 16 keep-alive clients read device A as fast as they are answered; every
//    answer must be 200 with A's value;
//  - device B (a process of its own, started here) is read, stopped, read
//    while down (each read must answer 500), restarted on the same port and
//    read again (the first read must succeed);
//  - a third identifier C is connected, read and disconnected over and over,
//    on new HTTP connections and on one keep-alive connection in turn.
// The daemon's resident memory, descriptors and threads come from /proc.
// Counts are compared in the same state: no client connection open, links to
// A and B open, C disconnected. Prints PASS/FAIL per goal; exits 1 on a miss.
//
//   node mix.mjs --pid=PID --device=bench_modbus_device --port-a=P --port-b=P --port-c=P
//                [--mode=faults|soak] [--minutes=10] [--clients=16] [--churn=500] [--b-cycles=5]
import { spawn } from 'node:child_process';
import net from 'node:net';
import { Connection, once, processFigures, formatFigures, sleep, options, HOST, A_ADDRESS, A_VALUE } from './http.mjs';

const o = options({
  pid: 0, device: '', 'port-a': 0, 'port-b': 0, 'port-c': 0,
  mode: 'faults', minutes: 10, clients: 16, churn: 500, 'b-cycles': 10,
});

let failed = false;
const verdict = (ok, text) => {
  console.log(`${ok ? 'PASS' : 'FAIL'} ${text}`);
  if (!ok) failed = true;
};

// Device B: its own process so that it can stop and come back on its port.
// The device prints READY before its listener is up, so B counts as back
// once a connection to its port is accepted.
let deviceB = null;
async function startB() {
  const child = spawn(o.device, [String(o['port-b'])], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (c) => { err += c; });
  deviceB = child;
  for (let i = 0; i < 500; i++) {
    if (child.exitCode !== null) break;
    const accepted = await new Promise((resolve) => {
      const s = net.connect(o['port-b'], HOST, () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (accepted) return;
    await sleep(10);
  }
  throw new Error(`device B did not start: ${err}`);
}
async function stopB() {
  const child = deviceB;
  deviceB = null;
  if (!child || child.exitCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGKILL');
  await exited;
}

const connectBody = (port) => ({ protocol: 'modbus', ip: '127.0.0.1', port, slave_id: 1 });
async function connectId(port) {
  const r = await once('/connect', connectBody(port));
  const id = r.status === 200 ? JSON.parse(r.body).connection_id : '';
  if (!id) throw new Error(`connect to ${port}: ${r.status} ${r.body}`);
  return id;
}
const readBody = (id) => JSON.stringify({ connection_id: id, address: A_ADDRESS });

const stats = {
  a: { ok: 0, failed: 0, firstFailures: [] },
  b: { cycles: 0, upOk: 0, upFailed: 0, downReads: 0, down500: 0, downOther: [], firstBackOk: 0, firstBackFailures: [], slowestDownMs: 0 },
  c: { ok: 0, failed: 0, firstFailures: [] },
};
const note = (s, text) => { s.failed++; if (s.firstFailures.length < 5) s.firstFailures.push(text); };

// The A clients run until stopA() is called.
let aRunning = false;
let aLoops = [];
function startA(idA) {
  aRunning = true;
  const body = readBody(idA);
  aLoops = Array.from({ length: o.clients }, async () => {
    let c = await new Connection().open();
    while (aRunning) {
      try {
        const r = await c.request('POST', '/read', body);
        if (r.status === 200 && r.body.includes(A_VALUE)) stats.a.ok++;
        else note(stats.a, `${r.status} ${r.body.trim()}`);
        if (r.close) { c.close(); c = await new Connection().open(); }
      } catch (e) {
        note(stats.a, e.message);
        c.close();
        c = await new Connection().open();
      }
    }
    c.close();
  });
}
async function stopA() {
  aRunning = false;
  await Promise.all(aLoops);
}

// One B cycle: up, stopped, read while down, restarted, read again.
async function bCycle(b, idB) {
  const body = readBody(idB);
  const r0 = await b.request('POST', '/read', body);
  if (r0.status === 200) stats.b.upOk++; else stats.b.upFailed++;
  await stopB();
  for (let i = 0; i < 5; i++) {
    const t0 = performance.now();
    const r = await b.request('POST', '/read', body);
    stats.b.slowestDownMs = Math.max(stats.b.slowestDownMs, performance.now() - t0);
    stats.b.downReads++;
    if (r.status === 500) stats.b.down500++;
    else if (stats.b.downOther.length < 5) stats.b.downOther.push(`${r.status} ${r.body.trim()}`);
    await sleep(50);
  }
  await startB();
  const r1 = await b.request('POST', '/read', body);
  if (r1.status === 200) stats.b.firstBackOk++;
  else if (stats.b.firstBackFailures.length < 3) stats.b.firstBackFailures.push(`${r1.status} ${r1.body.trim()}`);
  for (let i = 0; i < 3; i++) {
    const r = await b.request('POST', '/read', body);
    if (r.status === 200) stats.b.upOk++; else stats.b.upFailed++;
  }
  stats.b.cycles++;
}

// One C cycle: connect, read, disconnect, on `keep` or on new connections.
async function cCycle(keep) {
  const ask = keep ? (p, v) => keep.post(p, v) : once;
  try {
    const r = await ask('/connect', connectBody(o['port-c']));
    const id = r.status === 200 ? JSON.parse(r.body).connection_id : '';
    if (!id) return note(stats.c, `connect ${r.status} ${r.body.trim()}`);
    const rr = await ask('/read', readBody(id));
    const rd = await ask('/disconnect', { connection_id: id });
    if (rr.status !== 200 || rd.status !== 200) return note(stats.c, `read ${rr.status}, disconnect ${rd.status}`);
    stats.c.ok++;
  } catch (e) {
    note(stats.c, e.message);
  }
}

// B cycles and C cycles side by side (with the A clients running) until
// `cCount` C cycles and `bCount` B cycles are done, or until `deadline`.
async function runFaults({ idB, cCount = Infinity, bCount = Infinity, bGapMs = 0, deadline = Infinity }) {
  const keep = await new Connection().open();
  const b = await new Connection().open();
  const cLoop = (async () => {
    for (let i = 0; i < cCount && Date.now() < deadline; i++) await cCycle(i % 2 === 0 ? null : keep);
  })();
  const bLoop = (async () => {
    for (let i = 0; i < bCount && Date.now() + 2000 < deadline; i++) {
      await bCycle(b, idB);
      await sleep(Math.max(0, Math.min(bGapMs, deadline - Date.now())));
    }
  })();
  await Promise.all([cLoop, bLoop]);
  keep.close();
  b.close();
}

// The state counts are compared in: links to A and B used just now (one
// read each on a connection of its own, which also lets the daemon join the
// threads of connections closed before), nothing else open.
async function settle(idA, idB) {
  await sleep(200);
  for (const id of [idA, idB]) await once('/read', readBody(id));
  await sleep(300);
  return processFigures(o.pid);
}

function slope(points) { // least squares, units per x
  const n = points.length;
  const mx = points.reduce((s, p) => s + p[0], 0) / n;
  const my = points.reduce((s, p) => s + p[1], 0) / n;
  let num = 0, den = 0;
  for (const [x, y] of points) { num += (x - mx) * (y - my); den += (x - mx) ** 2; }
  return den === 0 ? 0 : num / den;
}

function report() {
  const { a, b, c } = stats;
  console.log(`A: ${a.ok} reads answered 200, ${a.failed} failed${a.firstFailures.length ? ` (${a.firstFailures.join('; ')})` : ''}`);
  console.log(`B: ${b.cycles} stop/restart cycles; while down ${b.down500} of ${b.downReads} reads answered 500 ` +
    `(slowest ${b.slowestDownMs.toFixed(1)} ms)${b.downOther.length ? ` others: ${b.downOther.join('; ')}` : ''}; ` +
    `first read after restart succeeded ${b.firstBackOk} of ${b.cycles}${b.firstBackFailures.length ? ` (${b.firstBackFailures.join('; ')})` : ''}; reads while up ${b.upOk} ok, ${b.upFailed} failed`);
  console.log(`C: ${c.ok} connect/read/disconnect cycles succeeded, ${c.failed} failed${c.firstFailures.length ? ` (${c.firstFailures.join('; ')})` : ''}`);
  verdict(a.failed === 0 && a.ok > 0, 'A sees no failed answer');
  verdict(b.cycles > 0 && b.down500 === b.downReads && b.firstBackOk === b.cycles && b.upFailed === 0,
    'B answers 500 while down and succeeds on the first call after it returns');
  verdict(c.failed === 0 && c.ok > 0, 'C connects, reads and disconnects every time');
}

async function main() {
  await startB();
  const idA = await connectId(o['port-a']);
  const idB = await connectId(o['port-b']);
  const cold = await settle(idA, idB);
  console.log(`cold daemon: ${formatFigures(cold)}`);

  // Warm-up: every kind of work once, so that the starting figures include
  // what the first use of each path allocates for good.
  startA(idA);
  await runFaults({ idB, cCount: 20, bCount: 1 });
  await sleep(1000);
  await stopA();
  Object.assign(stats, {
    a: { ok: 0, failed: 0, firstFailures: [] },
    b: { cycles: 0, upOk: 0, upFailed: 0, downReads: 0, down500: 0, downOther: [], firstBackOk: 0, firstBackFailures: [], slowestDownMs: 0 },
    c: { ok: 0, failed: 0, firstFailures: [] },
  });
  const start = await settle(idA, idB);
  console.log(`start (after warm-up): ${formatFigures(start)}`);

  if (o.mode === 'faults') {
    const t0 = performance.now();
    startA(idA);
    await runFaults({ idB, cCount: o.churn, bCount: o['b-cycles'], bGapMs: 1000 });
    await stopA();
    const secs = (performance.now() - t0) / 1000;
    const end = await settle(idA, idB);
    console.log(`end: ${formatFigures(end)}`);
    console.log(`run: ${secs.toFixed(1)} s, A ${Math.round(stats.a.ok / secs)} reads/s over ${o.clients} keep-alive connections`);
    report();
    verdict(end.fds === start.fds, `descriptors back to the starting count (${start.fds} -> ${end.fds})`);
    verdict(end.threads === start.threads, `threads back to the starting count (${start.threads} -> ${end.threads})`);
    const grew = end.rssKb - start.rssKb;
    verdict(grew < 1024, `resident memory grew ${grew} kB (goal < 1024 kB; ${cold.rssKb} kB cold, ${start.rssKb} kB after warm-up, ${end.rssKb} kB at the end)`);
  } else {
    // Samples with the A clients running: counts include their 16
    // connections, the same at every sample.
    startA(idA);
    await sleep(2000);
    const samples = [];
    let last = { at: performance.now(), reads: stats.a.ok };
    const sample = async (minute) => {
      const f = await settle(idA, idB);
      samples.push({ minute, ...f });
      const now = performance.now();
      const rate = Math.round(((stats.a.ok - last.reads) * 1000) / (now - last.at));
      last = { at: now, reads: stats.a.ok };
      console.log(`minute ${String(minute).padStart(3)}: ${formatFigures(f)}; A ${rate} reads/s, ${stats.a.ok} ok ${stats.a.failed} failed ` +
        `in all, B ${stats.b.cycles} cycles, C ${stats.c.ok} cycles`);
    };
    await sample(0);
    for (let m = 1; m <= o.minutes; m++) {
      await runFaults({ idB, bGapMs: 15000, deadline: Date.now() + 60000 - 800 });
      await sample(m);
    }
    await stopA();
    report();
    const rssSlope = slope(samples.filter((s) => s.minute >= 1).map((s) => [s.minute, s.rssKb]));
    const fdSlope = slope(samples.map((s) => [s.minute, s.fds]));
    const threadSlope = slope(samples.map((s) => [s.minute, s.threads]));
    const span = (k) => Math.max(...samples.map((s) => s[k])) - Math.min(...samples.map((s) => s[k]));
    console.log(`slopes: resident ${rssSlope.toFixed(1)} kB/min (minutes 1-${o.minutes}), descriptors ${fdSlope.toFixed(2)}/min, ` +
      `threads ${threadSlope.toFixed(2)}/min; resident ${samples[0].rssKb} -> ${samples.at(-1).rssKb} kB`);
    verdict(o.minutes < 2 || rssSlope < 100, `resident memory flat (slope ${rssSlope.toFixed(1)} kB/min, goal < 100)`);
    verdict(span('fds') === 0, `descriptors flat (${samples.map((s) => s.fds).join(' ')})`);
    verdict(span('threads') === 0, `threads flat (${samples.map((s) => s.threads).join(' ')})`);
  }
  await stopB();
  process.exit(failed ? 1 : 0);
}

main().catch(async (e) => {
  console.log(`FAIL ${e.stack}`);
  await stopB();
  process.exit(1);
});
