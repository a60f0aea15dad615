// The hostile phase against a running daemon. In each of --rounds rounds
// the well-behaved client (probe.py, a process of its own) is measured on
// the quiet daemon, then again while this process holds
//  - --idle connections that never send a byte (those the daemon closes to
//    make room are opened again, at most --idle-reopen-rate a second),
//  - --slow clients that send a request header one byte a second,
//  - --oversized-rate requests a second with bodies past the 1 MiB limit
//    (declared by Content-Length, or sent chunked until the daemon answers),
//  - --deep-rate requests a second of JSON nested 100,000 levels and more,
//  - --malformed-rate requests a second of malformed JSON over 4 keep-alive
//    connections;
// the client is measured once the daemon has accepted the burst of idle
// connections (its accept queue empty) and while the rest goes on; then
// every hostile client leaves and the daemon must be back to its
// quiet threads and descriptors.
// Goals: the client's requests all succeed, on its keep-alive connection and
// on new ones, with each median latency at most twice the quiet one (median
// of the rounds); the daemon stays under 200 MB resident and is back to its
// quiet threads and descriptors after. The hostile clients' own answers are
// reported beside. Prints PASS/FAIL; exits 1 on a miss.
//
//   node hostile.mjs --pid=PID --id=CONNECTION_ID [--idle=10000] [--slow=500] ...
import fs from 'node:fs';
import net from 'node:net';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Connection, once, processFigures, formatFigures, sleep, options, median, HOST, PORT, A_ADDRESS, A_VALUE } from './http.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const o = options({
  pid: 0, id: '', idle: 10000, 'idle-reopen-rate': 100, slow: 500,
  'oversized-rate': 20, 'deep-rate': 20, 'malformed-rate': 2000, 'probe-seconds': 5, rounds: 5,
});
let failed = false;
const verdict = (ok, text) => {
  console.log(`${ok ? 'PASS' : 'FAIL'} ${text}`);
  if (!ok) failed = true;
};

function probe() {
  return new Promise((resolve, reject) => {
    execFile('/usr/bin/python3', [path.join(here, 'probe.py'), o.id, A_ADDRESS, A_VALUE, String(o['probe-seconds'])],
      (err, stdout) => (err ? reject(err) : resolve(JSON.parse(stdout))));
  });
}
const describe = (p) => `keep-alive median ${p.keepAlive.medianUs} µs (p99 ${p.keepAlive.p99Us}, ${p.keepAlive.n} reads, ` +
  `${p.keepAlive.failed} failed), new connections median ${p.fresh.medianUs} µs (p99 ${p.fresh.p99Us}, ${p.fresh.n} reads, ${p.fresh.failed} failed)`;

let running = false;
const sockets = new Set();
function rawSocket() {
  const s = net.connect(PORT, HOST);
  sockets.add(s);
  s.on('error', (e) => { s.errorCode = e.code; });
  s.on('close', () => sockets.delete(s));
  return s;
}

// The daemon's accept queue: connections the kernel completed that the
// daemon has not accepted yet (rx_queue of its listening socket).
function acceptQueue() {
  let queued = 0;
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of fs.readFileSync(file, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 4 && f[1].endsWith(`:${PORT.toString(16).toUpperCase()}`) && f[3] === '0A') {
        queued += parseInt(f[4].split(':')[1], 16);
      }
    }
  }
  return queued;
}

// Waits until the daemon has taken in the burst of new connections: its
// accept queue empty three times in a row. Returns the seconds it took.
async function drained() {
  const t0 = performance.now();
  for (let empty = 0; empty < 3 && performance.now() - t0 < 60000;) {
    empty = acceptQueue() === 0 ? empty + 1 : 0;
    await sleep(100);
  }
  return (performance.now() - t0) / 1000;
}

