// The status page in headless Chromium against the real daemon and real
// Modbus peers: its load (own origin only, no console errors, no CSP
// violation, small assets), the connection table and its sorting and
// filter, the live watch plot, reads and confirmed writes, the token
// prompt, the axe-core accessibility rules, and a screenshot.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDaemon, request, PORT } from './lib/daemon.mjs';
import { startPymodbusTcp, startFakeModbus, onModbusFrames, sleep } from './peers/modbus_peers.mjs';
import { freePort } from './peers/ports.mjs';
import { haveChromium, launchBrowser, recordedPage, waitInPage, seriousAxeViolations } from './lib/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ORIGIN = `http://127.0.0.1:${PORT}`;
const ARTIFACTS = path.join(here, 'artifacts');
const skip = haveChromium ? false : 'no Chromium at /usr/bin/chromium';
const modbusId = (port) => `modbus:tcp:127.0.0.1:${port}:1`;

// One Modbus TCP request straight to a device, past the gateway; answers the reply PDU.
function modbusCall(port, pdu) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('no Modbus reply')); }, 3000);
    sock.on('error', (e) => { clearTimeout(timer); reject(e); });
    onModbusFrames(sock, (adu) => { clearTimeout(timer); sock.end(); resolve(adu.subarray(7)); });
    const head = Buffer.alloc(7);
    head.writeUInt16BE(1, 0);
    head.writeUInt16BE(pdu.length + 1, 4);
    head.writeUInt8(1, 6);
    sock.write(Buffer.concat([head, pdu]));
  });
}
const pdu = (fc, a, b) => { const p = Buffer.alloc(5); p.writeUInt8(fc, 0); p.writeUInt16BE(a, 1); p.writeUInt16BE(b, 3); return p; };
const deviceWrite = (port, address, value) => modbusCall(port, pdu(6, address, value));
const deviceRead = async (port, address) => (await modbusCall(port, pdu(3, address, 1))).readUInt16BE(2);

// The connection table as the page shows it.
const tableRows = (page) => page.$$eval('#connections-body tr', (rows) => rows.map((tr) => {
  const cells = [...tr.children].map((c) => c.textContent.trim());
  return { id: cells[0], protocol: cells[1], state: cells[2], lastSuccess: cells[3], failures: cells[4], lastError: cells[5], roundTrip: cells[6] };
}));

async function choose(page, selectId, value) {
  await waitInPage(page, `${value} offered in #${selectId}`,
    ([id, v]) => [...document.getElementById(id).options].some((o) => o.value === v), [selectId, value]);
  await page.select(`#${selectId}`, value);
}

async function typeInto(page, selector, text) {
  await page.$eval(selector, (input) => { input.value = ''; });
  await page.type(selector, text);
}

