// Starts the built daemon on port 9600 as a child process and talks to it
// over real HTTP.
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const buildDir = process.env.TARNEL_BUILD ?? path.resolve(here, '../../../build');
export const PORT = 9600;

// One HTTP request with full control of method, path and body.
export function request(method, urlPath, body, { agent = false, headers = {} } = {}) {
  const payload = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: '127.0.0.1', port: PORT, method, path: urlPath, agent,
        headers: payload === undefined ? headers : { 'Content-Length': Buffer.byteLength(payload), ...headers },
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json;
          try { json = JSON.parse(text); } catch { json = undefined; }
          resolve({ status: res.statusCode, headers: res.headers, text, json });
        });
      },
    );
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Opens a TCP connection to `port` on loopback, sends nothing, and tells
// whether the daemon closed it within `ms`.
export async function closedUnasked(port, ms = 10000) {
  const sock = net.connect(port, '127.0.0.1');
  sock.on('error', () => {});
  const closed = new Promise((r) => sock.on('close', r));
  const outcome = await Promise.race([closed.then(() => true), sleep(ms).then(() => false)]);
  sock.destroy();
  return outcome;
}

// Starts `binary` (a file in the build dir) with `args` and waits until it answers.
export async function startDaemon({ binary = 'tarnel_gateway', args = [] } = {}) {
  const child = spawn(path.join(buildDir, binary), args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const lines = [];
  let partial = '';
  const waiters = new Set();
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    partial += chunk;
    const parts = partial.split('\n');
    partial = parts.pop();
    lines.push(...parts);
    for (const w of waiters) w();
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const daemon = {
    child,
    exited,
    logs: () => lines.slice(),
    post: (urlPath, body, options) => request('POST', urlPath, body, options),
    request,
    async waitForLog(pattern, timeoutMs = 5000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const hit = lines.find((l) => pattern.test(l));
        if (hit) return hit;
        if (Date.now() > deadline) throw new Error(`no log line matching ${pattern}; got:\n${lines.join('\n')}`);
        await new Promise((resolve) => {
          const done = () => { waiters.delete(done); clearTimeout(t); resolve(); };
          const t = setTimeout(done, 50);
          waiters.add(done);
        });
      }
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };

  const deadline = Date.now() + 10000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`daemon exited early:\n${lines.join('\n')}`);
    try {
      await request('GET', '/debug/vars');
      return daemon;
    } catch {
      if (Date.now() > deadline) { await daemon.stop(); throw new Error('daemon did not start listening'); }
      await sleep(25);
    }
  }
}
