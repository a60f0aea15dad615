// The gateway's status page: the connection table from GET /connections,
// connecting, watching addresses live, and reading and writing one address.
// Everything goes to the page's own origin; the token, when the gateway
// asks for one, lives in sessionStorage only.
'use strict';

(() => {
  const TOKEN_KEY = 'tarnel.token';
  const REFRESH_MS = 2000;
  const WATCH_MS = 1000;
  const WINDOW_MS = 10 * 60 * 1000;
  const MAX_WATCHED = 20;
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const COLORS = ['#1f5fa8', '#c0392b', '#1e7b3c', '#7b3fa0', '#a0522d', '#0e6f77', '#b03a78', '#5d6d1e', '#444f5a', '#b35c00'];

  const $ = (id) => document.getElementById(id);

  function el(tag, props = {}, children = []) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === 'text') node.textContent = v;
      else if (k === 'dataset') Object.assign(node.dataset, v);
      else if (k in node && typeof v !== 'string') node[k] = v;
      else node.setAttribute(k, v);
    }
    for (const c of children) node.append(c);
    return node;
  }

  function svg(tag, attrs = {}) {
    const node = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
    return node;
  }

  // ---- Calls to the gateway, with the token prompt on 401 ----

  class TokenNeeded extends Error {
    constructor() { super('The gateway needs its access token.'); }
  }

  let tokenPrompt = null;
  let tokenDeclined = false;

  function storedToken() {
    try { return sessionStorage.getItem(TOKEN_KEY); } catch { return null; }
  }

  // Opens the token dialog once, however many calls were refused meanwhile;
  // resolves true when a token was entered, false when the user cancelled.
  function askToken(refused) {
    if (tokenPrompt) return tokenPrompt;
    const dialog = $('token-dialog');
    const input = $('token-input');
    $('token-message').textContent = refused
      ? 'The gateway refused that token. Enter the token again.'
      : 'The gateway asks for its access token.';
    input.value = '';
    tokenPrompt = new Promise((resolve) => {
      dialog.addEventListener('close', () => {
        tokenPrompt = null;
        const token = input.value.trim();
        input.value = '';
        if (dialog.returnValue === 'save' && token) {
          try { sessionStorage.setItem(TOKEN_KEY, token); } catch { /* storage off: nothing kept */ }
          tokenDeclined = false;
          $('token-button').hidden = true;
          resolve(true);
        } else {
          tokenDeclined = true;
          $('token-button').hidden = false;
          resolve(false);
        }
      }, { once: true });
    });
    dialog.returnValue = '';
    dialog.showModal();
    input.focus();
    return tokenPrompt;
  }

  // One call. `prompt` false lets a background refresh fail quietly once the
  // user has declined to give a token, instead of opening the dialog again.
  async function api(method, path, body, { prompt = true } = {}) {
    for (;;) {
      const token = storedToken();
      const headers = { Accept: 'application/json' };
      if (body !== undefined) headers['Content-Type'] = 'application/json';
      if (token) headers.Authorization = `Bearer ${token}`;
      const res = await fetch(path, {
        method, headers, cache: 'no-store', credentials: 'same-origin',
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      if (res.status === 401) {
        // Another call may have got a new token while this one was out.
        if (storedToken() !== token) continue;
        if (!prompt && tokenDeclined) throw new TokenNeeded();
        if (!(await askToken(Boolean(token)))) throw new TokenNeeded();
        continue;
      }
      const text = await res.text();
      let json;
      try { json = JSON.parse(text); } catch { json = undefined; }
      return { status: res.status, ok: res.ok, json, text };
    }
  }

  function failureText(res) {
    if (res.json && typeof res.json.error === 'string' && res.json.error) return res.json.error;
    return `${res.status}: ${res.text.trim() || 'no answer text'}`;
  }

  const setStatus = (text) => {
    const s = $('gateway-status');
    if (s.textContent !== text) s.textContent = text;
  };

  // ---- Connection table ----

  let connections = [];
  let sortKey = 'connection_id';
  let sortDir = 1;

  const time = (iso) => (iso ? Date.parse(iso) : NaN);
  function lastCallFailed(c) {
    if (!c.last_error_time) return false;
    return !c.last_success || time(c.last_error_time) >= time(c.last_success);
  }
  const stateOf = (c) => (!c.connected ? 'Not connected' : lastCallFailed(c) ? 'Failing' : 'Connected');
  const isFailing = (c) => !c.connected || lastCallFailed(c);

  const sortValue = {
    connection_id: (c) => c.connection_id,
    protocol: (c) => c.protocol,
    state: (c) => stateOf(c),
    last_success: (c) => (c.last_success ? time(c.last_success) : null),
    failures: (c) => c.failures,
    last_error: (c) => c.last_error,
    round_trip: (c) => c.round_trip_p50_ms,
  };

  // Plain character order, the order in which the gateway lists identifiers.
  const byText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

  function compare(a, b) {
    const va = sortValue[sortKey](a);
    const vb = sortValue[sortKey](b);
    // Empty cells go last whichever way the column is sorted.
    if (va == null || vb == null) return va == null && vb == null ? 0 : va == null ? 1 : -1;
    const d = typeof va === 'number' && typeof vb === 'number' ? va - vb : byText(String(va), String(vb));
    return (d || byText(a.connection_id, b.connection_id)) * sortDir;
  }

  function ago(ms) {
    const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
    if (s < 60) return `${s} s ago`;
    if (s < 3600) return `${Math.floor(s / 60)} min ago`;
    if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
    return `${Math.floor(s / 86400)} d ago`;
  }

  function timeCell(iso) {
    if (!iso) return el('td', { class: 'none', text: 'never' });
    const t = time(iso);
    return el('td', { class: 'when' }, [
      el('time', { datetime: iso, title: iso, text: new Date(t).toLocaleTimeString() }), ' ', el('span', { class: 'ago', text: `(${ago(t)})` }),
    ]);
  }

  // An identifier may wrap after its colons, slashes and hashes rather than mid-number.
  const breakable = (text) => text.split(/(?<=[:/#])/).flatMap((part, i) => (i ? [document.createElement('wbr'), part] : [part]));

  const ms = (v) => (v == null ? '–' : `${v < 10 ? v.toFixed(1) : Math.round(v)} ms`);

  function renderTable() {
    const failingOnly = $('failing-only').checked;
    const rows = connections.filter((c) => !failingOnly || isFailing(c)).sort(compare);
    const body = $('connections-body');
    body.replaceChildren(...rows.map((c) => {
      const state = stateOf(c);
      const stateClass = state === 'Connected' ? 'ok' : 'bad';
      return el('tr', { dataset: { connectionId: c.connection_id } }, [
        el('th', { scope: 'row', class: 'id' }, breakable(c.connection_id)),
        el('td', { class: 'protocol', text: c.protocol }),
        el('td', { dataset: { state: stateClass } }, [el('span', { class: `state ${stateClass}`, text: state })]),
        timeCell(c.last_success),
        el('td', { class: 'num', text: String(c.failures) }),
        c.last_error
          ? el('td', { class: 'error-text', text: c.last_error, title: c.last_error_time ? `at ${c.last_error_time}` : '' })
          : el('td', { class: 'none', text: 'none' }),
        el('td', { class: 'num rt', text: c.round_trip_p50_ms == null ? 'not measured' : `${ms(c.round_trip_p50_ms)} / ${ms(c.round_trip_p99_ms)}` }),
      ]);
    }));
    const empty = $('connections-empty');
    empty.hidden = rows.length > 0;
    empty.textContent = connections.length === 0
      ? 'No connections yet. Connect to a device below.'
      : 'No connection is failing.';
    for (const th of document.querySelectorAll('#connections th[data-key]')) {
      if (th.dataset.key === sortKey) th.setAttribute('aria-sort', sortDir > 0 ? 'ascending' : 'descending');
      else th.removeAttribute('aria-sort');
    }
  }

  // The connection pickers list the pool's identifiers and keep their choice.
  function renderConnectionSelects(extra) {
    const ids = new Set(connections.map((c) => c.connection_id));
    if (extra) ids.add(extra);
    for (const select of document.querySelectorAll('.connection-select')) {
      const chosen = select.value;
      const wanted = [...ids].sort();
      const current = [...select.options].map((o) => o.value).filter(Boolean);
      if (current.join('\n') !== wanted.join('\n') || select.options.length === 0) {
        const keep = chosen && !ids.has(chosen) ? [chosen, ...wanted] : wanted;
        select.replaceChildren(
          el('option', { value: '', text: keep.length ? 'Choose a connection' : 'No connection yet' }),
          ...keep.map((id) => el('option', { value: id, text: id })),
        );
        select.value = chosen;
      }
      if (!select.value && extra) {
        select.value = extra;
        select.dispatchEvent(new Event('change'));
      }
    }
  }

  let refreshing = false;
  async function refresh() {
    if (refreshing) return;
    refreshing = true;
    try {
      const res = await api('GET', '/connections', undefined, { prompt: false });
      if (!res.ok || !res.json || !Array.isArray(res.json.connections)) {
        setStatus(`The connection list failed: ${failureText(res)}`);
        return;
      }
      connections = res.json.connections;
      renderTable();
      renderConnectionSelects();
      $('refreshed').textContent = `last at ${new Date().toLocaleTimeString()}`;
      setStatus(`${connections.length} connection${connections.length === 1 ? '' : 's'}, ${connections.filter(isFailing).length} failing`);
    } catch (e) {
      setStatus(e instanceof TokenNeeded ? e.message : `The gateway does not answer: ${e.message}`);
    } finally {
      refreshing = false;
    }
  }

  // ---- Connect forms ----

  const num = (name, label, value, min, max) => ({ name, label, type: 'number', value, min, max });
  const choice = (name, label, value, options) => ({ name, label, type: 'select', value, options });
  const PROTOCOLS = {
    'modbus-tcp': [
      { name: 'ip', label: 'IP address or host', required: true, placeholder: '192.168.1.20' },
      num('port', 'Port', '502', 1, 65535),
      num('slave_id', 'Slave id', '1', 1, 255),
      num('timeout_ms', 'Timeout (ms)', '5000', 1, 86400000),
    ],
    'modbus-rtu': [
      { name: 'device', label: 'Serial device path', required: true, placeholder: '/dev/ttyUSB0' },
      num('baud_rate', 'Baud rate', '19200', 1, 10000000),
      choice('data_bits', 'Data bits', '8', [['8', '8'], ['7', '7'], ['6', '6'], ['5', '5']]),
      choice('parity', 'Parity', 'E', [['E', 'Even (E)'], ['O', 'Odd (O)'], ['N', 'None (N)']]),
      choice('stop_bits', 'Stop bits', '1', [['1', '1'], ['2', '2']]),
      num('slave_id', 'Slave id', '1', 1, 255),
      num('timeout_ms', 'Timeout (ms)', '5000', 1, 86400000),
    ],
    s7: [
      { name: 'ip', label: 'IP address or host', required: true, placeholder: '192.168.1.30' },
      num('port', 'Port', '102', 1, 65535),
      num('rack', 'Rack (0–7)', '0', 0, 7),
      num('slot', 'Slot (0–31)', '0', 0, 31),
      num('timeout_ms', 'Timeout (ms)', '10000', 1, 86400000),
    ],
    opcua: [
      { name: 'url', label: 'Endpoint URL', required: true, placeholder: 'opc.tcp://192.168.1.40:4840' },
      choice('security_policy', 'Security policy', 'None',
        ['None', 'Basic256Sha256', 'Aes128_Sha256_RsaOaep', 'Aes256_Sha256_RsaPss'].map((p) => [p, p])),
      choice('security_mode', 'Security mode', '', [['', 'Default for the policy'], ['None', 'None'], ['Sign', 'Sign'], ['SignAndEncrypt', 'SignAndEncrypt']]),
      { name: 'username', label: 'User name (empty: anonymous)' },
      { name: 'password', label: 'Password', type: 'password' },
    ],
  };

  function buildConnectForms() {
    const holder = $('connect-forms');
    for (const [protocol, fields] of Object.entries(PROTOCOLS)) {
      const form = el('form', { class: 'fields connect-form', novalidate: true, dataset: { protocol } });
      form.setAttribute('aria-label', `Connect with ${$('connect-protocol').querySelector(`option[value="${protocol}"]`).textContent}`);
      for (const f of fields) {
        const id = `${protocol}-${f.name}`;
        let input;
        if (f.type === 'select') {
          input = el('select', { id, name: f.name }, f.options.map(([v, t]) => el('option', { value: v, text: t })));
          input.value = f.value;
        } else {
          input = el('input', { id, name: f.name, type: f.type ?? 'text', autocomplete: 'off', spellcheck: 'false' });
          if (f.type === 'number') { input.min = String(f.min); input.max = String(f.max); input.step = '1'; }
          if (f.value !== undefined) { input.value = f.value; input.defaultValue = f.value; }
          if (f.placeholder) input.placeholder = f.placeholder;
          if (f.required) input.required = true;
          if (f.type === 'password') input.autocomplete = 'new-password';
        }
        form.append(el('div', { class: 'field' }, [el('label', { for: id, text: f.label }), input]));
      }
      form.append(el('div', { class: 'field action' }, [el('button', { type: 'submit', text: 'Connect' })]));
      form.hidden = protocol !== $('connect-protocol').value;
      form.addEventListener('submit', (e) => { e.preventDefault(); connect(form, protocol); });
      holder.append(form);
    }
    $('connect-protocol').addEventListener('change', () => {
      for (const form of holder.querySelectorAll('form')) form.hidden = form.dataset.protocol !== $('connect-protocol').value;
    });
  }

  async function connect(form, protocol) {
    const out = $('connect-result');
    const body = { protocol };
    for (const f of PROTOCOLS[protocol]) {
      const input = form.elements[f.name];
      const raw = f.type === 'password' ? input.value : input.value.trim();
      if (f.required && !raw) {
        out.className = 'message bad';
        out.textContent = `${f.label} is needed.`;
        input.focus();
        return;
      }
      if (raw === '') continue;
      if (f.type === 'number' || f.name === 'data_bits' || f.name === 'stop_bits') {
        const n = Number(raw);
        if (!Number.isInteger(n)) {
          out.className = 'message bad';
          out.textContent = `${f.label} takes a whole number.`;
          input.focus();
          return;
        }
        body[f.name] = n;
      } else {
        body[f.name] = raw;
      }
    }
    out.className = 'message';
    out.textContent = 'Connecting…';
    try {
      const res = await api('POST', '/connect', body);
      if (res.ok && res.json && res.json.connection_id) {
        out.className = 'message ok';
        out.textContent = `Connected: ${res.json.connection_id}`;
        renderConnectionSelects(res.json.connection_id);
        refresh();
      } else {
        out.className = 'message bad';
        out.textContent = `Not connected: ${failureText(res)}`;
      }
    } catch (e) {
      out.className = 'message bad';
      out.textContent = `Not connected: ${e.message}`;
    }
  }

  // ---- Watch: one batch read a second, plotted over the last 10 minutes ----

  const watch = { connection: '', items: [], busy: false, nextColor: 0 };

  function showValue(item) {
    const { valueEl, typeEl } = item;
    if (item.error) {
      valueEl.textContent = item.error;
      valueEl.className = 'value error-text';
      typeEl.textContent = '';
      return;
    }
    valueEl.className = 'value';
    if (item.datatype === '') { valueEl.textContent = 'waiting…'; typeEl.textContent = ''; return; }
    valueEl.textContent = typeof item.value === 'string' ? item.value
      : item.value === null ? 'null' : JSON.stringify(item.value);
    typeEl.textContent = item.datatype;
  }

  function addWatch(address) {
    const msg = $('watch-message');
    if (!watch.connection) { msg.textContent = 'Choose a connection first.'; $('watch-connection').focus(); return false; }
    if (!address) { msg.textContent = 'Give an address to watch.'; return false; }
    if (watch.items.some((i) => i.address === address)) { msg.textContent = `${address} is watched already.`; return false; }
    if (watch.items.length >= MAX_WATCHED) { msg.textContent = `At most ${MAX_WATCHED} addresses can be watched at once.`; return false; }
    const index = watch.nextColor++;
    const item = {
      address, color: COLORS[index % COLORS.length], dash: index >= COLORS.length ? '6 3' : '',
      points: [], value: null, datatype: '', error: '',
    };
    const swatch = svg('svg', { class: 'swatch', viewBox: '0 0 24 12', width: 24, height: 12, 'aria-hidden': 'true', focusable: 'false' });
    const line = svg('line', { x1: 0, y1: 6, x2: 24, y2: 6, stroke: item.color, 'stroke-width': 3 });
    if (item.dash) line.setAttribute('stroke-dasharray', item.dash);
    swatch.append(line);
    item.valueEl = el('span', { class: 'value' });
    item.typeEl = el('span', { class: 'datatype' });
    const remove = el('button', { type: 'button', class: 'secondary small', text: 'Remove', 'aria-label': `Remove ${address}` });
    remove.addEventListener('click', () => {
      watch.items = watch.items.filter((i) => i !== item);
      item.li.remove();
      drawPlot();
      msg.textContent = `${address} is no longer watched.`;
      $('watch-address').focus();
    });
    item.li = el('li', { dataset: { address } }, [
      swatch, el('span', { class: 'address', text: address }), item.valueEl, item.typeEl, remove,
    ]);
    showValue(item);
    watch.items.push(item);
    $('watch-list').append(item.li);
    msg.textContent = `Watching ${address}.`;
    drawPlot();
    pollWatch();
    return true;
  }

  function plotNumber(value) {
    if (typeof value === 'boolean') return value ? 1 : 0;
    if (typeof value === 'number' && Number.isFinite(value)) return value;
    return null;
  }

  async function pollWatch() {
    if (watch.busy || !watch.connection || watch.items.length === 0) return;
    watch.busy = true;
    const items = watch.items.slice();
    const connection = watch.connection;
    let results;
    let failure = '';
    try {
      const res = await api('POST', '/read', { connection_id: connection, addresses: items.map((i) => i.address) }, { prompt: false });
      if (res.ok && res.json && Array.isArray(res.json.results)) results = res.json.results;
      else failure = failureText(res);
    } catch (e) {
      failure = e.message;
    } finally {
      watch.busy = false;
    }
    if (connection !== watch.connection) return;
    const now = Date.now();
    items.forEach((item, n) => {
      const r = results ? results[n] : undefined;
      if (!r || r.error) {
        item.error = r ? r.error : failure || 'no answer for this address';
      } else {
        item.error = '';
        item.value = r.value;
        item.datatype = r.datatype;
        const y = plotNumber(r.value);
        if (y !== null) item.points.push([now, y]);
      }
      showValue(item);
    });
    drawPlot();
  }

  function niceTicks(lo, hi, count) {
    const span = hi - lo;
    const raw = span / count;
    const mag = 10 ** Math.floor(Math.log10(raw));
    const step = [1, 2, 2.5, 5, 10].map((m) => m * mag).find((s) => span / s <= count) ?? 10 * mag;
    const ticks = [];
    for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) ticks.push(Number(v.toPrecision(12)));
    return ticks;
  }

  const fmtTick = (v) => (Math.abs(v) >= 1e6 || (Math.abs(v) < 1e-3 && v !== 0) ? v.toExponential(1) : String(v));

  function drawPlot() {
    const plot = $('plot');
    const W = 720, H = 260, L = 64, R = 10, T = 12, B = 30;
    const now = Date.now();
    for (const item of watch.items) {
      while (item.points.length && item.points[0][0] < now - WINDOW_MS) item.points.shift();
    }
    // The time axis grows with the data from one minute up to ten, so that
    // a fresh watch is not squeezed against the right edge.
    const firsts = watch.items.filter((i) => i.points.length).map((i) => i.points[0][0]);
    const span = Math.min(WINDOW_MS, Math.max(60000, firsts.length ? now - Math.min(...firsts) : 0));
    const from = now - span;
    const all = watch.items.flatMap((i) => i.points.map((p) => p[1]));
    let lo = all.length ? Math.min(...all) : 0;
    let hi = all.length ? Math.max(...all) : 1;
    if (lo === hi) { lo -= 1; hi += 1; }
    const pad = (hi - lo) * 0.05;
    lo -= pad; hi += pad;
    const x = (t) => (L + ((t - from) / span) * (W - L - R)).toFixed(1);
    const y = (v) => (T + ((hi - v) / (hi - lo)) * (H - T - B)).toFixed(1);

    const parts = [svg('rect', { x: L, y: T, width: W - L - R, height: H - T - B, fill: '#ffffff', stroke: '#8a949e' })];
    for (const v of niceTicks(lo, hi, 5)) {
      parts.push(svg('line', { x1: L, x2: W - R, y1: y(v), y2: y(v), stroke: '#e1e5ea' }));
      const label = svg('text', { x: L - 6, y: Number(y(v)) + 4, 'text-anchor': 'end', class: 'tick' });
      label.textContent = fmtTick(v);
      parts.push(label);
    }
    for (const [back, anchor] of [[span, 'start'], [span / 2, 'middle'], [0, 'end']]) {
      const label = svg('text', { x: x(now - back), y: H - 10, 'text-anchor': anchor, class: 'tick' });
      label.textContent = back === 0 ? 'now' : back >= 60000 ? `−${Number((back / 60000).toFixed(1))} min` : `−${Math.round(back / 1000)} s`;
      parts.push(label);
    }
    for (const item of watch.items) {
      const line = svg('polyline', {
        points: item.points.map(([t, v]) => `${x(t)},${y(v)}`).join(' '),
        fill: 'none', stroke: item.color, 'stroke-width': 2, 'stroke-linejoin': 'round',
        'data-address': item.address, 'data-count': item.points.length,
        'data-last': item.points.length ? item.points[item.points.length - 1][1] : '',
      });
      if (item.dash) line.setAttribute('stroke-dasharray', item.dash);
      parts.push(line);
      const last = item.points[item.points.length - 1];
      if (last) parts.push(svg('circle', { cx: x(last[0]), cy: y(last[1]), r: 3, fill: item.color }));
    }
    if (!watch.items.length) {
      const hint = svg('text', { x: (W + L) / 2, y: H / 2, 'text-anchor': 'middle', class: 'tick' });
      hint.textContent = 'Add an address to plot it';
      parts.push(hint);
    }
    plot.replaceChildren(...parts);
  }

  function setWatchConnection(id) {
    if (id === watch.connection) return;
    watch.connection = id;
    for (const item of watch.items) {
      item.points = [];
      item.error = '';
      item.datatype = '';
      showValue(item);
    }
    drawPlot();
    pollWatch();
  }

  // ---- Read and write one address ----

  function parseValue(text) {
    const t = text.trim();
    if (t === '') return { ok: false };
    try { return { ok: true, value: JSON.parse(t) }; } catch { return { ok: true, value: text }; }
  }

  function rwTarget() {
    const out = $('rw-result');
    const connection = $('rw-connection').value;
    const address = $('rw-address').value.trim();
    if (!connection) { out.className = 'message bad'; out.textContent = 'Choose a connection first.'; $('rw-connection').focus(); return null; }
    if (!address) { out.className = 'message bad'; out.textContent = 'Give an address.'; $('rw-address').focus(); return null; }
    return { connection, address };
  }

  async function readOne() {
    const target = rwTarget();
    if (!target) return;
    const out = $('rw-result');
    out.className = 'message';
    out.textContent = `Reading ${target.address}…`;
    try {
      const res = await api('POST', '/read', { connection_id: target.connection, address: target.address });
      if (res.ok && res.json && !res.json.error) {
        const v = typeof res.json.value === 'string' ? res.json.value : JSON.stringify(res.json.value);
        out.className = 'message ok';
        out.textContent = `${target.address} = ${v} (${res.json.datatype})`;
      } else {
        out.className = 'message bad';
        out.textContent = `Read failed: ${failureText(res)}`;
      }
    } catch (e) {
      out.className = 'message bad';
      out.textContent = `Read failed: ${e.message}`;
    }
  }

  function confirmWrite(target, value) {
    const dialog = $('write-dialog');
    $('confirm-connection').textContent = target.connection;
    $('confirm-address').textContent = target.address;
    $('confirm-value').textContent = JSON.stringify(value);
    dialog.returnValue = '';
    return new Promise((resolve) => {
      dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'), { once: true });
      dialog.showModal();
      $('write-cancel').focus();
    });
  }

  async function writeOne() {
    const target = rwTarget();
    if (!target) return;
    const out = $('rw-result');
    const parsed = parseValue($('rw-value').value);
    if (!parsed.ok) { out.className = 'message bad'; out.textContent = 'Give a value to write.'; $('rw-value').focus(); return; }
    if (!(await confirmWrite(target, parsed.value))) {
      out.className = 'message';
      out.textContent = 'Write cancelled; nothing was sent.';
      $('write-button').focus();
      return;
    }
    $('write-button').focus();
    out.className = 'message';
    out.textContent = `Writing ${target.address}…`;
    try {
      const res = await api('POST', '/write', { connection_id: target.connection, address: target.address, value: parsed.value });
      if (res.ok && res.json && res.json.status === 'success') {
        out.className = 'message ok';
        out.textContent = `Written: ${target.address} = ${JSON.stringify(parsed.value)}`;
      } else {
        out.className = 'message bad';
        out.textContent = `Write failed: ${failureText(res)}`;
      }
    } catch (e) {
      out.className = 'message bad';
      out.textContent = `Write failed: ${e.message}`;
    }
  }

  // ---- Disconnect, after a confirmation ----

  async function disconnect() {
    const out = $('disconnect-result');
    const id = $('disconnect-connection').value;
    if (!id) { out.className = 'message bad'; out.textContent = 'Choose a connection first.'; $('disconnect-connection').focus(); return; }
    const dialog = $('disconnect-dialog');
    $('disconnect-name').textContent = id;
    dialog.returnValue = '';
    const confirmed = await new Promise((resolve) => {
      dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'), { once: true });
      dialog.showModal();
      $('disconnect-cancel').focus();
    });
    $('disconnect-button').focus();
    if (!confirmed) { out.className = 'message'; out.textContent = 'Nothing was disconnected.'; return; }
    try {
      const res = await api('POST', '/disconnect', { connection_id: id });
      if (res.ok) {
        out.className = 'message ok';
        out.textContent = `Disconnected: ${id}`;
        $('disconnect-connection').value = '';
        refresh();
      } else {
        out.className = 'message bad';
        out.textContent = `Disconnect failed: ${failureText(res)}`;
      }
    } catch (e) {
      out.className = 'message bad';
      out.textContent = `Disconnect failed: ${e.message}`;
    }
  }

  // ---- Wiring ----

  function start() {
    buildConnectForms();
    renderConnectionSelects();
    renderTable();
    drawPlot();

    for (const th of document.querySelectorAll('#connections th[data-key]')) {
      th.querySelector('button').addEventListener('click', () => {
        if (sortKey === th.dataset.key) sortDir = -sortDir;
        else { sortKey = th.dataset.key; sortDir = 1; }
        renderTable();
      });
    }
    $('failing-only').addEventListener('change', renderTable);
    // Cancel is no submit button, so that Enter in the token field uses the token.
    $('token-cancel').addEventListener('click', () => $('token-dialog').close('cancel'));
    $('token-button').addEventListener('click', async () => {
      if (await askToken(false)) refresh();
    });

    $('watch-connection').addEventListener('change', (e) => setWatchConnection(e.target.value));
    $('watch-form').addEventListener('submit', (e) => {
      e.preventDefault();
      if (addWatch($('watch-address').value.trim())) $('watch-address').value = '';
    });

    $('rw-form').addEventListener('submit', (e) => { e.preventDefault(); readOne(); });
    $('write-button').addEventListener('click', writeOne);
    $('disconnect-form').addEventListener('submit', (e) => { e.preventDefault(); disconnect(); });

    refresh();
    setInterval(refresh, REFRESH_MS);
    setInterval(() => { pollWatch(); if (!watch.busy) drawPlot(); }, WATCH_MS);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
