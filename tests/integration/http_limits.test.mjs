// The HTTP front end's bounds over real sockets: the body limit, request
// framing and header size, the time to receive one request, its head and the
// idle limit, the connection cap with eviction of the longest idle
// connection and 503 when all are busy, each client address's share of the
// cap, the open-files limit, and client text escaped in log lines. Each test starts the daemon
// with small bounds given as options.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { request, buildDir, PORT } from './lib/daemon.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts the daemon with `args` (through `sh -c` with `shellPrefix` when
// given) and waits until it answers.
async function startWith(args, { shellPrefix, runner = [], bin = path.join(buildDir, 'tarnel_gateway') } = {}) {
  const child = shellPrefix
    ? spawn('sh', ['-c', `${shellPrefix}; exec "$0" "$@"`, bin, ...args], { stdio: ['ignore', 'ignore', 'pipe'] })
    : runner.length > 0
      ? spawn(runner[0], [...runner.slice(1), bin, ...args], { stdio: ['ignore', 'ignore', 'pipe'] })
      : spawn(bin, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => { err += c; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const d = {
    child,
    lines: () => err.split('\n').filter((l) => l !== ''),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
  const deadline = Date.now() + 10000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`daemon exited early:\n${err}`);
    try {
      await request('GET', '/debug/vars');
      return d;
    } catch {
      if (Date.now() > deadline) { await d.stop(); throw new Error('daemon did not start listening'); }
      await sleep(25);
    }
  }
}

async function withDaemon(args, fn, options) {
  const d = await startWith(args, options);
  try {
    await fn(d);
  } finally {
    await d.stop();
  }
}

// A raw client connection that records what it receives and when it closes;
// `from` picks the loopback address it comes from.
function rawClient({ from } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ port: PORT, host: '127.0.0.1', ...(from ? { localAddress: from } : {}) });
    const c = { sock, data: '', closed: false };
    c.whenClosed = new Promise((r) => sock.on('close', () => { c.closed = true; r(); }));
    sock.setEncoding('latin1');
    sock.on('data', (chunk) => { c.data += chunk; });
    sock.on('error', () => {});
    sock.once('connect', () => resolve(c));
    sock.once('error', reject);
  });
}

// Sends a request without body on `c` and waits for a whole answer with
// Content-Length (the only kind the daemon sends).
async function ask(c, urlPath) {
  const from = c.data.length;
  c.sock.write(`GET ${urlPath} HTTP/1.1\r\nHost: x\r\n\r\n`);
  for (let i = 0; i < 500; i++) {
    const got = c.data.slice(from);
    const end = got.indexOf('\r\n\r\n');
    if (end >= 0) {
      const len = Number(/content-length: (\d+)/i.exec(got.slice(0, end))?.[1] ?? 0);
      if (got.length >= end + 4 + len) return { status: Number(got.slice(9, 12)), text: got.slice(end + 4, end + 4 + len) };
    }
    if (c.closed) break;
    await sleep(20);
  }
  throw new Error(`no whole answer on the connection; got ${JSON.stringify(c.data.slice(from))}`);
}

const within = (promise, ms, what) =>
  Promise.race([promise, sleep(ms).then(() => { throw new Error(`${what} did not happen within ${ms} ms`); })]);

test('a body of 1 MiB is read; one byte more answers 413 and closes the connection', async () => {
  await withDaemon([], async () => {
    const mib = 1 << 20;
    const make = (size) => {
      const head = '{"connection_id":"nobody","pad":"';
      return head + 'a'.repeat(size - head.length - 2) + '"}';
    };
    const ok = await request('POST', '/read', make(mib));
    assert.equal(ok.status, 404);
    assert.deepEqual(ok.json, { value: null, datatype: '', error: "connection 'nobody' not found or has been disconnected" });

    for (const size of [mib + 1, 4 * mib]) {
      const res = await request('POST', '/read', make(size));
      assert.equal(res.status, 413, `body of ${size} bytes`);
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
      assert.equal(res.text, 'Request body too large\n');
      assert.equal(res.headers.connection, 'close');
    }
  });
});