// Idle connections: opened 256 at a time while the daemon's accept queue
// holds fewer than 1024 (past its length of 4096 the kernel would drop
// handshakes, which is a test of the kernel), reopened at a bounded rate
// when the daemon closes them. Resolves once all are opened.
const idle = { opened: 0, closedByDaemon: 0, open: 0, held: [] };
function startIdle(stops) {
  let reopenBudget = 0;
  let waiting = 0;
  const openOne = () => new Promise((resolve) => {
    const s = rawSocket();
    s.once('connect', () => { idle.opened++; idle.open++; resolve(); });
    s.once('error', () => resolve());
    s.on('close', () => {
      if (s.connecting) return;
      idle.open--;
      if (!running) return;
      idle.closedByDaemon++;
      waiting++;
    });
  });
  const budget = setInterval(() => { reopenBudget = o['idle-reopen-rate'] / 10; }, 100);
  const reopen = setInterval(() => {
    while (running && waiting > 0 && reopenBudget >= 1) { waiting--; reopenBudget--; openOne(); }
  }, 10);
  stops.push(() => { clearInterval(budget); clearInterval(reopen); idle.held.push(idle.open); });
  return (async () => {
    for (let i = 0; i < o.idle; i += 256) {
      while (acceptQueue() > 1024) await sleep(20);
      await Promise.all(Array.from({ length: Math.min(256, o.idle - i) }, openOne));
    }
  })();
}

// Slow-header clients: a request line, then one header byte a second; one
// the daemon drops is replaced.
const slow = { started: 0, droppedByDaemon: 0 };
function startSlow(stops) {
  const timers = new Set();
  const one = () => {
    if (!running) return;
    const s = rawSocket();
    slow.started++;
    let t = null;
    s.once('connect', () => {
      s.write(`POST /read HTTP/1.1\r\nHost: ${HOST}\r\nX-Slow: `);
      t = setInterval(() => s.write('a'), 1000);
      timers.add(t);
    });
    s.on('close', () => { clearInterval(t); timers.delete(t); if (running) { slow.droppedByDaemon++; one(); } });
  };
  const starts = Array.from({ length: o.slow }, (_, i) => setTimeout(one, (i * 1000) / o.slow));
  stops.push(() => { starts.forEach(clearTimeout); timers.forEach(clearInterval); });
}

// Answers to raw requests: the status of the first answer, or 'closed'.
function rawAnswer(s) {
  return new Promise((resolve) => {
    let got = '';
    s.on('data', (c) => {
      got += c.toString('latin1');
      if (got.includes('\r\n')) resolve(got.slice(9, 12));
    });
    s.on('close', () => resolve(`closed${s.errorCode ? ` (${s.errorCode})` : ''}`));
  });
}

const tally = (t, key) => { t[key] = (t[key] ?? 0) + 1; };
const atRate = (rate, fn) => {
  if (rate <= 0) return () => {};
  let busy = 0;
  const timer = setInterval(() => {
    if (busy < 64) { busy++; fn().finally(() => busy--); }
  }, 1000 / rate);
  return () => clearInterval(timer);
};

// Oversized bodies, by Content-Length and chunked in turn.
const oversized = {};
let oversizedTurn = 0;
async function oversizedOne() {
  const chunked = oversizedTurn++ % 2 === 1;
  const s = rawSocket();
  await new Promise((r) => { s.once('connect', r); s.once('error', r); });
  const answer = rawAnswer(s);
  let answered = false;
  answer.then(() => { answered = true; });
  s.write(`POST /read HTTP/1.1\r\nHost: ${HOST}\r\nContent-Type: application/json\r\n` +
    (chunked ? 'Transfer-Encoding: chunked\r\n\r\n' : `Content-Length: ${2 << 20}\r\n\r\n`));
  const piece = Buffer.alloc(64 << 10, 0x20);
  for (let sent = 0; sent < (2 << 20) && !answered && !s.destroyed; sent += piece.length) {
    const ok = s.write(chunked ? Buffer.concat([Buffer.from(`${piece.length.toString(16)}\r\n`), piece, Buffer.from('\r\n')]) : piece);
    if (!ok) await new Promise((r) => { s.once('drain', r); s.once('close', r); });
  }
  tally(oversized, `${chunked ? 'chunked' : 'length'} ${await answer}`);
  s.destroy();
}

