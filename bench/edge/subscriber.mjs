// The independent subscriber of the edge benchmark: MQTT.js and the
// sparkplug-payload codec (from tests/integration), subscribed to every
// message of one edge node and its devices, each stamped with its arrival
// time.
//
//   node subscriber.mjs BROKER_URL GROUP NODE REGISTERS CHANGE_LOG SUMMARY_FILE
//
// Prints "READY" once subscribed and "BIRTH DEVICE METRICS" for each DBIRTH.
// SIGUSR1 opens the measuring window, SIGUSR2 closes it: the figures of the
// window go to SUMMARY_FILE as JSON and "SUMMARY" is printed. It runs on to
// see the node's last messages: "NDEATH BDSEQ" when the death certificate
// arrives. SIGTERM ends it.
//
// Within the window, for each device: DDATA messages, metrics, the metrics
// of each DDATA checked against the simulator's values. Every metric named
// R<i> (register hr:i) holds (S + i) mod 65536 after the change of unix
// second S (bench/edge/sim.cpp); the time of that change, from the
// simulator's CHANGE_LOG, to the arrival here is the metric's latency. The
// metric's own timestamp (when it was read) to its arrival is the latency
// of the publish path, and the change to that timestamp the wait for the
// scan. seq must grow by one per message of the node.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../tests/integration/package.json'));
const mqtt = require('mqtt');
const codec = require('sparkplug-payload').get('spBv1.0');

const [url, group, node, registersText, changeLog, summaryFile] = process.argv.slice(2);
const registers = Number(registersText);
if (!summaryFile || !(registers > 0)) {
  console.error('usage: node subscriber.mjs BROKER_URL GROUP NODE REGISTERS CHANGE_LOG SUMMARY_FILE');
  process.exit(2);
}

// 64-bit fields come as Long objects.
const num = (v) => (v !== null && typeof v === 'object' && typeof v.toNumber === 'function' ? v.toNumber() : v);

// Latencies in whole milliseconds, up to a minute.
class Histogram {
  constructor() { this.counts = new Float64Array(60001); this.n = 0; this.over = 0; }
  add(ms, count = 1) {
    if (ms < 0) ms = 0;
    if (ms > 60000) { this.over += count; ms = 60000; }
    this.counts[Math.round(ms)] += count;
    this.n += count;
  }
  quantile(q) {
    if (this.n === 0) return null;
    const want = q * this.n;
    let seen = 0;
    for (let i = 0; i < this.counts.length; i++) {
      seen += this.counts[i];
      if (seen >= want) return i;
    }
    return this.counts.length - 1;
  }
  max() {
    for (let i = this.counts.length - 1; i >= 0; i--) if (this.counts[i] > 0) return i;
    return null;
  }
  summary() { return { n: this.n, p50: this.quantile(0.5), p99: this.quantile(0.99), max: this.max(), over_60s: this.over }; }
}

const aliases = new Map();  // device -> alias -> register index
let lastSeq = null;
let window = null;          // the figures while the window is open

function openWindow() {
  window = {
    opened: Date.now(), devices: {}, seqGaps: 0, births: 0, deaths: 0, nodeMessages: 0,
    badValues: 0, unknownMetrics: 0, readLatency: new Histogram(),
    // "S arrival" -> metrics of the change of second S that arrived then;
    // "S timestamp" -> those read then.
    arrivals: new Map(), reads: new Map(),
  };
}

function device(id) {
  return (window.devices[id] ??= { ddata: 0, metrics: 0, partial: 0, firstArrival: null, lastArrival: null, maxGapMs: 0 });
}

function indexOf(deviceId, metric) {
  if (typeof metric.name === 'string' && /^R\d+$/.test(metric.name)) return Number(metric.name.slice(1));
  const alias = num(metric.alias);
  return alias === undefined ? undefined : aliases.get(deviceId)?.get(alias);
}