test('a request trickled slower than the bound is cut without answer; idle keep-alive connections stay', async () => {
  await withDaemon(['--request-timeout-ms=1000'], async () => {
    const idle = await rawClient();
    const slowHeader = await rawClient();
    const slowBody = await rawClient();
    // Each sends a byte every 100 ms and would take far longer than the bound.
    const trickle = (c, text) => {
      let i = 0;
      const t = setInterval(() => { if (!c.closed && i < text.length) c.sock.write(text[i++]); }, 100);
      return () => clearInterval(t);
    };
    const stops = [
      trickle(slowHeader, `POST /read HTTP/1.1\r\nHost: x\r\nX-Pad: ${'p'.repeat(400)}\r\n\r\n`),
      trickle(slowBody, `POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 400\r\n\r\n${'{'.repeat(400)}`),
    ];
    try {
      await within(Promise.all([slowHeader.whenClosed, slowBody.whenClosed]), 15000, 'closing the slow clients');
    } finally {
      for (const stop of stops) stop();
    }
    assert.equal(slowHeader.data, '');
    assert.equal(slowBody.data, '');
    // Well past the bound, the connection that sent nothing is still served.
    assert.equal(idle.closed, false);
    assert.equal((await ask(idle, '/nowhere')).status, 404);
    idle.sock.destroy();
  });
});

test('a client that sends requests and never reads the answers is dropped after the bound', async () => {
  await withDaemon(['--request-timeout-ms=1000'], async () => {
    const c = await rawClient();
    c.sock.pause();  // nothing more is taken from the socket: the answers pile up
    const n = 20000;
    c.sock.write('GET /debug/vars HTTP/1.1\r\nHost: x\r\n\r\n'.repeat(n));
    // Meanwhile others are served.
    const other = await rawClient();
    assert.equal((await ask(other, '/nowhere')).status, 404);
    await sleep(3000);
    c.sock.resume();
    await within(c.whenClosed, 10000, 'dropping the client that did not read');
    const answers = c.data.split('HTTP/1.1 200 OK').length - 1;
    assert.ok(answers > 0 && answers < n, `${answers} of ${n} answers before the drop`);
    other.sock.destroy();
  });
});

test('the idle limit, when set, closes keep-alive connections waiting for a request', async () => {
  await withDaemon(['--idle-timeout-ms=300'], async () => {
    const c = await rawClient();
    assert.equal((await ask(c, '/nowhere')).status, 404);
    await within(c.whenClosed, 10000, 'closing the idle connection');
  });
});

test('at the connection cap the longest idle connection makes room; when all are busy 503', async () => {
  // A Modbus server that takes connections and never answers: reads through
  // it stay under way until their time-out.
  const peerSockets = [];
  // Counted in bytes: a loaded machine may deliver one 12-byte request in
  // two pieces.
  let bytesSeen = 0;
  const framesSeen = () => Math.floor(bytesSeen / 12);
  const silent = net.createServer((s) => { peerSockets.push(s); s.on('data', (d) => { bytesSeen += d.length; }); s.on('error', () => {}); });
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  const port = silent.address().port;
  try {
    await withDaemon(['--max-connections=3', '--max-connections-per-address=3'], async () => {
      // Three idle keep-alive connections: a has waited longest since its
      // answer, b has just been used.
      const a = await rawClient();
      assert.equal((await ask(a, '/nowhere')).status, 404);
      await sleep(100);
      const b = await rawClient();
      await sleep(100);
      const c = await rawClient();
      await sleep(100);
      assert.equal((await ask(b, '/nowhere')).status, 404);

      // A fourth client is served; a, idle longest, makes room.
      const res = await request('GET', '/nowhere');
      assert.equal(res.status, 404);
      await within(a.whenClosed, 5000, 'closing the oldest idle connection');
      assert.equal(a.data.split('HTTP/1.1 ').length - 1, 1, 'a got no answer beyond its own');
      assert.equal((await ask(b, '/nowhere')).status, 404);
      assert.equal((await ask(c, '/nowhere')).status, 404);
      for (const x of [b, c]) x.sock.destroy();
      await sleep(200);

      // Three reads under way fill the cap.
      const ids = [];
      for (const slave_id of [1, 2, 3]) {
        const r = await request('POST', '/connect', { protocol: 'modbus', ip: '127.0.0.1', port, slave_id, timeout_ms: 4000 });
        assert.equal(r.status, 200);
        ids.push(r.json.connection_id);
      }
      const reads = ids.map((connection_id) =>
        request('POST', '/read', { connection_id, address: 'hr:0' }).catch((e) => e));
      for (let i = 0; i < 250 && framesSeen() < 3; i++) await sleep(20);
      assert.equal(framesSeen(), 3, 'all three reads reached the device');

      const refused = await request('POST', '/read', { connection_id: ids[0], address: 'hr:0' });
      assert.equal(refused.status, 503);
      assert.equal(refused.headers['content-type'], 'text/plain; charset=utf-8');
      assert.equal(refused.text, 'Too many connections\n');
      assert.equal(refused.headers.connection, 'close');
      void reads;
    });
  } finally {
    for (const s of peerSockets) s.destroy();
    await new Promise((r) => silent.close(r));
  }
});