// Deep nesting: arrays, objects and a nested member value in turn, on one
// keep-alive connection, one request at a time.
const deepBodies = ['['.repeat(500000), '{"a":'.repeat(100000), `{"connection_id":${'['.repeat(200000)}`];
const deepPaths = ['/connect', '/read', '/write'];

// Malformed JSON on 4 keep-alive connections, paced to the rate together.
const badBodies = [
  '{', '{"connection_id":}', '[1,2', '{"connection_id":"x","address":', 'nul', '{"a":1,}', '"\\u12"',
  '{"connection_id":tru}', '\u0000\u0001\u0002', '{"connection_id":"x" "address":"y"}', '}{', '1e999999x',
];

// `connections` keep-alive connections sending bodies[i] to paths[i] in
// turn, `rate` requests a second together (as many as are answered when the
// daemon is slower). Returns the function that stops them and resolves with
// { sent, seconds, answers: { status or error: count } }.
function paced(rate, connections, paths, bodies) {
  const out = { sent: 0, seconds: 0, answers: {} };
  if (rate <= 0) return async () => out;
  const t0 = performance.now();
  const loops = Array.from({ length: connections }, async (_, j) => {
    let c = await new Connection().open();
    let next = performance.now();
    for (let i = j; running; i++) {
      try {
        const r = await c.request('POST', paths[i % paths.length], bodies[i % bodies.length]);
        tally(out.answers, r.status);
        if (r.close) { c.close(); c = await new Connection().open(); }
      } catch (e) {
        tally(out.answers, e.message);
        c.close();
        c = await new Connection().open();
      }
      out.sent++;
      next += (1000 * connections) / rate;
      const wait = next - performance.now();
      if (wait >= 1) await sleep(wait);
    }
    c.close();
  });
  return async () => { await Promise.all(loops); out.seconds = (performance.now() - t0) / 1000; return out; };
}

// Starts every kind of hostile client; resolves, once the idle connections
// are open, with the function that stops them all and closes their sockets.
async function startHostile() {
  running = true;
  const stops = [];
  startSlow(stops);
  await startIdle(stops);
  stops.push(atRate(o['oversized-rate'], oversizedOne));
  const stopDeep = paced(o['deep-rate'], 1, deepPaths, deepBodies);
  const stopMalformed = paced(o['malformed-rate'], 4, ['/read', '/connect', '/write', '/disconnect'], badBodies);
  return async () => {
    running = false;
    stops.forEach((stop) => stop());
    add(totals.deep, await stopDeep());
    add(totals.malformed, await stopMalformed());
    for (const sock of sockets) sock.destroy();
  };
}
const totals = { deep: { sent: 0, seconds: 0, answers: {} }, malformed: { sent: 0, seconds: 0, answers: {} } };
function add(total, part) {
  total.sent += part.sent;
  total.seconds += part.seconds;
  for (const [k, n] of Object.entries(part.answers)) total.answers[k] = (total.answers[k] ?? 0) + n;
}

// Waits until the daemon's threads and descriptors are back to `want`
// (a request on a new connection each time lets it join finished threads).
async function waitBack(want) {
  let now = processFigures(o.pid);
  for (let i = 0; i < 100 && (now.threads !== want.threads || now.fds !== want.fds); i++) {
    await sleep(200);
    await once('/read', { connection_id: o.id, address: A_ADDRESS }).catch(() => {});
    now = processFigures(o.pid);
  }
  return now;
}

const kinds = [['keepAlive', 'its keep-alive connection'], ['fresh', 'new connections']];

