// The small HTTP/1.1 client of the reliability suite: one keep-alive
// connection over a raw socket, one request at a time, answers read by their
// Content-Length (the only kind the daemon sends). Lean enough that one Node
// process keeps many such connections busy, and a closed connection or an
// answer without end shows as a failure of its own, never as a retry.
import net from 'node:net';
import fs from 'node:fs';

export const HOST = '127.0.0.1';
export const PORT = 9600;
// What the benchmark device (bench/modbus/device_server.c) holds: 1.5 in
// holding registers 0-1, the bytes of each register swapped.
export const A_ADDRESS = 'hr-float-badc:0';
export const A_VALUE = '"value":1.5,';
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Connection {
  constructor(port = PORT) {
    this.port = port;
    this.sock = null;
    this.buf = Buffer.alloc(0);
    this.pending = null; // { resolve, reject }
    this.closed = false;
  }

  open() {
    return new Promise((resolve, reject) => {
      const sock = net.connect(this.port, HOST);
      sock.setNoDelay(true);
      sock.once('connect', () => { sock.off('error', reject); resolve(this); });
      sock.once('error', reject);
      sock.on('data', (chunk) => this.onData(chunk));
      sock.on('error', () => {});
      sock.on('close', () => {
        this.closed = true;
        if (this.pending) {
          const p = this.pending;
          this.pending = null;
          p.reject(new Error('connection closed before the answer'));
        }
      });
      this.sock = sock;
    });
  }

  onData(chunk) {
    this.buf = this.buf.length === 0 ? chunk : Buffer.concat([this.buf, chunk]);
    if (!this.pending) return;
    const end = this.buf.indexOf('\r\n\r\n');
    if (end < 0) return;
    const head = this.buf.subarray(0, end).toString('latin1');
    const m = /content-length:\s*(\d+)/i.exec(head);
    const length = m ? Number(m[1]) : 0;
    if (this.buf.length < end + 4 + length) return;
    const status = Number(head.slice(9, 12));
    const body = this.buf.subarray(end + 4, end + 4 + length).toString('utf8');
    this.buf = this.buf.subarray(end + 4 + length);
    const p = this.pending;
    this.pending = null;
    p.resolve({ status, body, close: /\r\nconnection:\s*close/i.test(head) });
  }

  // One request; resolves with { status, body, close }, rejects when the
  // connection ends first or `timeoutMs` passes.
  request(method, path, body = '', timeoutMs = 10000) {
    if (this.closed) return Promise.reject(new Error('connection closed'));
    const payload = Buffer.from(body);
    const head = `${method} ${path} HTTP/1.1\r\nHost: ${HOST}\r\nContent-Type: application/json\r\n` +
      `Content-Length: ${payload.length}\r\n\r\n`;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending = null;
        this.close();
        reject(new Error(`no answer within ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending = {
        resolve: (a) => { clearTimeout(timer); resolve(a); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      };
      this.sock.write(Buffer.concat([Buffer.from(head, 'latin1'), payload]));
    });
  }

  post(path, value, timeoutMs) {
    return this.request('POST', path, typeof value === 'string' ? value : JSON.stringify(value), timeoutMs);
  }

  close() {
    if (this.sock) this.sock.destroy();
    this.closed = true;
  }
}

// One request on a connection of its own, closed afterwards.
export async function once(path, value, timeoutMs) {
  const c = await new Connection().open();
  try {
    return await c.post(path, value, timeoutMs);
  } finally {
    c.close();
  }
}

// The daemon's resident memory, descriptors and threads from /proc.
export function processFigures(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return { rssKb: field('VmRSS'), threads: field('Threads'), fds: fs.readdirSync(`/proc/${pid}/fd`).length };
}

export const formatFigures = (f) => `resident ${f.rssKb} kB, descriptors ${f.fds}, threads ${f.threads}`;

export function median(values) {
  if (values.length === 0) return NaN;
  const s = Float64Array.from(values).sort();
  return s[Math.floor((s.length - 1) / 2)];
}

// Command-line options as --name=value.
export function options(defaults) {
  const out = { ...defaults };
  for (const arg of process.argv.slice(2)) {
    const m = /^--([\w-]+)=(.*)$/.exec(arg);
    if (!m || !(m[1] in defaults)) throw new Error(`unknown option ${arg}`);
    out[m[1]] = typeof defaults[m[1]] === 'number' ? Number(m[2]) : m[2];
  }
  return out;
}
