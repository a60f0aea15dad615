// What the node benchmark drivers share: one kept-alive HTTP client of the
// daemon on 127.0.0.1:9600, a daemon started from a build, medians and
// process CPU time.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

// POST of `body` as JSON; resolves to { status, text }.
export function post(urlPath, body) {
  const payload = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: 9600, method: 'POST', path: urlPath, agent,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(payload) },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c)).on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end(payload);
  });
}

// Starts BUILD/tarnel_gateway with `args` on the free port 9600 and waits
// until it answers; the child process.
export async function startDaemon(build, args = []) {
  try {
    await post('/connect', {});
    throw new Error('port 9600 is taken by another process');
  } catch (e) {
    if (e.code !== 'ECONNREFUSED') throw e;
  }
  const daemon = spawn(path.join(build, 'tarnel_gateway'), args, { stdio: 'ignore' });
  for (let i = 0; ; i++) {
    try { await post('/connect', {}); break; } catch { if (i > 200) throw new Error('the daemon did not start'); await sleep(50); }
  }
  if (daemon.exitCode !== null) throw new Error('the daemon exited');
  return daemon;
}

// CPU time (user and system) a process has spent, in milliseconds.
const tickMs = 1e3 / Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim() || 100);
export function cpuMs(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ').pop().split(' ');
  return (Number(f[11]) + Number(f[12])) * tickMs;
}