function onMessage(topic, bytes) {
  const arrival = Date.now();
  const parts = topic.split('/');
  const kind = parts[2];
  const deviceId = parts[4];
  let payload;
  try {
    payload = codec.decodePayload(bytes);
  } catch (e) {
    console.error(`undecodable ${topic}: ${e.message}`);
    if (window) window.badValues += 1;
    return;
  }
  if (kind === 'NDEATH') {
    const bdSeq = payload.metrics?.find((m) => m.name === 'bdSeq');
    console.log(`NDEATH ${bdSeq ? num(bdSeq.value) : '?'}`);
    return;
  }
  const seq = num(payload.seq);
  if (kind === 'NBIRTH') lastSeq = null;
  if (window) {
    window.nodeMessages += 1;
    if (lastSeq !== null && seq !== (lastSeq + 1) % 256) window.seqGaps += 1;
  }
  lastSeq = seq;

  if (kind === 'DBIRTH') {
    const map = new Map();
    for (const m of payload.metrics ?? []) {
      if (typeof m.name === 'string' && /^R\d+$/.test(m.name) && m.alias !== undefined) map.set(num(m.alias), Number(m.name.slice(1)));
    }
    aliases.set(deviceId, map);
    console.log(`BIRTH ${deviceId} ${(payload.metrics ?? []).length}`);
    if (window) window.births += 1;
    return;
  }
  if (kind === 'DDEATH') {
    console.log(`DDEATH ${deviceId}`);
    if (window) window.deaths += 1;
    return;
  }
  if (kind === 'NBIRTH') {
    if (window) window.births += 1;
    return;
  }
  if (kind !== 'DDATA' || !window) return;

  const d = device(deviceId);
  d.ddata += 1;
  if (d.lastArrival !== null) d.maxGapMs = Math.max(d.maxGapMs, arrival - d.lastArrival);
  d.firstArrival ??= arrival;
  d.lastArrival = arrival;
  const metrics = payload.metrics ?? [];
  d.metrics += metrics.length;
  if (metrics.length < registers) d.partial += 1;
  const nowSecond = Math.floor(arrival / 1000);
  for (const m of metrics) {
    const i = indexOf(deviceId, m);
    const value = num(m.value);
    if (i === undefined) { window.unknownMetrics += 1; continue; }
    if (typeof value !== 'number') { window.badValues += 1; continue; }
    // The change this value came from: the latest second S with
    // (S + i) mod 65536 == value, no later than now.
    const s16 = (value - i) & 0xffff;
    const second = nowSecond - ((nowSecond - s16) & 0xffff);
    if (nowSecond - second > 30) { window.badValues += 1; continue; }
    const key = `${second} ${arrival}`;
    window.arrivals.set(key, (window.arrivals.get(key) ?? 0) + 1);
    const ts = num(m.timestamp);
    if (typeof ts === 'number') {
      window.readLatency.add(arrival - ts);
      const read = `${second} ${ts}`;
      window.reads.set(read, (window.reads.get(read) ?? 0) + 1);
    }
  }
}

function closeWindow() {
  const w = window;
  window = null;
  const closed = Date.now();
  const changes = new Map();
  for (const line of fs.readFileSync(changeLog, 'utf8').split('\n')) {
    const [word, second, ms] = line.split(' ');
    if (word === 'CHANGE') changes.set(Number(second), Number(ms));
  }
  let unmatched = 0;
  const sinceChange = (pairs) => {
    const h = new Histogram();
    for (const [key, count] of pairs) {
      const [second, when] = key.split(' ').map(Number);
      const at = changes.get(second);
      if (at === undefined) { unmatched += count; continue; }
      h.add(when - at, count);
    }
    return h;
  };
  const changeLatency = sinceChange(w.arrivals);
  const scanWait = sinceChange(w.reads);
  const summary = {
    window_ms: closed - w.opened,
    devices: w.devices,
    node_messages: w.nodeMessages,
    seq_gaps: w.seqGaps,
    births: w.births,
    deaths: w.deaths,
    bad_values: w.badValues,
    unknown_metrics: w.unknownMetrics,
    unmatched_changes: unmatched,
    change_latency_ms: changeLatency.summary(),
    read_latency_ms: w.readLatency.summary(),
    scan_wait_ms: scanWait.summary(),
  };
  fs.writeFileSync(summaryFile, JSON.stringify(summary, null, 1));
  console.log('SUMMARY');
}

const client = mqtt.connect(url, { clean: true, reconnectPeriod: 1000, clientId: `bench-subscriber-${process.pid}` });
client.on('message', onMessage);
client.on('error', (e) => console.error(`mqtt: ${e.message}`));
client.on('connect', () => {
  client.subscribe([`spBv1.0/${group}/+/${node}`, `spBv1.0/${group}/+/${node}/+`], { qos: 0 }, (err) => {
    if (err) { console.error(`subscribe: ${err.message}`); process.exit(1); }
    console.log('READY');
  });
});
process.on('SIGUSR1', openWindow);
process.on('SIGUSR2', () => { if (window) closeWindow(); });
process.on('SIGTERM', () => { client.end(true, () => process.exit(0)); setTimeout(() => process.exit(0), 500); });