test('a connection whose thread cannot start is answered 503 and logged; the daemon goes on', async (t) => {
  // Threads are counted per user, and root is exempt: the daemon runs as
  // nobody with room for its main thread, its stop-signal thread and two
  // connection threads.
  if (process.getuid() !== 0) return t.skip('needs root to run the daemon as another user');
  const runner = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', 'prlimit', '--nproc=4:4'];
  // The build folder may sit below a directory nobody cannot enter (a home
  // folder, a private temporary one): run a copy from a folder open to all.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-nobody-'));
  fs.chmodSync(dir, 0o755);
  const bin = path.join(dir, 'tarnel_gateway');
  fs.copyFileSync(path.join(buildDir, 'tarnel_gateway'), bin);
  fs.chmodSync(bin, 0o755);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  await withDaemon([], async (d) => {
    // The start-up probe's connection thread ends first (setpriv and
    // prlimit replace themselves with the daemon, so the pid is the same).
    const threads = () => fs.readdirSync(`/proc/${d.child.pid}/task`).length;
    for (let i = 0; i < 100 && threads() > 2; i++) await sleep(50);
    assert.equal(threads(), 2);
    const a = await rawClient();
    const b = await rawClient();
    assert.equal((await ask(a, '/nowhere')).status, 404);
    assert.equal((await ask(b, '/nowhere')).status, 404);
    const c = await rawClient();
    const refused = await ask(c, '/nowhere');
    assert.equal(refused.status, 503);
    assert.equal(refused.text, 'Too many connections\n');
    await within(c.whenClosed, 5000, 'closing the refused connection');
    assert.ok(d.lines().some((l) => /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} HTTP connection refused: no thread: \S/.test(l)),
      d.lines().join('\n'));
    // Once a connection has ended, its thread's room serves the next one.
    a.sock.destroy();
    let res;
    for (let i = 0; i < 50; i++) {
      res = await request('GET', '/nowhere');
      if (res.status === 404) break;
      await sleep(100);
    }
    assert.equal(res.status, 404);
    assert.equal((await ask(b, '/nowhere')).status, 404);
    b.sock.destroy();
  }, { runner, bin });
});

test('the open-files soft limit is raised to the hard limit, silently', async () => {
  const hard = fs.readFileSync('/proc/self/limits', 'utf8').match(/^Max open files\s+\d+\s+(\d+|unlimited)/m)[1];
  assert.notEqual(hard, '256', 'the test needs a hard limit above 256');
  await withDaemon([], async (d) => {
    const limits = fs.readFileSync(`/proc/${d.child.pid}/limits`, 'utf8');
    const [, soft, hardOfDaemon] = limits.match(/^Max open files\s+(\d+|unlimited)\s+(\d+|unlimited)/m);
    assert.equal(hardOfDaemon, hard);
    assert.equal(soft, hard);
    assert.equal(d.lines().length, 1, d.lines().join('\n'));
  }, { shellPrefix: 'ulimit -Sn 256' });
});

test('control characters from a client are escaped in the log line', async () => {
  await withDaemon([], async (d) => {
    const res = await request('POST', '/connect', { protocol: 'modbus', ip: '127.0.0.1\n2026/01/01 00:00:00 forged\r\x1b', port: 1, timeout_ms: 200 });
    assert.equal(res.status, 500);
    await request('POST', '/disconnect', { connection_id: 'id\nwith\tcontrols\x7f' });
    await sleep(100);
    const lines = d.lines();
    const prefix = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;
    for (const l of lines) assert.match(l, prefix, `every line is whole: ${JSON.stringify(lines)}`);
    assert.ok(lines.some((l) => l.endsWith(
      'Connecting to Modbus TCP Server at 127.0.0.1\\n2026/01/01 00:00:00 forged\\r\\x1b:1 (SlaveID: 1)')), lines.join('\n'));
    assert.ok(lines.some((l) => l.endsWith('Disconnected connection from pool: id\\nwith\\tcontrols\\x7f')), lines.join('\n'));
  });
});

