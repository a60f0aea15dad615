// A Sparkplug host application built on MQTT.js and the sparkplug-payload
// codec, independent of the edge node under test. It subscribes to every
// Sparkplug topic, decodes and records each message with its arrival time,
// and checks each one as it arrives against the session rules of the edge
// nodes it hears; what breaks a rule goes to `violations`, which the tests
// expect empty.
import mqtt from 'mqtt';
import sparkplugPayload from 'sparkplug-payload';

const codec = sparkplugPayload.get('spBv1.0');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A Long or bigint from the codec as a Number; anything else as it is.
export function num(v) {
  if (v === null || v === undefined) return v;
  if (typeof v === 'object' && typeof v.toNumber === 'function') return v.toNumber();
  if (typeof v === 'bigint') return Number(v);
  return v;
}

export function encode(payload) { return Buffer.from(codec.encodePayload(payload)); }
export function decode(bytes) { return codec.decodePayload(new Uint8Array(bytes)); }

// Splits a topic of the namespace into its parts, or null.
export function parseTopic(topic) {
  const p = topic.split('/');
  if (p[0] !== 'spBv1.0') return null;
  if (p[1] === 'STATE' && p.length === 3) return { kind: 'STATE', hostId: p[2] };
  if (p.length === 4 || p.length === 5) return { group: p[1], kind: p[2], node: p[3], device: p[4] ?? null };
  return null;
}

// Reads protobuf wire format far enough to list, per metric (field 2 of
// the payload), its fields by number: a varint as a BigInt, a
// length-delimited field as bytes, fixed-width ones as bytes. The codec
// hides some of them (is_null, 7, and a missing value both read as null).
export function rawMetricFields(bytes) {
  const varint = (buf, at) => {
    let v = 0n; let shift = 0n; let i = at;
    for (;;) {
      const b = buf[i++];
      v |= BigInt(b & 0x7f) << shift;
      if (!(b & 0x80)) return [v, i];
      shift += 7n;
    }
  };
  const fields = (buf, visit) => {
    let i = 0;
    while (i < buf.length) {
      let key; [key, i] = varint(buf, i);
      const field = Number(key >> 3n); const wire = Number(key & 7n);
      if (wire === 0) { let v; [v, i] = varint(buf, i); visit(field, v); }
      else if (wire === 1) { visit(field, buf.subarray(i, i + 8)); i += 8; }
      else if (wire === 5) { visit(field, buf.subarray(i, i + 4)); i += 4; }
      else if (wire === 2) { let len; [len, i] = varint(buf, i); visit(field, buf.subarray(i, i + Number(len))); i += Number(len); }
      else throw new Error(`wire type ${wire}`);
    }
  };
  const metrics = [];
  fields(bytes, (field, v) => {
    if (field !== 2) return;
    const m = new Map();
    fields(v, (f, x) => m.set(f, x));
    metrics.push(m);
  });
  return metrics;
}

// Per metric, whether it carries is_null true.
export function rawNullFlags(bytes) {
  return rawMetricFields(bytes).map((m) => m.get(7) === 1n);
}

const metricByName = (payload, name) => (payload?.metrics ?? []).find((m) => m.name === name);