// Needs no browser: the sources themselves keep within the page's content policy.
test('the page sources hold no inline script, style or event handler', () => {
  const ui = path.resolve(here, '../../gateway/ui');
  const html = fs.readFileSync(path.join(ui, 'index.html'), 'utf8');
  assert.doesNotMatch(html, /<style/i);
  assert.doesNotMatch(html, /\sstyle\s*=/i);
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
  for (const tag of html.match(/<script\b[^>]*>[\s\S]*?<\/script>/gi) ?? []) {
    assert.match(tag, /^<script[^>]*\ssrc="\/ui\/[^"]+"[^>]*><\/script>$/, tag);
  }
  const js = fs.readFileSync(path.join(ui, 'app.js'), 'utf8');
  assert.doesNotMatch(js, /setAttribute\(\s*['"]style|\.innerHTML\s*=|\beval\(|new Function\(/);
  assert.doesNotMatch(js + html, /https?:\/\/(?!www\.w3\.org\/2000\/svg)/, 'no address of another site');
  // Every file is one the daemon serves, and all of them together stay small.
  const files = fs.readdirSync(ui);
  assert.deepEqual(files.filter((f) => !/\.(html|js|css|svg|png|woff2|txt)$/.test(f)), []);
  const total = files.reduce((n, f) => n + fs.statSync(path.join(ui, f)).size, 0);
  assert.ok(total < 200 * 1024, `${total} bytes`);
});

describe('the status page', { skip }, () => {
  let d;
  let browser;
  let device;     // pymodbus, watched and written
  let dying;      // pymodbus that goes away mid-test
  let healthy;    // the scripted server, always answering
  const waitPage = async (page) => {
    await page.goto(`${ORIGIN}/`, { waitUntil: 'networkidle0' });
    await Promise.all(page.record.bodies);
  };

  before(async () => {
    const [p1, p2] = [await freePort(), await freePort()];
    device = await startPymodbusTcp(p1);
    dying = await startPymodbusTcp(p2);
    healthy = await startFakeModbus();
    d = await startDaemon();
    browser = await launchBrowser();
    fs.mkdirSync(ARTIFACTS, { recursive: true });
  });
  after(async () => {
    await browser?.close();
    await d?.stop();
    await device?.stop();
    await dying?.stop();
    await healthy?.stop();
  });

  test('loads from its own origin only, with no console error, no CSP violation and assets under 200 kB', async () => {
    const page = await recordedPage(browser);
    await waitPage(page);
    const { requests, responses, console: messages, errors } = page.record;
    assert.deepEqual(requests.filter((r) => !r.url.startsWith(`${ORIGIN}/`)), [], 'requests outside the gateway');
    assert.deepEqual(messages.filter((m) => m.type === 'error' || m.type === 'warn'), [], 'console errors and warnings');
    assert.deepEqual(errors, [], 'script errors');
    assert.deepEqual(await page.evaluate(() => window.cspViolations), [], 'CSP violations');
    assert.deepEqual(responses.filter((r) => r.status >= 400).map((r) => `${r.status} ${r.url}`), []);

    const urls = responses.map((r) => new URL(r.url).pathname);
    for (const asset of ['/', '/ui/app.js', '/ui/app.css', '/ui/favicon.svg']) assert.ok(urls.includes(asset), `${asset} loaded`);
    assert.ok(urls.includes('/connections'), 'the table asked for the connections');
    const assets = responses.filter((r) => r.url === `${ORIGIN}/` || r.url.startsWith(`${ORIGIN}/ui/`));
    const total = assets.reduce((n, r) => n + r.bytes, 0);
    assert.ok(assets.every((r) => r.bytes > 0), 'every asset has a body');
    assert.ok(total < 200 * 1024, `assets total ${total} bytes`);

    const csp = responses.find((r) => r.url === `${ORIGIN}/`).headers['content-security-policy'] ?? '';
    assert.match(csp, /script-src 'self'/);
    assert.match(csp, /style-src 'self'/);
    assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval/);
    assert.equal(await page.title(), 'tarnel gateway');
    const icon = await request('GET', '/favicon.ico');
    assert.equal(icon.status, 200);
    assert.match(icon.text, /<svg/);

    // The fields say what they take, and their labels belong to them.
    const labels = await page.evaluate(() => Object.fromEntries(
      ['watch-connection', 'watch-address', 'rw-connection', 'rw-address', 'rw-value', 'disconnect-connection']
        .map((id) => [id, document.getElementById(id).labels[0]?.textContent.trim()])));
    assert.deepEqual(labels, {
      'watch-connection': 'Connection', 'watch-address': 'Address',
      'rw-connection': 'Connection', 'rw-address': 'Address', 'rw-value': 'Value', 'disconnect-connection': 'Connection',
    });
    await page.close();
  });

  test('every control is reached with the Tab key, in reading order, and the skip link leads to the content', async () => {
    const page = await recordedPage(browser);
    await waitPage(page);
    const seen = [];
    for (let i = 0; i < 60; i++) {
      await page.keyboard.press('Tab');
      const at = await page.evaluate(() => {
        const e = document.activeElement;
        return e === document.body ? null : e.id || e.closest('th')?.dataset.key || e.textContent.trim();
      });
      if (at === null || seen.includes(at)) break;
      seen.push(at);
    }
    const order = ['Skip to the connections', 'failing-only', 'table-wrap', 'connection_id', 'protocol', 'state', 'last_success',
      'failures', 'last_error', 'round_trip', 'watch-connection', 'watch-address', 'Add to watch', 'rw-connection', 'rw-address',
      'rw-value', 'read-button', 'write-button', 'connect-protocol', 'modbus-tcp-ip', 'modbus-tcp-port', 'modbus-tcp-slave_id',
      'modbus-tcp-timeout_ms', 'Connect', 'disconnect-connection', 'disconnect-button'];
    assert.deepEqual(seen.filter((s) => order.includes(s)), order, `tab order: ${seen.join(', ')}`);
    // The skip link moves the focus to the content.
    await page.goto(`${ORIGIN}/`, { waitUntil: 'networkidle0' });
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'main');
    await page.close();
  });

  test('the connection table follows /connections, sorts by its header buttons, filters failing ones, and shows a device that stopped', async () => {
    const good = modbusId(healthy.port);
    const bad = modbusId(dying.port);
    for (const port of [healthy.port, dying.port]) {
      const res = await d.post('/connect', { protocol: 'modbus-tcp', ip: '127.0.0.1', port, timeout_ms: 1000 });
      assert.equal(res.status, 200, res.text);
      assert.equal((await d.post('/read', { connection_id: modbusId(port), address: 'hr:0' })).status, 200);
    }
    const page = await recordedPage(browser);
    await waitPage(page);
    await waitInPage(page, 'both rows shown', ([a, b]) => {
      const ids = [...document.querySelectorAll('#connections-body tr')].map((tr) => tr.dataset.connectionId);
      return ids.includes(a) && ids.includes(b);
    }, [good, bad]);

    // Row for row what /connections answers.
    const listed = (await request('GET', '/connections')).json.connections;
    const rows = await tableRows(page);
    assert.deepEqual(rows.map((r) => r.id), listed.map((c) => c.connection_id), 'rows in connection_id order');
    for (const c of listed) {
      const row = rows.find((r) => r.id === c.connection_id);
      assert.equal(row.protocol, c.protocol);
      assert.equal(row.failures, String(c.failures));
      assert.equal(row.state, 'Connected', c.connection_id);
      assert.equal(row.lastError, c.last_error ?? 'none');
      assert.notEqual(row.lastSuccess, 'never', 'a read succeeded');
      assert.match(row.roundTrip, c.round_trip_p50_ms == null ? /not measured/ : /ms \/ .*ms|ms \/ –/);
    }

    // The device goes away: the next read fails, and the row says so within a refresh.
    await dying.stop();
    dying = null;
    const failed = await d.post('/read', { connection_id: bad, address: 'hr:0' });
    assert.equal(failed.status, 500);
    const state = await waitInPage(page, 'the failing row',
      (id) => {
        const tr = document.querySelector(`#connections-body tr[data-connection-id="${id}"]`);
        const s = tr?.children[2].textContent;
        return s && s !== 'Connected' ? s : false;
      }, bad, 5000);
    assert.ok(['Not connected', 'Failing'].includes(state), state);
    const now = (await request('GET', '/connections')).json.connections.find((c) => c.connection_id === bad);
    assert.ok(now.failures >= 1 && now.last_error, JSON.stringify(now));
    const badRow = (await tableRows(page)).find((r) => r.id === bad);
    assert.equal(badRow.lastError, now.last_error);
    assert.equal(badRow.failures, String(now.failures));

    // Failing only: the healthy row leaves and comes back.
    await page.click('#failing-only');
    assert.deepEqual((await tableRows(page)).map((r) => r.id), [bad]);
    await page.click('#failing-only');
    assert.ok((await tableRows(page)).some((r) => r.id === good));

    // Sorting by the keyboard alone: focus a header button, press Enter, then again.
    const sortBy = async (key) => {
      await page.focus(`#connections th[data-key="${key}"] button`);
      await page.keyboard.press('Enter');
    };
    const sorts = () => page.$$eval('#connections th[aria-sort]', (ths) => ths.map((th) => [th.dataset.key, th.getAttribute('aria-sort')]));
    const failuresOf = async () => (await tableRows(page)).filter((r) => [good, bad].includes(r.id)).map((r) => r.id);
    await sortBy('failures');
    assert.deepEqual(await sorts(), [['failures', 'ascending']]);
    assert.deepEqual(await failuresOf(), [good, bad]);
    await sortBy('failures');
    assert.deepEqual(await sorts(), [['failures', 'descending']]);
    assert.deepEqual(await failuresOf(), [bad, good]);
    await page.click('#connections th[data-key="state"] button');
    assert.deepEqual(await sorts(), [['state', 'ascending']]);
    assert.deepEqual(await failuresOf(), [good, bad], 'Connected before Failing and Not connected');
    // The order holds across refreshes.
    await sleep(2500);
    assert.deepEqual(await failuresOf(), [good, bad]);
    assert.deepEqual(await sorts(), [['state', 'ascending']]);
    await page.close();
  });

  test('a watched register changed on the device shows in the plot and beside it within 3 s; failing addresses show their error', async () => {
    const id = modbusId(device.port);
    assert.equal((await d.post('/connect', { protocol: 'modbus-tcp', ip: '127.0.0.1', port: device.port })).status, 200);
    await deviceWrite(device.port, 120, 11);
    const page = await recordedPage(browser);
    await waitPage(page);
    await choose(page, 'watch-connection', id);
    // [address, shown at first, datatype, plotted value or null when not plotted]
    const cases = [
      ['hr:120', '11', 'int', 11],
      ['coil:0', 'true', 'boolean', 1],
      ['hr-float:12', '1.100000023841858', 'float', 1.100000023841858],
      ['hr-string:28:3', 'ABC', 'string', null],
      ['hr:5000', null, '', null],
      ['nonsense:1', null, '', null],
    ];
    for (const [address] of cases) {
      await typeInto(page, '#watch-address', address);
      await page.keyboard.press('Enter');
    }
    const item = (address) => page.evaluate((a) => {
      const li = [...document.querySelectorAll('#watch-list li')].find((l) => l.dataset.address === a);
      const line = [...document.querySelectorAll('#plot polyline')].find((p) => p.dataset.address === a);
      return {
        value: li?.querySelector('.value').textContent, error: li?.querySelector('.value').classList.contains('error-text'),
        datatype: li?.querySelector('.datatype').textContent,
        count: Number(line?.dataset.count ?? -1), last: line?.dataset.last, points: line?.getAttribute('points') ?? '',
      };
    }, address);
    await waitInPage(page, 'every watched address answered',
      () => [...document.querySelectorAll('#watch-list .value')].every((v) => v.textContent !== 'waiting…'));
    for (const [address, shown, datatype, plotted] of cases) {
      const got = await item(address);
      if (shown === null) {
        assert.ok(got.error, `${address} shows an error: ${got.value}`);
        assert.ok(got.value.length > 3, got.value);
        assert.equal(got.count, 0, `${address} has no points`);
        continue;
      }
      assert.equal(got.value, shown, address);
      assert.equal(got.datatype, datatype, address);
      if (plotted === null) assert.equal(got.count, 0, `${address} is not plotted`);
      else assert.equal(Number(got.last), plotted, address);
    }
    // The error text is the gateway's own for that address.
    const direct = await d.post('/read', { connection_id: id, addresses: ['hr:5000', 'nonsense:1'] });
    assert.equal((await item('hr:5000')).value, direct.json.results[0].error);
    assert.equal((await item('nonsense:1')).value, direct.json.results[1].error);

    // The device changes: the new value is beside the line and its last point within 3 s.
    const before = await item('hr:120');
    await deviceWrite(device.port, 120, 4321);
    await waitInPage(page, 'the new value shown', () => {
      const li = [...document.querySelectorAll('#watch-list li')].find((l) => l.dataset.address === 'hr:120');
      const line = [...document.querySelectorAll('#plot polyline')].find((p) => p.dataset.address === 'hr:120');
      return li.querySelector('.value').textContent === '4321' && line.dataset.last === '4321';
    }, undefined, 3000);
    const after = await item('hr:120');
    assert.ok(after.count > before.count, `points ${before.count} -> ${after.count}`);
    assert.equal(after.points.trim().split(/\s+/).length, after.count);
    // The newest point is the highest of the line: 4321 sits above every 11.
    const ys = after.points.trim().split(/\s+/).map((p) => Number(p.split(',')[1]));
    assert.equal(Math.min(...ys), ys[ys.length - 1]);

    // Every watch read is one batch of all the watched addresses.
    // (Those sent while the list was being filled hold the addresses added by then.)
    const reads = page.record.requests.filter((r) => r.url === `${ORIGIN}/read`).map((r) => JSON.parse(r.body));
    const all = cases.map((c) => c[0]);
    for (const body of reads) assert.deepEqual(body, { connection_id: id, addresses: all.slice(0, body.addresses.length) });
    assert.ok(reads.filter((b) => b.addresses.length === all.length).length >= 2);

    // A removed address leaves the list, the plot and the next batch.
    await page.click('#watch-list li[data-address="hr-string:28:3"] button');
    assert.equal(await page.$('#watch-list li[data-address="hr-string:28:3"]'), null);
    const seen = page.record.requests.length;
    await sleep(1500);
    const later = page.record.requests.slice(seen).filter((r) => r.url === `${ORIGIN}/read`).map((r) => JSON.parse(r.body).addresses);
    assert.ok(later.length >= 1);
    assert.ok(later.every((a) => !a.includes('hr-string:28:3') && a.length === all.length - 1), JSON.stringify(later));

    assert.deepEqual(page.record.requests.filter((r) => !r.url.startsWith(`${ORIGIN}/`)), [], 'requests outside the gateway');
    fs.writeFileSync(path.join(ARTIFACTS, 'status-page.png'), await page.screenshot({ fullPage: true }));

    // The connection goes from the pool: every watched address says so in place of its value.
    assert.equal((await d.post('/disconnect', { connection_id: id })).status, 200);
    const gone = (await d.post('/read', { connection_id: id, addresses: ['hr:120'] })).json.error;
    assert.match(gone, /not found/);
    await waitInPage(page, 'the lost connection shown for every address',
      (text) => [...document.querySelectorAll('#watch-list .value')].every((v) => v.textContent === text && v.classList.contains('error-text')), gone);
    assert.equal((await d.post('/connect', { protocol: 'modbus-tcp', ip: '127.0.0.1', port: device.port })).status, 200);
    await page.close();
  });

  test('the watch takes at most 20 addresses, each once', async () => {
    const id = modbusId(device.port);
    const page = await recordedPage(browser);
    await waitPage(page);
    await choose(page, 'watch-connection', id);
    for (let i = 0; i < 21; i++) {
      await typeInto(page, '#watch-address', `hr:${i}`);
      await page.keyboard.press('Enter');
    }
    assert.equal(await page.$$eval('#watch-list li', (l) => l.length), 20);
    assert.match(await page.$eval('#watch-message', (m) => m.textContent), /At most 20/);
    assert.equal(await page.$eval('#watch-address', (i) => i.value), 'hr:20', 'the refused address stays in its field');
    await typeInto(page, '#watch-address', 'hr:3');
    await page.keyboard.press('Enter');
    assert.match(await page.$eval('#watch-message', (m) => m.textContent), /watched already/);
    await waitInPage(page, 'twenty lines plotted', () => document.querySelectorAll('#plot polyline[data-count]:not([data-count="0"])').length === 20);
    await page.close();
  });

  test('read on demand; a write reaches the device only once confirmed', async () => {
    const id = modbusId(device.port);
    await deviceWrite(device.port, 130, 5);
    const page = await recordedPage(browser);
    await waitPage(page);
    await choose(page, 'rw-connection', id);
    await typeInto(page, '#rw-address', 'hr:130');
    await page.click('#read-button');
    await waitInPage(page, 'the read answer', () => document.getElementById('rw-result').textContent === 'hr:130 = 5 (int)');
    await typeInto(page, '#rw-address', 'hr:9999');
    await page.click('#read-button');
    const err = await waitInPage(page, 'the read error', () => /^Read failed: ./.test(document.getElementById('rw-result').textContent)
      && document.getElementById('rw-result').textContent);
    const direct = await d.post('/read', { connection_id: id, address: 'hr:9999' });
    assert.equal(err, `Read failed: ${direct.json.error}`);

    await typeInto(page, '#rw-address', 'hr:130');
    await typeInto(page, '#rw-value', '777');
    const writes = () => page.record.requests.filter((r) => r.url === `${ORIGIN}/write`);

    // Cancelled: the dialog named what would be written, and nothing went out.
    await page.click('#write-button');
    await waitInPage(page, 'the confirmation dialog', () => document.getElementById('write-dialog').open);
    assert.deepEqual(await page.$$eval('#write-dialog dd', (dd) => dd.map((x) => x.textContent)), [id, 'hr:130', '777']);
    await page.click('#write-cancel');
    await waitInPage(page, 'the dialog closed', () => !document.getElementById('write-dialog').open);
    await sleep(300);
    assert.equal(writes().length, 0);
    assert.equal(await deviceRead(device.port, 130), 5);
    assert.match(await page.$eval('#rw-result', (r) => r.textContent), /cancelled; nothing was sent/);

    // Escape cancels too.
    await page.click('#write-button');
    await waitInPage(page, 'the confirmation dialog', () => document.getElementById('write-dialog').open);
    await page.keyboard.press('Escape');
    await waitInPage(page, 'the dialog closed', () => !document.getElementById('write-dialog').open);
    assert.equal(writes().length, 0);
    assert.equal(await deviceRead(device.port, 130), 5);

    // Confirmed with the keyboard: Cancel has the focus, Tab moves to the write button.
    await page.click('#write-button');
    await waitInPage(page, 'the confirmation dialog', () => document.getElementById('write-dialog').open);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'write-cancel');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'write-confirm');
    await page.keyboard.press('Enter');
    await waitInPage(page, 'the write answer', () => document.getElementById('rw-result').textContent.startsWith('Written'));
    assert.equal(writes().length, 1);
    assert.deepEqual(JSON.parse(writes()[0].body), { connection_id: id, address: 'hr:130', value: 777 });
    assert.equal(await deviceRead(device.port, 130), 777);

    // A refused write shows the gateway's text.
    await typeInto(page, '#rw-value', '70000');
    await page.click('#write-button');
    await waitInPage(page, 'the confirmation dialog', () => document.getElementById('write-dialog').open);
    await page.click('#write-confirm');
    const refused = await waitInPage(page, 'the write error', () => /^Write failed: ./.test(document.getElementById('rw-result').textContent)
      && document.getElementById('rw-result').textContent);
    assert.match(refused, /out of range/);
    assert.equal(await deviceRead(device.port, 130), 777);
    await page.close();
  });

  test('the connect forms carry each protocol\'s defaults and answer the identifier or the error; disconnect asks first', async () => {
    const page = await recordedPage(browser);
    await waitPage(page);
    const defaults = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#connect-forms form')].map((f) =>
      [f.dataset.protocol, Object.fromEntries([...f.elements].filter((e) => e.name).map((e) => [e.name, e.value]))])));
    assert.deepEqual(defaults, {
      'modbus-tcp': { ip: '', port: '502', slave_id: '1', timeout_ms: '5000' },
      'modbus-rtu': { device: '', baud_rate: '19200', data_bits: '8', parity: 'E', stop_bits: '1', slave_id: '1', timeout_ms: '5000' },
      s7: { ip: '', port: '102', rack: '0', slot: '0', timeout_ms: '10000' },
      opcua: { url: '', security_policy: 'None', security_mode: '', username: '', password: '' },
    });
    // Only the chosen protocol's form is shown.
    const shown = () => page.$$eval('#connect-forms form', (fs) => fs.filter((f) => !f.hidden).map((f) => f.dataset.protocol));
    assert.deepEqual(await shown(), ['modbus-tcp']);

    const port = await freePort();
    const fresh = await startPymodbusTcp(port);
    try {
      await typeInto(page, '#modbus-tcp-ip', '127.0.0.1');
      await typeInto(page, '#modbus-tcp-port', String(port));
      await page.click('form[data-protocol="modbus-tcp"] button[type="submit"]');
      await waitInPage(page, 'the identifier', (id) => document.getElementById('connect-result').textContent === `Connected: ${id}`, modbusId(port));
      const sent = page.record.requests.filter((r) => r.url === `${ORIGIN}/connect`).map((r) => JSON.parse(r.body));
      assert.deepEqual(sent, [{ protocol: 'modbus-tcp', ip: '127.0.0.1', port, slave_id: 1, timeout_ms: 5000 }]);
      // The new connection is offered to the watch and to read and write, and gets its row.
      assert.equal(await page.$eval('#rw-connection', (s) => s.value), modbusId(port));
      await waitInPage(page, 'its row', (id) => document.querySelector(`#connections-body tr[data-connection-id="${id}"]`), modbusId(port));

      // Disconnect asks first; cancelled, the connection stays.
      const listed = async () => (await request('GET', '/connections')).json.connections.map((c) => c.connection_id);
      await choose(page, 'disconnect-connection', modbusId(port));
      await page.click('#disconnect-button');
      await waitInPage(page, 'the disconnect dialog', () => document.getElementById('disconnect-dialog').open);
      assert.equal(await page.$eval('#disconnect-name', (p) => p.textContent), modbusId(port));
      await page.keyboard.press('Enter'); // Cancel has the focus
      await waitInPage(page, 'the dialog closed', () => !document.getElementById('disconnect-dialog').open);
      assert.ok((await listed()).includes(modbusId(port)));
      assert.equal(page.record.requests.filter((r) => r.url === `${ORIGIN}/disconnect`).length, 0);
      await page.click('#disconnect-button');
      await waitInPage(page, 'the disconnect dialog', () => document.getElementById('disconnect-dialog').open);
      await page.click('#disconnect-confirm');
      await waitInPage(page, 'the row gone', (id) => !document.querySelector(`#connections-body tr[data-connection-id="${id}"]`)
        && document.getElementById('disconnect-result').textContent === `Disconnected: ${id}`, modbusId(port));
      assert.ok(!(await listed()).includes(modbusId(port)));
    } finally {
      await fresh.stop();
    }

    // Errors: a target refused by the gateway, and one whose connect fails.
    const cases = [
      ['s7', { '#s7-ip': '127.0.0.1', '#s7-rack': '9' }, { protocol: 's7', ip: '127.0.0.1', port: 102, rack: 9, slot: 0, timeout_ms: 10000 }],
      ['modbus-tcp', { '#modbus-tcp-ip': '127.0.0.1', '#modbus-tcp-port': String(await freePort()), '#modbus-tcp-timeout_ms': '500' }, null],
      ['opcua', { '#opcua-url': 'opc.tcp://127.0.0.1:1/x', '#opcua-username': 'alice' }, null],
    ];
    for (const [protocol, fields, body] of cases) {
      await page.select('#connect-protocol', protocol);
      assert.deepEqual(await shown(), [protocol]);
      for (const [sel, text] of Object.entries(fields)) await typeInto(page, sel, text);
      const n = page.record.requests.length;
      await page.click(`form[data-protocol="${protocol}"] button[type="submit"]`);
      const text = await waitInPage(page, `${protocol} error`, () => {
        const t = document.getElementById('connect-result').textContent;
        return t.startsWith('Not connected: ') && t;
      }, undefined, 15000);
      const req = page.record.requests.slice(n).find((r) => r.url === `${ORIGIN}/connect`);
      if (body) assert.deepEqual(JSON.parse(req.body), body);
      const direct = await d.post('/connect', JSON.parse(req.body));
      assert.equal(text, `Not connected: ${direct.json.error}`, protocol);
    }
    // A required field left empty is asked for before anything is sent.
    await page.select('#connect-protocol', 'modbus-rtu');
    const n = page.record.requests.length;
    await page.click('form[data-protocol="modbus-rtu"] button[type="submit"]');
    assert.equal(await page.$eval('#connect-result', (r) => r.textContent), 'Serial device path is needed.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'modbus-rtu-device');
    assert.equal(page.record.requests.slice(n).filter((r) => r.url.endsWith('/connect')).length, 0);
    await page.close();
  });

  test('axe-core finds no serious or critical violation, at desktop, laptop and tablet width, with live data and with a dialog open', async () => {
    for (const width of [1280, 1024, 768]) {
      const page = await recordedPage(browser, { width, height: 1000, bypassCSP: true });
      await waitPage(page);
      await waitInPage(page, 'the table filled', () => document.querySelectorAll('#connections-body tr').length > 0);
      await choose(page, 'watch-connection', modbusId(device.port));
      for (const a of ['hr:0', 'hr:5000']) {
        await typeInto(page, '#watch-address', a);
        await page.keyboard.press('Enter');
      }
      await waitInPage(page, 'values shown', () => [...document.querySelectorAll('#watch-list .value')].every((v) => v.textContent !== 'waiting…'));
      assert.deepEqual(await seriousAxeViolations(page), [], `at ${width} px`);
      // Readable at this width: nothing wider than the window but the table's own scroller.
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `no sideways scrolling at ${width} px`);
      assert.ok(await page.$eval('#table-wrap', (w) => w.scrollWidth <= w.clientWidth), `the table fits ${width} px without scrolling`);
      if (width === 768) {
        await choose(page, 'rw-connection', modbusId(device.port));
        await typeInto(page, '#rw-address', 'hr:140');
        await typeInto(page, '#rw-value', '1');
        await page.click('#write-button');
        await waitInPage(page, 'the confirmation dialog', () => document.getElementById('write-dialog').open);
        assert.deepEqual(await seriousAxeViolations(page), [], 'with the write dialog open');
        await page.keyboard.press('Escape');
      }
      await page.close();
    }
  });
});