async function main() {
  const before = processFigures(o.pid);
  console.log(`quiet daemon: ${formatFigures(before)}`);
  let peak = before;
  const sampler = setInterval(() => {
    const f = processFigures(o.pid);
    if (f.rssKb > peak.rssKb) peak = f;
  }, 200);

  // The machine may be shared: quiet and hostile probes alternate in
  // rounds and the median of the rounds' ratios is the figure.
  const rounds = [];
  let after = before;
  for (let r = 1; r <= o.rounds; r++) {
    const quiet = await probe();
    const t0 = performance.now();
    const stop = await startHostile();
    const opened = (performance.now() - t0) / 1000;
    const absorbed = await drained();
    console.log(`round ${r}: ${o.idle} idle connections opened in ${opened.toFixed(1)} s; the daemon's accept queue emptied ${absorbed.toFixed(1)} s later`);
    await sleep(1000);
    const loaded = await probe();
    const during = processFigures(o.pid);
    await stop();
    after = await waitBack(before);
    rounds.push({ quiet, loaded });
    console.log(`round ${r}: quiet ${describe(quiet)}`);
    console.log(`round ${r}: hostile ${describe(loaded)}`);
    console.log(`round ${r}: daemon under the load ${formatFigures(during)}; after ${formatFigures(after)}`);
  }
  clearInterval(sampler);

  console.log(`idle: ${o.idle} connections opened each round, ${idle.opened} in all with reopens, ` +
    `${idle.closedByDaemon} closed by the daemon to make room, ${idle.held.join('/')} held open at the rounds' ends`);
  console.log(`slow-header: ${slow.started} started, ${slow.droppedByDaemon} dropped by the daemon`);
  console.log(`oversized bodies: ${JSON.stringify(oversized)}`);
  const rateText = (p) => `${p.sent} requests in ${p.seconds.toFixed(1)} s (${Math.round(p.sent / p.seconds)}/s), answers ${JSON.stringify(p.answers)}`;
  console.log(`deep nesting: ${rateText(totals.deep)}`);
  console.log(`malformed JSON: ${rateText(totals.malformed)}`);
  console.log(`peak: ${formatFigures(peak)}`);

  for (const [kind, name] of kinds) {
    const n = rounds.reduce((t, r) => t + r.loaded[kind].n, 0);
    const bad = rounds.reduce((t, r) => t + r.loaded[kind].failed, 0);
    const errors = rounds.flatMap((r) => r.loaded[kind].errors);
    verdict(bad === 0 && n > 0, `well-behaved client served on ${name} under hostile load: ${n - bad} of ${n}${errors.length ? ` (${errors.join('; ')})` : ''}`);
    const ratios = rounds.map((r) => r.loaded[kind].medianUs / r.quiet[kind].medianUs);
    const ratio = median(ratios);
    verdict(ratio <= 2, `median latency on ${name}, hostile/quiet ${ratio.toFixed(2)}x (rounds ${ratios.map((x) => x.toFixed(2)).join(' ')}; goal <= 2x)`);
  }
  verdict(peak.rssKb < 200 * 1024, `peak resident memory ${(peak.rssKb / 1024).toFixed(1)} MB (goal < 200 MB)`);
  // What the hostile clients get is reported, not a goal: a hostile
  // connection may be closed without answer.
  const note = (ok, text) => console.log(`${ok ? 'as documented' : 'NOTE'}: ${text}`);
  note(Object.keys(oversized).every((k) => k.endsWith(' 413')), 'oversized bodies answered 413');
  note(Object.keys(totals.deep.answers).every((k) => k === '400'), 'deep nesting answered 400');
  note(Object.keys(totals.malformed.answers).every((k) => k === '400'), 'malformed JSON answered 400');
  verdict(after.threads === before.threads && after.fds === before.fds,
    `threads and descriptors back to the quiet counts (${before.threads}/${before.fds} -> ${after.threads}/${after.fds})`);
  console.log(`resident memory: quiet ${before.rssKb} kB, after the hostile clients left ${after.rssKb} kB`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.log(`FAIL ${e.stack}`);
  process.exit(1);
});
