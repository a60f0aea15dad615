// A test peer in a child process of its own, driven over the child's IPC
// channel. The test-process side forks the peer's module as
// `<file> serve <options as JSON>`, keeps the child's last output for error
// texts, and calls the child's control operations by name; the child side
// answers them, quits on SIGTERM or when the test process goes, and says
// when it is ready.
import { fork } from 'node:child_process';

// Forks the peer and waits until it is ready. Resolves to
//   info        what the child sent as ready
//   pid         the child's process id
//   call(op, ...args)  one control operation, resolving to its result
//   output()    the child's last output
//   close()     SIGTERM (SIGKILL after 3 s) and the child's end
// `name` ("OPC UA peer") heads every error text.
export async function forkPeer(file, options, name, { execArgv = [] } = {}) {
  const child = fork(file, ['serve', JSON.stringify(options)], { stdio: ['ignore', 'pipe', 'pipe', 'ipc'], execArgv });
  let output = '';
  const keep = (chunk) => { output = (output + chunk).slice(-20000); };
  child.stdout.setEncoding('utf8').on('data', keep);
  child.stderr.setEncoding('utf8').on('data', keep);
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const pending = new Map();
  let nextId = 1;
  const ready = new Promise((resolve, reject) => {
    child.on('message', (msg) => {
      if (msg.ready) { resolve(msg.ready); return; }
      const p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      if (msg.error) p.reject(new Error(`${name}: ${msg.error}`));
      else p.resolve(msg.result);
    });
    child.on('exit', (code) => reject(new Error(`${name} exited (${code}) before it was ready:\n${output}`)));
  });
  child.on('exit', () => {
    for (const p of pending.values()) p.reject(new Error(`${name} exited:\n${output}`));
    pending.clear();
  });
  const call = (op, ...args) => new Promise((resolve, reject) => {
    if (child.exitCode !== null || child.signalCode !== null) { reject(new Error(`${name} is gone:\n${output}`)); return; }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    child.send({ id, op, args });
  });
  const info = await ready;
  let closed = false;
  return {
    info,
    pid: child.pid,
    call,
    output: () => output,
    async close() {
      if (closed) return;
      closed = true;
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 3000);
        await exited;
        clearTimeout(t);
      }
    },
  };
}

// Child side: answers each call with the operation of that name in `ops`,
// and runs `quit` (which ends the process) on SIGTERM or when the test
// process goes.
export function answerCalls(ops, quit) {
  process.on('message', async ({ id, op, args }) => {
    try {
      process.send({ id, result: await ops[op](...args) });
    } catch (e) {
      process.send({ id, error: String(e?.stack ?? e) });
    }
  });
  process.on('SIGTERM', quit);
  process.on('disconnect', quit);
}

// Runs `serve(options)` when the module at `file` was forked by forkPeer;
// a failure before it is ready ends the child with its text on stderr.
export function serveWhenForked(file, serve) {
  if (process.argv[1] !== file || process.argv[2] !== 'serve') return;
  serve(JSON.parse(process.argv[3] ?? '{}')).catch((e) => {
    console.error(e?.stack ?? e);
    process.exit(1);
  });
}