describe('the status page with a token', { skip }, () => {
  const TOKEN = 'page-token-5f2c';
  let d;
  let browser;
  let dir;

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-page-'));
    const tokenFile = path.join(dir, 'token');
    fs.writeFileSync(tokenFile, `${TOKEN}\n`, { mode: 0o600 });
    d = await startDaemon({ args: ['--token-file', tokenFile] });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await d?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the page loads without the token; a 401 asks for it, a wrong one asks again, the right one fills the table', async () => {
    for (const p of ['/', '/ui/app.js', '/ui/app.css', '/ui/favicon.svg', '/favicon.ico']) {
      assert.equal((await request('GET', p)).status, 200, p);
    }
    assert.equal((await request('GET', '/connections')).status, 401);

    const page = await recordedPage(browser);
    await page.goto(`${ORIGIN}/`, { waitUntil: 'domcontentloaded' });
    await waitInPage(page, 'the token prompt', () => document.getElementById('token-dialog').open);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'token-input');
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);

    await page.type('#token-input', 'wrong-token');
    await page.keyboard.press('Enter');
    await waitInPage(page, 'the prompt back after a refused token',
      () => document.getElementById('token-dialog').open && /refused/.test(document.getElementById('token-message').textContent));

    await page.type('#token-input', TOKEN);
    await page.click('#token-save');
    await waitInPage(page, 'the table loaded', () => /^\d+ connections?, \d+ failing$/.test(document.getElementById('gateway-status').textContent));
    assert.equal(await page.evaluate(() => document.getElementById('token-dialog').open), false);
    assert.deepEqual(await page.evaluate(() => Object.fromEntries(Object.entries(sessionStorage))), { 'tarnel.token': TOKEN });
    assert.deepEqual(await page.evaluate(() => Object.keys(localStorage)), []);
    assert.equal(await page.evaluate(() => document.cookie), '');

    // Every API call from then on carries it.
    const calls = page.record.requests.filter((r) => r.url === `${ORIGIN}/connections`);
    const headers = await page.evaluate(async () => {
      const seen = [];
      const real = window.fetch;
      window.fetch = (url, init) => { seen.push(init.headers.Authorization); return real(url, init); };
      await new Promise((r) => setTimeout(r, 2500));
      window.fetch = real;
      return seen;
    });
    assert.ok(calls.length >= 3);
    assert.ok(headers.length >= 1 && headers.every((h) => h === `Bearer ${TOKEN}`), JSON.stringify(headers));

    // A token the daemon no longer takes brings the prompt back.
    await page.evaluate(() => sessionStorage.setItem('tarnel.token', 'stale-token'));
    await waitInPage(page, 'the prompt back', () => document.getElementById('token-dialog').open
      && /refused/.test(document.getElementById('token-message').textContent), undefined, 5000);
    // Cancelled: the page says what it needs and offers the prompt again.
    await page.click('#token-cancel');
    await waitInPage(page, 'the token button', () => !document.getElementById('token-button').hidden);
    await page.click('#token-button');
    await waitInPage(page, 'the prompt from the button', () => document.getElementById('token-dialog').open);
    await page.type('#token-input', TOKEN);
    await page.keyboard.press('Enter');
    await waitInPage(page, 'the table again', () => /^\d+ connections?, \d+ failing$/.test(document.getElementById('gateway-status').textContent)
      && document.getElementById('token-button').hidden);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tarnel.token')), TOKEN);

    // A new tab of the same browser starts without it: sessionStorage is per tab.
    const other = await browser.newPage();
    await other.goto(`${ORIGIN}/`, { waitUntil: 'domcontentloaded' });
    await waitInPage(other, 'the prompt in a new tab', () => document.getElementById('token-dialog').open);
    await other.close();
    await page.close();
  });
});
