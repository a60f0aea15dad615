// The hostile phase against a running daemon: the well-behaved client
// (probe.mjs, a process of its own) is measured on a quiet daemon, then
// again while this process holds
//  - --idle connections that never send a byte (those the daemon closes to
//    make room are opened again, at most --idle-reopen-rate a second),
//  - --slow clients that send a request header one byte a second,
//  - --oversized-rate requests a second with bodies past the 1 MiB limit
//    (declared by Content-Length, or sent chunked until the daemon answers),
//  - --deep-rate requests a second of JSON nested 100,000 levels and more,
//  - --malformed-rate requests a second of malformed JSON over 4 keep-alive
//    connections.
// Goals: the client's requests all succeed, on its keep-alive connection and
// on new ones, with each median latency at most twice the quiet one; the
// daemon stays under 200 MB resident. Prints PASS/FAIL; exits 1 on a miss.
//
//   node hostile.mjs --pid=PID --id=CONNECTION_ID [--idle=10000] [--slow=500] ...
import net from 'node:net';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Connection, once, processFigures, formatFigures, sleep, options, HOST, PORT, A_ADDRESS } from './http.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const o = options({
  pid: 0, id: '', idle: 10000, 'idle-reopen-rate': 100, slow: 500,
  'oversized-rate': 20, 'deep-rate': 20, 'malformed-rate': 2000, 'probe-seconds': 15,
});
let failed = false;
const verdict = (ok, text) => {
  console.log(`${ok ? 'PASS' : 'FAIL'} ${text}`);
  if (!ok) failed = true;
};

function probe() {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [path.join(here, 'probe.mjs'), `--id=${o.id}`, `--seconds=${o['probe-seconds']}`],
      (err, stdout) => (err ? reject(err) : resolve(JSON.parse(stdout))));
  });
}
const describe = (p) => `keep-alive median ${p.keepAlive.medianUs} µs (p99 ${p.keepAlive.p99Us}, ${p.keepAlive.n} reads, ` +
  `${p.keepAlive.failed} failed), new connections median ${p.fresh.medianUs} µs (p99 ${p.fresh.p99Us}, ${p.fresh.n} reads, ${p.fresh.failed} failed)`;

let running = true;
const sockets = new Set();
function rawSocket() {
  const s = net.connect(PORT, HOST);
  sockets.add(s);
  s.on('error', () => {});
  s.on('close', () => sockets.delete(s));
  return s;
}

// Idle connections: opened with at most 256 connects in flight, reopened at
// a bounded rate when the daemon closes them.
const idle = { opened: 0, closedByDaemon: 0, open: 0, ready: null };
function startIdle() {
  let reopenBudget = 0;
  const reopenTimer = setInterval(() => { reopenBudget = o['idle-reopen-rate'] / 10; }, 100);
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
  const reopen = setInterval(() => {
    while (running && waiting > 0 && reopenBudget >= 1) { waiting--; reopenBudget--; openOne(); }
  }, 10);
  idle.ready = (async () => {
    for (let i = 0; i < o.idle; i += 256) {
      await Promise.all(Array.from({ length: Math.min(256, o.idle - i) }, openOne));
    }
  })();
  return () => { clearInterval(reopenTimer); clearInterval(reopen); };
}

// Slow-header clients: a request line, then one header byte a second.
const slow = { started: 0, droppedByDaemon: 0 };
function startSlow() {
  const timers = [];
  const one = () => {
    const s = rawSocket();
    slow.started++;
    let t = null;
    s.once('connect', () => {
      s.write(`POST /read HTTP/1.1\r\nHost: ${HOST}\r\nX-Slow: `);
      t = setInterval(() => s.write('a'), 1000);
      timers.push(t);
    });
    s.on('close', () => { clearInterval(t); if (running) { slow.droppedByDaemon++; one(); } });
  };
  for (let i = 0; i < o.slow; i++) setTimeout(one, (i * 1000) / o.slow);
  return () => timers.forEach(clearInterval);
}

// Answers to raw requests: the status of the first answer, or 'closed'.
function rawAnswer(s) {
  return new Promise((resolve) => {
    let got = '';
    s.on('data', (c) => {
      got += c.toString('latin1');
      if (got.includes('\r\n')) resolve(got.slice(9, 12));
    });
    s.on('close', () => resolve('closed'));
  });
}