// Connects to `url` with a clean session and subscribes to spBv1.0/#.
export async function startHost(url, { clientId = `host-${process.pid}-${Math.random().toString(16).slice(2, 8)}`, reconnectPeriod = 50 } = {}) {
  const messages = [];
  const violations = [];
  const nodes = new Map();      // "group/node" -> the session the host follows
  const waiters = new Set();
  let subscribed = 0;           // subscriptions granted since start, one per (re)connect

  const client = mqtt.connect(url, { clientId, clean: true, reconnectPeriod, connectTimeout: 5000, protocolVersion: 4, resubscribe: false });
  client.on('error', () => {});
  client.on('connect', () => {
    // A host that was away knows nothing about the sessions it missed.
    for (const st of nodes.values()) st.synced = false;
    client.subscribe('spBv1.0/#', { qos: 1 }, (err) => { if (!err) { subscribed++; wake(); } });
  });
  client.on('message', (topic, bytes, packet) => onMessage(topic, bytes, packet));

  function wake() { for (const w of waiters) w(); }

  function violation(msg, text) {
    violations.push(`${msg.topic} (#${msg.index}, seq ${msg.seq}): ${text}`);
  }

  function nodeState(msg) {
    const key = `${msg.group}/${msg.node}`;
    let st = nodes.get(key);
    if (!st) { st = { synced: true, session: null }; nodes.set(key, st); }
    return st;
  }

  function checkMetrics(msg, { needType }) {
    for (const m of msg.payload.metrics ?? []) {
      if (m.timestamp === undefined || m.timestamp === null) violation(msg, `metric ${m.name} has no timestamp`);
      if (needType && (m.type === undefined || m.type === null)) violation(msg, `metric ${m.name} has no datatype`);
    }
  }

  function check(msg) {
    const st = nodeState(msg);
    const s = st.session;
    switch (msg.kind) {
      case 'NBIRTH': {
        if (msg.seq !== 0) violation(msg, `NBIRTH seq ${msg.seq}, not 0`);
        const bd = metricByName(msg.payload, 'bdSeq');
        const rebirth = metricByName(msg.payload, 'Node Control/Rebirth');
        if (!bd) violation(msg, 'NBIRTH without bdSeq');
        if (!rebirth) violation(msg, 'NBIRTH without Node Control/Rebirth');
        checkMetrics(msg, { needType: true });
        st.synced = true;
        st.session = { bdSeq: num(bd?.value), lastSeq: msg.seq ?? 0, born: new Set(), dead: new Set() };
        return;
      }
      case 'NDEATH': {
        const bd = metricByName(msg.payload, 'bdSeq');
        if (!bd) violation(msg, 'NDEATH without bdSeq');
        if (msg.seq !== undefined) violation(msg, `NDEATH carries seq ${msg.seq}`);
        if (st.synced && s && bd && num(bd.value) !== s.bdSeq) {
          violation(msg, `NDEATH bdSeq ${num(bd.value)}, the NBIRTH had ${s.bdSeq}`);
        }
        st.session = null;
        return;
      }
      case 'NCMD': case 'DCMD':
        return;
      default:
        break;
    }
    if (!st.synced) return; // the host missed this session's birth: nothing to check against
    if (!s) { violation(msg, `${msg.kind} before the session's NBIRTH`); return; }
    if (msg.seq === undefined) violation(msg, `${msg.kind} without seq`);
    else if (msg.seq !== (s.lastSeq + 1) % 256) violation(msg, `seq ${msg.seq} after ${s.lastSeq}`);
    if (msg.seq !== undefined) s.lastSeq = msg.seq;
    switch (msg.kind) {
      case 'DBIRTH':
        checkMetrics(msg, { needType: true });
        s.born.add(msg.device);
        break;
      case 'DDATA':
        if (!s.born.has(msg.device)) violation(msg, `DDATA for ${msg.device} before its DBIRTH`);
        checkMetrics(msg, { needType: false });
        break;
      case 'NDATA':
        checkMetrics(msg, { needType: false });
        break;
      case 'DDEATH':
        if (!s.born.has(msg.device)) violation(msg, `DDEATH for ${msg.device}, which is not born`);
        s.born.delete(msg.device);
        break;
      default:
        violation(msg, `unknown message type ${msg.kind}`);
    }
  }

  function onMessage(topic, bytes, packet) {
    const at = Date.now();
    const parts = parseTopic(topic);
    const msg = { index: messages.length, topic, at, qos: packet.qos, retain: packet.retain, raw: Buffer.from(bytes), ...(parts ?? { kind: '?' }) };
    if (msg.kind === 'STATE') {
      try { msg.state = bytes.length ? JSON.parse(bytes.toString('utf8')) : null; } catch { msg.state = undefined; }
    } else {
      try {
        msg.payload = decode(bytes);
        msg.seq = msg.payload.seq === undefined || msg.payload.seq === null ? undefined : num(msg.payload.seq);
        msg.metrics = Object.fromEntries((msg.payload.metrics ?? []).map((m) => [m.name, m]));
      } catch (e) {
        msg.payload = null;
        // Commands come from hosts (this one sends broken ones on purpose).
        if (msg.kind !== 'NCMD' && msg.kind !== 'DCMD') violations.push(`${topic}: payload does not decode: ${e.message}`);
      }
      if (msg.payload) check(msg);
    }
    messages.push(msg);
    wake();
  }

  const host = {
    client,
    messages,
    violations,
    // Index of the next message to arrive: a mark for `waitFor({ from })`.
    mark: () => messages.length,
    since: (from = 0, pred = () => true) => messages.slice(from).filter(pred),
    // Waits for the first message from index `from` on that satisfies `pred`.
    async waitFor(pred, { from = 0, timeoutMs = 15000, what = 'a matching message' } = {}) {
      const deadline = Date.now() + timeoutMs;
      for (let i = from; ;) {
        for (; i < messages.length; i++) if (pred(messages[i])) return messages[i];
        const left = deadline - Date.now();
        if (left <= 0) {
          const seen = messages.slice(from).map((m) => `${m.topic} seq=${m.seq}`).slice(-30).join('\n  ');
          throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}; seen since mark:\n  ${seen}`);
        }
        await new Promise((resolve) => {
          const done = () => { waiters.delete(done); clearTimeout(t); resolve(); };
          const t = setTimeout(done, Math.min(left, 200));
          waiters.add(done);
        });
      }
    },
    // Waits until `count` messages from `from` on satisfy `pred`; returns them.
    async waitForCount(pred, count, opts = {}) {
      const got = [];
      let from = opts.from ?? 0;
      while (got.length < count) {
        const m = await host.waitFor(pred, { ...opts, from, what: `${opts.what ?? 'matching messages'} (${got.length} of ${count} so far)` });
        got.push(m);
        from = m.index + 1;
      }
      return got;
    },
    // Waits until the host is connected and subscribed (again, after a
    // broker restart: `after` is the count of subscriptions seen before).
    async ready({ after = 0, timeoutMs = 15000 } = {}) {
      const deadline = Date.now() + timeoutMs;
      while (subscribed <= after) {
        if (Date.now() > deadline) throw new Error('host did not subscribe');
        await sleep(20);
      }
    },
    get subscriptions() { return subscribed; },
    get connected() { return client.connected; },
    async ncmd(group, node, metrics) {
      await client.publishAsync(`spBv1.0/${group}/NCMD/${node}`, encode({ timestamp: Date.now(), metrics }), { qos: 0 });
    },
    async dcmd(group, node, device, metrics) {
      await client.publishAsync(`spBv1.0/${group}/DCMD/${node}/${device}`, encode({ timestamp: Date.now(), metrics }), { qos: 0 });
    },
    async publishState(hostId, online, timestamp = Date.now()) {
      await client.publishAsync(`spBv1.0/STATE/${hostId}`, JSON.stringify({ online, timestamp }), { qos: 1, retain: true });
    },
    // Any bytes on any topic: for payloads that are not Sparkplug.
    async publishRaw(topic, bytes, opts = { qos: 0 }) {
      await client.publishAsync(topic, Buffer.from(bytes), opts);
    },
    // Removes the retained STATE of `hostId` from the broker.
    async clearState(hostId) {
      await client.publishAsync(`spBv1.0/STATE/${hostId}`, Buffer.alloc(0), { qos: 1, retain: true });
    },
    async close() { await client.endAsync(true); },
  };
  await host.ready();
  return host;
}

// Predicates over recorded messages.
export const is = (kind, { group, node, device } = {}) => (m) =>
  m.kind === kind && (group === undefined || m.group === group) && (node === undefined || m.node === node) &&
  (device === undefined || m.device === device);
