// Ports for the test peers.
import net from 'node:net';

// A loopback port that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const l = net.createServer();
    l.on('error', reject);
    l.listen(0, '127.0.0.1', () => {
      const { port } = l.address();
      l.close(() => resolve(port));
    });
  });
}
