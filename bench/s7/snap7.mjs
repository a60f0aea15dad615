// The two node-snap7 sides of the S7 benchmark, from the integration
// tests' installed packages:
//   node snap7.mjs server            runs the snap7 server on a free loopback
//                                    port with DB1 (DBD0 = 3.14; 256 bytes,
//                                    from byte 4 on the word at byte N holds
//                                    N) and prints "READY <port>", until killed
//   node snap7.mjs client PORT SECS  node-snap7's own client reading
//                                    DB1.DBD0 synchronously in a loop for
//                                    SECS seconds; prints requests per second
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.resolve(here, '../../tests/integration/package.json'));
const snap7 = require('node-snap7');
const [mode, portArg, secsArg] = process.argv.slice(2);

if (mode === 'server') {
  const port = await new Promise((resolve) => {
    const l = net.createServer().listen(0, '127.0.0.1', () => { const p = l.address().port; l.close(() => resolve(p)); });
  });
  const server = new snap7.S7Server();
  const db1 = Buffer.alloc(256);
  db1.writeFloatBE(3.14, 0);
  for (let b = 4; b < db1.length; b += 2) db1.writeUInt16BE(b, b);
  server.RegisterArea(server.srvAreaDB, 1, db1);
  server.SetParam(server.LocalPort, port);
  if (!server.StartTo('127.0.0.1')) {
    console.error(`snap7 server: ${server.ErrorText(server.LastError())}`);
    process.exit(1);
  }
  console.log(`READY ${port}`);
  const stop = () => { server.Stop(); process.exit(0); };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  setInterval(() => {}, 1 << 30);
} else if (mode === 'client') {
  const client = new snap7.S7Client();
  client.SetParam(client.RemotePort, Number(portArg));
  if (!client.ConnectTo('127.0.0.1', 0, 1)) {
    console.error(`snap7 client: ${client.ErrorText(client.LastError())}`);
    process.exit(1);
  }
  const seconds = Number(secsArg);
  for (let i = 0; i < 200; i++) client.DBRead(1, 0, 4); // warm-up
  let n = 0;
  const t0 = process.hrtime.bigint();
  const end = t0 + BigInt(Math.round(seconds * 1e9));
  let now = t0;
  while (now < end) {
    const buf = client.DBRead(1, 0, 4);
    if (!buf || buf.readFloatBE(0) !== Math.fround(3.14)) {
      console.error(`snap7 client: read failed: ${client.ErrorText(client.LastError())}`);
      process.exit(1);
    }
    n++;
    now = process.hrtime.bigint();
  }
  client.Disconnect();
  console.log((n / (Number(now - t0) / 1e9)).toFixed(2));
} else {
  console.error('usage: snap7.mjs server | client PORT SECONDS');
  process.exit(2);
}
