// Several RTU slaves on one serial line: every driver on a device path
// shares one port, held exclusively, with its exchanges one after the
// other; a driver asking for other line settings is refused at connect.
// Against the pymodbus RTU server (which answers every slave id) on a socat
// pseudo-terminal pair.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { startDaemon } from './lib/daemon.mjs';
import { startPtyPair, startPymodbusRtu, tempDir } from './peers/modbus_peers.mjs';

let d;
let dir;
let pty;
let slave;

before(async () => {
  dir = tempDir();
  pty = await startPtyPair(dir);
  slave = await startPymodbusRtu(pty.peer);
  d = await startDaemon();
});
after(async () => {
  await d?.stop();
  await slave?.stop();
  await pty?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

const connect = (settings) => d.post('/connect', { protocol: 'modbus-rtu', device: pty.device, timeout_ms: 1000, ...settings });
const read = (cid, address) => d.post('/read', { connection_id: cid, address });

// Whether another process can take the port's lock right now.
function lockable(device) {
  const script = 'import fcntl,os,sys\nfd=os.open(sys.argv[1],os.O_RDWR|os.O_NOCTTY|os.O_NONBLOCK)\n'
    + 'try:\n fcntl.flock(fd,fcntl.LOCK_EX|fcntl.LOCK_NB); print("free")\nexcept OSError: print("held")\n';
  return execFileSync('python3', ['-c', script, device]).toString().trim() === 'free';
}

test('two slaves on one line, read in parallel by many clients', async () => {
  const ids = [];
  for (const slaveId of [1, 2]) {
    const res = await connect({ slave_id: slaveId, parity: 'N' });
    assert.equal(res.status, 200, res.text);
    ids.push(res.json.connection_id);
  }
  assert.deepEqual(ids, [`modbus:rtu:${pty.device}:19200:8:N:1:1`, `modbus:rtu:${pty.device}:19200:8:N:1:2`]);
  const reads = [
    ['hr:0', 65535], ['hr-int32:2', -2], ['hr-uint32:6', 4294967295], ['hr-float:12', 1.100000023841858],
    ['hr-double:20', 1.5], ['hr-string:28:3', 'ABC'], ['hr:40:3', [12, 0, 65535]], ['ir-int16:40:3', [12, 0, -1]],
    ['coil:0:10', [true, false, true, false, false, false, false, false, false, true]], ['di:1', true],
  ];
  const jobs = [];
  for (let round = 0; round < 4; round++) {
    reads.forEach(([address, value], i) => {
      const cid = ids[(i + round) % 2];
      jobs.push(read(cid, address).then((res) => ({ cid, address, value, res })));
    });
  }
  const done = await Promise.all(jobs);
  for (const { cid, address, value, res } of done) {
    assert.equal(res.status, 200, `${cid} ${address}: ${res.text}`);
    assert.deepEqual(res.json.value, value, `${cid} ${address}`);
  }
  // No driver lost its line on the way.
  assert.equal(d.logs().filter((l) => /Serial line lost/.test(l)).length, 0);
  for (const cid of ids) await d.post('/disconnect', { connection_id: cid });
});

test('other line settings on a port in use are refused at connect', async () => {
  const first = await connect({ slave_id: 1 });
  assert.equal(first.status, 200, first.text);
  const cases = [
    [{ slave_id: 2, baud_rate: 9600 }, 'baud 9600, data bits 8, parity E, stop bits 1'],
    [{ slave_id: 3, parity: 'N' }, 'baud 19200, data bits 8, parity N, stop bits 1'],
    [{ slave_id: 4, stop_bits: 2 }, 'baud 19200, data bits 8, parity E, stop bits 2'],
    [{ slave_id: 5, data_bits: 7 }, 'baud 19200, data bits 7, parity E, stop bits 1'],
  ];
  for (const [settings, asked] of cases) {
    const res = await connect(settings);
    assert.equal(res.status, 500, JSON.stringify(settings));
    assert.deepEqual(res.json, {
      connection_id: '', status: 'error',
      error: `Modbus RTU serial connection failed: serial: ${pty.device} is in use with baud 19200, data bits 8, parity E, stop bits 1; cannot share it with ${asked}`,
    });
  }
  // The driver already there was left alone.
  assert.deepEqual((await read(first.json.connection_id, 'hr:0')).json, { value: 65535, datatype: 'int' });
  await d.post('/disconnect', { connection_id: first.json.connection_id });
  // Once its last driver is gone the port takes other settings.
  const other = await connect({ slave_id: 2, baud_rate: 9600 });
  assert.equal(other.status, 200, other.text);
  await d.post('/disconnect', { connection_id: other.json.connection_id });
});

test('the port is held exclusively while a driver uses it, and let go when the last one closes', async () => {
  assert.equal(lockable(pty.device), true);
  const a = (await connect({ slave_id: 1 })).json.connection_id;
  const b = (await connect({ slave_id: 2 })).json.connection_id;
  assert.deepEqual((await read(b, 'hr:0')).json, { value: 65535, datatype: 'int' });
  assert.equal(lockable(pty.device), false);
  await d.post('/disconnect', { connection_id: a });
  assert.equal(lockable(pty.device), false);
  assert.deepEqual((await read(b, 'hr:0')).json, { value: 65535, datatype: 'int' });
  await d.post('/disconnect', { connection_id: b });
  assert.equal(lockable(pty.device), true);
});

test('a port another process holds is refused', async () => {
  const holder = spawn('python3', ['-c', 'import fcntl,os,sys\n'
    + 'fd=os.open(sys.argv[1],os.O_RDWR|os.O_NOCTTY|os.O_NONBLOCK)\nfcntl.flock(fd,fcntl.LOCK_EX)\n'
    + 'print("held",flush=True)\nsys.stdin.read()\n', pty.device], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  try {
    const res = await connect({ slave_id: 7 });
    assert.equal(res.status, 500);
    assert.deepEqual(res.json, {
      connection_id: '', status: 'error',
      error: `Modbus RTU serial connection failed: lock ${pty.device}: port is in use by another process`,
    });
  } finally {
    holder.stdin.end();
    await new Promise((resolve) => holder.on('exit', resolve));
  }
  const res = await connect({ slave_id: 7 });
  assert.equal(res.status, 200, res.text);
  await d.post('/disconnect', { connection_id: res.json.connection_id });
});