test('an option the daemon does not know, or a bad number, ends it with exit status 2 and one line', async () => {
  for (const arg of ['--bogus', '--max-connections=0', '--max-connections=3x', '--request-timeout-ms=', '--idle-timeout-ms=-1', 'extra',
    '--max-connections-per-address=0', '--header-timeout=0', '--header-timeout=5x']) {
    const child = spawn(path.join(buildDir, 'tarnel_gateway'), [arg], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (c) => { err += c; });
    const code = await new Promise((resolve) => child.on('exit', resolve));
    assert.equal(code, 2, arg);
    const lines = err.trim().split('\n');
    assert.equal(lines.length, 1, err);
    assert.match(lines[0], /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Invalid option: /);
    assert.ok(lines[0].includes(arg.split('=')[0]), `names the option: ${lines[0]}`);
  }
});

// Waits until `c` closes and tells what it received.
async function untilClosed(c, what, ms = 10000) {
  await within(c.whenClosed, ms, what);
  return c.data;
}

test('a body framing other than chunked alone answers 400 and closes; the request in the body never runs', async () => {
  await withDaemon([], async () => {
    // Were the body taken for the next request, its /write would be
    // answered too (404: no such connection).
    const hidden = 'POST /write HTTP/1.1\r\nHost: x\r\nContent-Length: 52\r\n\r\n{"connection_id":"nobody","address":"hr:0","value":1}';
    const chunked = `4\r\nabcd\r\n0\r\n\r\n${hidden}`;
    const cases = [
      ['Transfer-Encoding: gzip', hidden],
      ['Transfer-Encoding: identity', hidden],
      ['Transfer-Encoding: chunked, gzip', hidden],
      ['Transfer-Encoding: br', hidden],
      ['Transfer-Encoding: gzip\r\nContent-Length: 4', `abcd${hidden}`],
      ['Transfer-Encoding: chunked\r\nContent-Length: 4', chunked],
      ['Content-Length: 4\r\nTransfer-Encoding: chunked', chunked],
    ];
    for (const [framing, body] of cases) {
      const c = await rawClient();
      c.sock.write(`POST /read HTTP/1.1\r\nHost: x\r\n${framing}\r\n\r\n${body}`);
      const got = await untilClosed(c, `closing after ${JSON.stringify(framing)}`);
      assert.match(got, /^HTTP\/1\.1 400 Bad Request\r\n/, framing);
      assert.match(got, /\r\nConnection: close\r\n/i, framing);
      assert.equal(got.split('HTTP/1.1 ').length - 1, 1, `one answer only after ${JSON.stringify(framing)}: ${got}`);
      assert.ok(got.endsWith('\r\n\r\nBad Request\n'), got);
    }
  });
});

test('an HTTP/1.1 request without Host answers 400; HTTP/1.0 needs none', async () => {
  await withDaemon([], async () => {
    const without = await rawClient();
    without.sock.write('GET /nowhere HTTP/1.1\r\n\r\n');
    const got = await untilClosed(without, 'closing after a request without Host');
    assert.match(got, /^HTTP\/1\.1 400 Bad Request\r\n/);
    assert.ok(got.endsWith('\r\n\r\nBad Request\n'), got);

    const old = await rawClient();
    old.sock.write('GET /nowhere HTTP/1.0\r\n\r\n');
    assert.match(await untilClosed(old, 'the HTTP/1.0 answer'), /^HTTP\/1\.0 404 /);
  });
});