const tally = (t, key) => { t[key] = (t[key] ?? 0) + 1; };
const atRate = (rate, fn) => {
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

// Deep nesting, arrays and objects in turn, on one keep-alive connection.
const deep = {};
let deepConn = null;
let deepTurn = 0;
const deepBodies = ['['.repeat(500000), '{"a":'.repeat(100000), `{"connection_id":${'['.repeat(200000)}`];
async function deepOne() {
  try {
    if (!deepConn || deepConn.closed) deepConn = await new Connection().open();
    const r = await deepConn.request('POST', ['/connect', '/read', '/write'][deepTurn % 3], deepBodies[deepTurn++ % 3]);
    tally(deep, r.status);
  } catch (e) {
    tally(deep, e.message);
  }
}

// Malformed JSON on 4 keep-alive connections, paced to the rate together.
const malformed = { sent: 0, seconds: 0 };
const badBodies = [
  '{', '{"connection_id":}', '[1,2', '{"connection_id":"x","address":', 'nul', '{"a":1,}', '"\\u12"',
  '{"connection_id":tru}', '\u0000\u0001\u0002', '{"connection_id":"x" "address":"y"}', '}{', '1e999999x',
];
function startMalformed() {
  const perConn = o['malformed-rate'] / 4;
  const t0 = performance.now();
  const loops = Array.from({ length: 4 }, async (_, j) => {
    let c = await new Connection().open();
    let next = performance.now();
    for (let i = j; running; i++) {
      try {
        const r = await c.request('POST', '/read', badBodies[i % badBodies.length]);
        tally(malformed, r.status);
        if (r.close) { c.close(); c = await new Connection().open(); }
      } catch (e) {
        tally(malformed, e.message);
        c.close();
        c = await new Connection().open();
      }
      malformed.sent++;
      next += 1000 / perConn;
      const wait = next - performance.now();
      if (wait >= 1) await sleep(wait);
    }
    c.close();
  });
  return async () => { await Promise.all(loops); malformed.seconds = (performance.now() - t0) / 1000; };
}

async function main() {
  const before = processFigures(o.pid);
  console.log(`quiet daemon: ${formatFigures(before)}`);
  const quiet = await probe();
  console.log(`quiet: ${describe(quiet)}`);

  let peak = processFigures(o.pid);
  const sampler = setInterval(() => {
    const f = processFigures(o.pid);
    if (f.rssKb > peak.rssKb) peak = f;
  }, 200);
  const stops = [startIdle(), startSlow()];
  await idle.ready;
  console.log(`hostile: ${idle.opened} idle connections opened (${idle.open} still open, the daemon closed ${idle.closedByDaemon})`);
  stops.push(atRate(o['oversized-rate'], oversizedOne), atRate(o['deep-rate'], deepOne));
  const stopMalformed = startMalformed();
  await sleep(2000);
  const underLoad = await probe();
  const during = processFigures(o.pid);
  running = false;
  stops.forEach((s) => s());
  await stopMalformed();
  clearInterval(sampler);
  console.log(`under hostile load: ${describe(underLoad)}`);
  console.log(`daemon during the load: ${formatFigures(during)}; peak resident ${peak.rssKb} kB (${formatFigures(peak)})`);
  console.log(`idle: ${idle.opened} opened in all, ${idle.closedByDaemon} closed by the daemon to make room, ${idle.open} open at the end`);
  console.log(`slow-header: ${slow.started} started, ${slow.droppedByDaemon} dropped by the daemon`);
  console.log(`oversized bodies: ${JSON.stringify(oversized)}`);
  console.log(`deep nesting: ${JSON.stringify(deep)}`);
  const { sent, seconds, ...answers } = malformed;
  console.log(`malformed JSON: ${sent} requests in ${seconds.toFixed(1)} s (${Math.round(sent / seconds)}/s), answers ${JSON.stringify(answers)}`);

  for (const s of sockets) s.destroy();
  deepConn?.close();
  await sleep(2000);
  await once('/read', { connection_id: o.id, address: A_ADDRESS });
  await sleep(500);
  const after = processFigures(o.pid);
  console.log(`after the hostile clients left: ${formatFigures(after)}`);

  for (const kind of ['keepAlive', 'fresh']) {
    const q = quiet[kind];
    const l = underLoad[kind];
    const ratio = l.medianUs / q.medianUs;
    const name = kind === 'keepAlive' ? 'its keep-alive connection' : 'new connections';
    verdict(l.failed === 0 && l.n > 0, `well-behaved client served on ${name}: ${l.n - l.failed} of ${l.n}${l.errors.length ? ` (${l.errors.join('; ')})` : ''}`);
    verdict(ratio <= 2, `median latency on ${name} ${q.medianUs} -> ${l.medianUs} µs, ${ratio.toFixed(2)}x (goal <= 2x)`);
  }
  verdict(peak.rssKb < 200 * 1024, `peak resident memory ${(peak.rssKb / 1024).toFixed(1)} MB (goal < 200 MB)`);
  const only = (t, want) => Object.keys(t).every((k) => k === want || k === String(want));
  verdict(only(oversized, 'length 413') || Object.keys(oversized).every((k) => k.endsWith(' 413')), 'oversized bodies answered 413');
  verdict(only(deep, 400), 'deep nesting answered 400');
  verdict(only(answers, 400), 'malformed JSON answered 400');
  verdict(after.threads === before.threads && after.fds === before.fds,
    `threads and descriptors back to the quiet counts (${before.threads}/${before.fds} -> ${after.threads}/${after.fds})`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.log(`FAIL ${e.stack}`);
  process.exit(1);
});