test('headers too large for the parser answer 431 before the connection closes', async () => {
  await withDaemon([], async () => {
    const many = Array.from({ length: 20 }, (_, i) => `X-Field-${i}: ${'f'.repeat(60000)}`).join('\r\n');
    const cases = [
      ['one value just past 64 KiB', `X-Pad: ${'v'.repeat(65534)}`],
      ['one value of 200 kB', `X-Pad: ${'v'.repeat(200000)}`],
      ['one name of 70 kB', `X-${'n'.repeat(70000)}: v`],
      ['fields of 1.2 MB together', many],
      ['one value of 2 MiB', `X-Pad: ${'v'.repeat(2 << 20)}`],
    ];
    for (const [what, fields] of cases) {
      const c = await rawClient();
      c.sock.write(`POST /read HTTP/1.1\r\nHost: x\r\n${fields}\r\nContent-Length: 2\r\n\r\n{}`);
      const got = await untilClosed(c, `closing after ${what}`);
      assert.match(got, /^HTTP\/1\.1 431 Request Header Fields Too Large\r\n/, what);
      assert.match(got, /\r\nContent-Type: text\/plain; charset=utf-8\r\n/, what);
      assert.ok(got.endsWith('\r\n\r\nRequest Header Fields Too Large\n'), `${what}: ${got}`);
    }
    // Under the bounds a large header is served.
    const ok = await request('GET', '/nowhere', undefined, { headers: { 'X-Pad': 'v'.repeat(60000) } });
    assert.equal(ok.status, 404);
  });
});

test('a request head not whole within --header-timeout is dropped without answer; a slow body is not', async () => {
  await withDaemon(['--header-timeout=500ms', '--request-timeout=30s'], async () => {
    const slowHead = await rawClient();
    slowHead.sock.write('POST /read HTTP/1.1\r\nHost: x\r\n');
    // A byte every 100 ms: the head would take far longer than either bound.
    const t = setInterval(() => { if (!slowHead.closed) slowHead.sock.write('x'); }, 100);
    try {
      assert.equal(await untilClosed(slowHead, 'dropping the slow head'), '');
    } finally {
      clearInterval(t);
    }

    const body = '{"connection_id":"nobody","address":"hr:0"}';
    const slowBody = await rawClient();
    slowBody.sock.write(`POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: ${body.length}\r\n\r\n`);
    for (let i = 0; i < body.length; i += 4) {
      await sleep(50);
      slowBody.sock.write(body.slice(i, i + 4));
    }
    const deadline = Date.now() + 10000;
    while (!slowBody.data.includes('\r\n\r\n{') && Date.now() < deadline) await sleep(20);
    assert.match(slowBody.data, /^HTTP\/1\.1 404 /);
    slowBody.sock.destroy();
  });
});

// Opens `n` connections whose request heads have begun and never end: each
// holds a connection with a request under way.
async function holdSlowHeads(n, from) {
  const held = [];
  for (let i = 0; i < n; i++) {
    const c = await rawClient({ from });
    c.sock.write('POST /read HTTP/1.1\r\n');
    held.push(c);
  }
  await sleep(200);
  return held;
}

test('at the cap, refusals go out at once while refused clients never read', async () => {
  await withDaemon(['--max-connections=4', '--max-connections-per-address=4'], async () => {
    const held = await holdSlowHeads(4);
    // Forty refused clients that neither read nor close.
    const flood = await Promise.all(Array.from({ length: 40 }, async () => {
      const c = await rawClient();
      c.sock.pause();
      c.sock.write('GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n');
      return c;
    }));
    // The next newcomer's refusal does not queue behind theirs.
    const probe = await rawClient();
    probe.sock.write('GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n');
    const got = await untilClosed(probe, 'refusing the newcomer', 2000);
    assert.match(got, /^HTTP\/1\.1 503 Service Unavailable\r\n/);
    assert.ok(got.endsWith('\r\n\r\nToo many connections\n'), got);
    // Each refused client's answer waits for it.
    for (const c of flood) {
      c.sock.resume();
      assert.match(await untilClosed(c, 'the refused client\'s answer and close'), /^HTTP\/1\.1 503 /);
    }
    for (const c of held) c.sock.destroy();
  });
});

test('one client address holds at most its share of the cap; another is still served', async () => {
  // A cap of 8: a share of 2 for each address.
  await withDaemon(['--max-connections=8'], async () => {
    const held = await holdSlowHeads(2, '127.0.0.1');
    const third = await rawClient({ from: '127.0.0.1' });
    third.sock.write('GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n');
    const refused = await untilClosed(third, 'refusing the address over its share', 5000);
    assert.match(refused, /^HTTP\/1\.1 503 Service Unavailable\r\n/);
    assert.ok(refused.endsWith('\r\n\r\nToo many connections\n'), refused);

    // Two from another address at once.
    const others = [await rawClient({ from: '127.0.0.2' }), await rawClient({ from: '127.0.0.2' })];
    for (const other of others) assert.equal((await ask(other, '/healthz')).status, 200);
    for (const c of [...others, ...held]) c.sock.destroy();
  });
});
