// The live view: one WebSocket to the tool, requests answered by id, live frames 20 times a
// second. Every setting goes through the same JSON API that scripts use (docs/web-api.md).
'use strict';

const COLOURS = ['#555', '#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b',
  '#e377c2', '#7f7f7f', '#bcbd22', '#17becf'];
const RATE_SPAN_S = 20;
const $ = (id) => document.getElementById(id);

let ws = null;
let nextId = 1;
const pending = new Map();
let status = null;
const charts = {};       // name -> {plot, data, labels}

function say(text) { $('message').textContent = text || ''; }

function request(op, fields) {
  return new Promise((resolve, reject) => {
    if (!ws || ws.readyState !== WebSocket.OPEN) { reject(new Error('not connected')); return; }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    ws.send(JSON.stringify(Object.assign({ op, id }, fields || {})));
  });
}

async function call(op, fields) {
  try {
    const r = await request(op, fields);
    say('');
    return r;
  } catch (e) {
    say(op + ': ' + e.message);
    return null;
  }
}

function formatRate(r) {
  if (r >= 1e6) return (r / 1e6).toFixed(3) + ' M/s';
  if (r >= 1e3) return (r / 1e3).toFixed(2) + ' k/s';
  return r.toFixed(1) + ' /s';
}
function formatTime(s) {
  const a = Math.abs(s);
  if (a === 0) return '0 s';
  if (a < 1e-9) return (s * 1e12).toFixed(1) + ' ps';
  if (a < 1e-6) return (s * 1e9).toFixed(3) + ' ns';
  if (a < 1e-3) return (s * 1e6).toFixed(3) + ' us';
  return (s * 1e3).toFixed(3) + ' ms';
}
function formatBytes(b) {
  if (b >= 1e9) return (b / 1e9).toFixed(2) + ' GB';
  if (b >= 1e6) return (b / 1e6).toFixed(2) + ' MB';
  if (b >= 1e3) return (b / 1e3).toFixed(1) + ' kB';
  return b + ' B';
}

// --- charts ------------------------------------------------------------------------------

function makeChart(name, el, labels, xLabel, yLabel, log, data) {
  if (charts[name] && charts[name].plot) charts[name].plot.destroy();
  const width = Math.max(400, el.clientWidth || document.body.clientWidth - 60);
  const series = [{ label: xLabel }];
  labels.forEach((l, i) => series.push({ label: l, stroke: COLOURS[(i + 1) % COLOURS.length], width: 1.5,
    points: { show: false } }));
  const opts = {
    width, height: 320, series,
    scales: { x: { time: false }, y: log ? { distr: 3 } : { auto: true } },
    axes: [{ label: xLabel }, { label: yLabel, size: 70 }],
    legend: { show: true },
  };
  const plot = new uPlot(opts, data, el);
  charts[name] = { plot, data, labels, xLabel, yLabel, log, el };
  return charts[name];
}

// What a chart shows, as CSV (a column per series) and as a PNG data URL.
function chartCsv(name) {
  const c = charts[name];
  if (!c) return null;
  let text = [c.xLabel].concat(c.labels).join(',') + '\n';
  const n = c.data[0].length;
  for (let i = 0; i < n; i++) text += c.data.map((s) => (s[i] == null ? '' : s[i])).join(',') + '\n';
  return text;
}
function chartPng(name) {
  const c = charts[name];
  return c ? c.plot.ctx.canvas.toDataURL('image/png') : null;
}
function exportCsv(name) {
  const text = chartCsv(name);
  if (text) download(name + '.csv', URL.createObjectURL(new Blob([text], { type: 'text/csv' })));
}
function exportPng(name) {
  const url = chartPng(name);
  if (url) download(name + '.png', url);
}
function download(file, href) {
  const a = document.createElement('a');
  a.href = href; a.download = file;
  document.body.appendChild(a); a.click(); a.remove();
}

// --- rates -------------------------------------------------------------------------------

const rates = { t: [], series: [] };
function setupRates(n) {
  rates.t = []; rates.series = [];
  const labels = [];
  const body = $('rates-table').tBodies[0];
  body.innerHTML = '';
  for (let c = 0; c < n; c++) {
    rates.series.push([]);
    labels.push('ch ' + c);
    const tr = body.insertRow();
    tr.innerHTML = `<td>${c}</td><td class="num" id="rate-${c}" data-value="0">-</td>`;
  }
  drawRatesChart(labels);
}
function drawRatesChart(labels) {
  const log = $('rates-log').checked;
  // A log axis has no place for zero: those points are left out.
  const data = [rates.t].concat(rates.series.map((s) => (log ? s.map((v) => (v > 0 ? v : null)) : s)));
  makeChart('rates', $('rates-chart'), labels, 'time (s)', 'count rate (1/s)', log, data);
}
function onRates(blocks) {
  if (!blocks.length || !charts.rates) return;
  for (const b of blocks) {
    rates.t.push(b.t);
    b.rates.forEach((r, c) => { if (rates.series[c]) rates.series[c].push(r); });
  }
  const last = rates.t[rates.t.length - 1];
  let cut = 0;
  while (cut < rates.t.length && rates.t[cut] < last - RATE_SPAN_S) cut++;
  if (cut) { rates.t.splice(0, cut); rates.series.forEach((s) => s.splice(0, cut)); }
  const lastRates = blocks[blocks.length - 1].rates;
  lastRates.forEach((r, c) => {
    const cell = $('rate-' + c);
    if (cell) { cell.textContent = formatRate(r); cell.dataset.value = r; }
  });
  const log = charts.rates.log;
  charts.rates.data = [rates.t].concat(rates.series.map((s) => (log ? s.map((v) => (v > 0 ? v : null)) : s)));
  charts.rates.plot.setData(charts.rates.data);
}
function onWarnings(f) {
  const w = [];
  if (f.counter_dropped) w.push(f.counter_dropped + ' counter blocks dropped');
  if (f.histogram_warn && f.histogram_warn.overflow) w.push('histogram overflow');
  if (f.histogram_warn && f.histogram_warn.lost) w.push('histogram windows lost');
  if (f.recording && f.recording.lost) w.push(f.recording.lost + ' time tags lost');
  const el = $('rates-warning');
  el.textContent = w.length ? w.join(', ') : 'no lost events';
  el.className = w.length ? 'warn' : 'ok';
}

// --- channels ----------------------------------------------------------------------------

function channelRow(ch) {
  const c = ch.channel;
  const min = ch.threshold_min_v != null ? ch.threshold_min_v : -1;
  const max = ch.threshold_max_v != null ? ch.threshold_max_v : 1;
  const dis = ch.threshold_fixed ? 'disabled' : '';
  return `<td>${c}</td>
    <td><input type="number" id="thr-${c}" step="0.001" min="${min}" max="${max}" ${dis}></td>
    <td><input type="range" id="thr-slider-${c}" step="0.001" min="${min}" max="${max}" ${dis}></td>
    <td id="thr-applied-${c}"></td>
    <td><select id="edge-${c}"><option>rising</option><option>falling</option><option>both</option></select></td>
    <td><input type="number" id="dead-${c}" step="0.1" min="0"></td>
    <td><input type="number" id="delay-${c}" step="0.001"></td>`;
}
function showChannel(ch) {
  const c = ch.channel;
  if (ch.threshold_v != null) {
    $('thr-' + c).value = ch.threshold_v.toFixed(4);
    $('thr-slider-' + c).value = ch.threshold_v;
    $('thr-applied-' + c).textContent = ch.threshold_v.toFixed(4) + ' V';
    $('thr-applied-' + c).dataset.value = ch.threshold_v;
  }
  $('edge-' + c).value = ch.edge === 'none' ? 'rising' : ch.edge;
  $('dead-' + c).value = (ch.dead_time_s * 1e9).toFixed(3);
  if (ch.delay_s != null) $('delay-' + c).value = (ch.delay_s * 1e9).toFixed(3);
  else $('delay-' + c).disabled = true;
}
async function apply(c, fields) {
  const r = await call('set_channel', Object.assign({ channel: c }, fields));
  if (r) {
    showChannel(r.channel);
    if (r.notes) say(r.notes.join('; '));
  } else {
    const s = await call('get_channel', { channel: c });
    if (s) showChannel(s);
  }
}
function setupChannels(list) {
  const body = $('channels-table').tBodies[0];
  body.innerHTML = '';
  for (const ch of list) {
    const tr = body.insertRow();
    tr.innerHTML = channelRow(ch);
    showChannel(ch);
    const c = ch.channel;
    $('thr-' + c).addEventListener('change', (e) => apply(c, { threshold_v: parseFloat(e.target.value) }));
    $('thr-slider-' + c).addEventListener('input', (e) => { $('thr-' + c).value = e.target.value; });
    $('thr-slider-' + c).addEventListener('change', (e) => apply(c, { threshold_v: parseFloat(e.target.value) }));
    $('edge-' + c).addEventListener('change', (e) => apply(c, { edge: e.target.value }));
    $('dead-' + c).addEventListener('change', (e) => apply(c, { dead_time_s: parseFloat(e.target.value) * 1e-9 }));
    $('delay-' + c).addEventListener('change', (e) => apply(c, { delay_s: parseFloat(e.target.value) * 1e-9 }));
  }
}

function onSearch(s) {
  const box = $('search-progress');
  box.innerHTML = '';
  const labels = [], xs = new Set();
  const chans = Object.keys(s.channels);
  for (const c of chans) {
    const ch = s.channels[c];
    const d = document.createElement('div');
    const result = ch.result ? (ch.result === 'ok' ? 'threshold ' + ch.threshold_v.toFixed(4) + ' V' : ch.result) : '';
    d.innerHTML = `ch ${c} <span class="progress"><div style="width:${Math.round(ch.progress * 100)}%"></div></span>
      <span id="search-result-${c}">${Math.round(ch.progress * 100)} % ${result}</span>`;
    box.appendChild(d);
    labels.push('ch ' + c);
    ch.points.forEach((p) => xs.add(p[0]));
  }
  const x = Array.from(xs).sort((a, b) => a - b);
  const index = new Map(x.map((v, i) => [v, i]));
  const data = [x];
  for (const c of chans) {
    const y = new Array(x.length).fill(null);
    s.channels[c].points.forEach((p) => { y[index.get(p[0])] = Math.max(p[1], 1); });
    data.push(y);
  }
  const old = charts.search;
  if (old && old.labels.length === labels.length) { old.data = data; old.plot.setData(data); }
  else makeChart('search', $('search-chart'), labels, 'threshold (V)', 'count rate (1/s)', true, data);
  if (!s.running) call('status').then((st) => { if (st) setupChannels(st.channels); });
}

// --- histogram ---------------------------------------------------------------------------

let histLast = null;
let histFieldsTouched = false;
['hist-ref', 'hist-meas'].forEach((id) => $(id).addEventListener('input', () => { histFieldsTouched = true; }));
function peakAndWidth(x, y) {
  let top = 0;
  for (let i = 1; i < y.length; i++) if (y[i] > y[top]) top = i;
  if (!y.length || y[top] <= 0) return null;
  const half = y[top] / 2;
  let lo = top, hi = top;
  while (lo > 0 && y[lo - 1] > half) lo--;
  while (hi < y.length - 1 && y[hi + 1] > half) hi++;
  const w = x.length > 1 ? x[1] - x[0] : 0;
  const left = lo > 0 ? x[lo - 1] + w * (half - y[lo - 1]) / (y[lo] - y[lo - 1]) : x[lo];
  const right = hi < y.length - 1 ? x[hi] + w * (y[hi] - half) / (y[hi] - y[hi + 1]) : x[hi];
  return { peak: x[top], fwhm: right - left };
}
function drawHistogram() {
  const h = histLast;
  if (!h) return;
  const x = h.counts.map((_, i) => (h.left_s + (i + 0.5) * h.bin_width_s) * 1e9);
  const log = $('hist-log').checked;
  const y = h.counts.map((v) => (log ? (v > 0 ? v : null) : v));
  const c = charts.histogram;
  if (c && c.log === log) { c.data = [x, y]; c.plot.setData(c.data); }
  else makeChart('histogram', $('hist-chart'), ['counts'], 'time (ns)', 'counts per bin', log, [x, y]);
  const pw = peakAndWidth(x, h.counts);
  $('hist-peak').textContent = pw ? pw.peak.toFixed(3) + ' ns' : '-';
  $('hist-peak').dataset.value = pw ? pw.peak * 1e-9 : '';
  $('hist-fwhm').textContent = pw ? (pw.fwhm * 1e3).toFixed(1) + ' ps' : '-';
  $('hist-win').textContent = h.window;
  $('hist-warning').textContent = h.overflow ? 'overflow' : h.lost ? 'windows lost' : '';
  $('hist-warning').className = h.overflow || h.lost ? 'warn' : '';
}
async function startHistogram() {
  const width = parseFloat($('hist-width').value) * 1e-12;
  const left = parseFloat($('hist-left').value) * 1e-9;
  const r = await call('histogram_start', {
    reference: parseInt($('hist-ref').value, 10), measure: parseInt($('hist-meas').value, 10),
    left_s: left, right_s: parseFloat($('hist-right').value) * 1e-9, bin_width_s: width,
    window_s: parseFloat($('hist-window').value) * 1e-3, accumulate: $('hist-mode').value === 'acc',
  });
  if (r) {
    $('hist-width').value = (r.bin_width_s * 1e12).toFixed(3);
    if (r.notes) say(r.notes.join('; '));
    else if (Math.abs(r.bin_width_s - width) > 1e-6 * width)
      say('bin width ' + formatTime(r.bin_width_s) + ' (the hardware\'s bins are the LSB times a power of two)');
  }
}

// --- correlation (tdc::measure on the time tags) ------------------------------------------

let corrLast = null;
function drawCorrelation() {
  const c = corrLast;
  if (!c || !c.counts.length) return;
  // The bins' centres, from their edges (one more than the bins).
  const centres = c.counts.map((_, i) => (c.bin_edges_s[i] + c.bin_edges_s[i + 1]) / 2);
  const x = centres.map((t) => t * 1e9);
  const log = $('corr-log').checked;
  const y = c.g2.map((v) => (v == null ? null : log ? (v > 0 ? v : null) : v));
  const old = charts.correlation;
  if (old && old.log === log) { old.data = [x, y]; old.plot.setData(old.data); }
  else makeChart('correlation', $('corr-chart'), ['g(2)'], 'time B - A (ns)', 'g(2)', log, [x, y]);
  // g(2) is null (undefined) while a channel has no tags.
  let top = -1;
  c.g2.forEach((v, i) => { if (v != null && (top < 0 || v > c.g2[top])) top = i; });
  $('corr-peak').textContent = top < 0 ? '-' : x[top].toFixed(3) + ' ns';
  $('corr-peak').dataset.value = top < 0 ? '' : centres[top];
  $('corr-max').textContent = top < 0 ? '-' : c.g2[top].toFixed(2);
  $('corr-zero').textContent = c.g2_zero != null ? c.g2_zero.toFixed(3) : '-';
  $('corr-zero').dataset.value = c.g2_zero != null ? c.g2_zero : '';
  $('corr-counts').textContent = `A ${c.counts_a}, B ${c.counts_b} tags over ${c.duration_s.toFixed(2)} s`;
  showLosses($('corr-lost'), c);
}
// What the instrument lost while a measurement ran (lost_tags, lost_time_s, lost_time_exact).
function showLosses(el, m) {
  const lost = m.lost_tags || 0;
  el.textContent = lost === 0 ? 'no tags lost'
    : `the instrument lost ${lost} tags: about ${(m.lost_time_s * 1e3).toPrecision(3)} ms of tag ` +
      `time left out${m.lost_time_exact ? '' : ' (estimated)'}`;
  el.classList.toggle('warn', lost !== 0);
  el.dataset.lostTags = lost;
}
async function startCorrelation() {
  const r = await call('correlation_start', {
    a: parseInt($('corr-a').value, 10), b: parseInt($('corr-b').value, 10),
    range_s: parseFloat($('corr-range').value) * 1e-9, bin_width_s: parseFloat($('corr-width').value) * 1e-12,
  });
  if (r && r.bin_width_rounded) {
    $('corr-width').value = (r.bin_width_s * 1e12).toFixed(4);
    say('bin width ' + formatTime(r.bin_width_s) + ' (whole time units of the data)');
  }
}

// --- recording, health -------------------------------------------------------------------

function onRecording(r) {
  $('rec-state').textContent = r.running ? 'recording' : 'stopped';
  $('rec-rate').textContent = formatRate(r.rate_hz || 0);
  $('rec-tags').textContent = r.tags;
  $('rec-bytes').textContent = formatBytes(r.bytes || 0);
  $('rec-files').textContent = r.file_names ? r.file_names.join(', ') : r.files;
  $('rec-lost').textContent = r.lost;
  $('rec-lost').className = r.lost ? 'warn' : '';
}
function onHealth(h) {
  let html = '<h2>FPGA</h2><table><tr><th>#</th><th>Temperature</th><th>VCCINT</th><th>VCCAUX</th><th>VCCBRAM</th></tr>';
  const f = (v, unit, d) => (v == null ? '-' : v.toFixed(d) + ' ' + unit);
  for (const x of h.xadc || []) html += `<tr><td>${x.index}</td><td>${f(x.temperature_c, '°C', 1)}</td><td>${f(x.vccint_v, 'V', 3)}</td><td>${f(x.vccaux_v, 'V', 3)}</td><td>${f(x.vccbram_v, 'V', 3)}</td></tr>`;
  html += '</table><h2>Supply rails</h2><table><tr><th>Controller</th><th>Rail</th><th>Voltage</th><th>Current</th><th>Temperature</th><th>Faults</th></tr>';
  for (const r of h.rails || []) html += `<tr><td>${r.controller}</td><td>${r.rail}</td><td>${f(r.output_voltage_v, 'V', 3)}</td><td>${f(r.output_current_a, 'A', 3)}</td><td>${f(r.temperature_c, '°C', 1)}</td><td class="${r.faults ? 'warn' : ''}">${r.faults}</td></tr>`;
  html += '</table><h2>Clocks</h2><table><tr><th>#</th><th>PLL</th><th>Input</th></tr>';
  for (const c of h.clocks || []) html += `<tr><td>${c.index}</td><td class="${c.locked ? 'ok' : 'warn'}">${c.locked ? 'locked' : 'not locked'}</td><td>${c.input_lost ? 'lost' : 'present'}</td></tr>`;
  if (!(h.clocks || []).length) html += '<tr><td colspan="3">no clock generator with a lock status</td></tr>';
  $('health').innerHTML = html + '</table>';
}

// --- connection --------------------------------------------------------------------------

function onFrame(f) {
  if (f.type === 'reply') {
    const p = pending.get(f.id);
    if (!p) { if (!f.ok) say(f.error); return; }
    pending.delete(f.id);
    if (f.ok) p.resolve(f); else p.reject(new Error(f.error));
    return;
  }
  if (f.type !== 'live') return;
  onRates(f.rates || []);
  onWarnings(f);
  if (f.histogram) { histLast = f.histogram; drawHistogram(); }
  if (f.search) onSearch(f.search);
  if (f.correlation) { corrLast = f.correlation; drawCorrelation(); }
  if (f.recording) onRecording(f.recording);
  if (f.health) onHealth(f.health);
}

function connect() {
  ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
  ws.onopen = async () => {
    $('conn').textContent = 'connected'; $('conn').className = 'ok';
    status = await call('status');
    if (!status) return;
    $('serial').textContent = status.serial;
    setupRates(status.channels.length);
    setupChannels(status.channels);
    // The instrument's own histogram channels, until the fields are changed by hand.
    const d = status.histogram_defaults;
    if (d && !histFieldsTouched) { $('hist-ref').value = d.reference; $('hist-meas').value = d.measure; }
  };
  ws.onmessage = (e) => onFrame(JSON.parse(e.data));
  ws.onclose = () => {
    $('conn').textContent = 'disconnected'; $('conn').className = 'bad';
    for (const p of pending.values()) p.reject(new Error('disconnected'));
    pending.clear();
    setTimeout(connect, 2000);
  };
}

document.querySelectorAll('nav button').forEach((b) => b.addEventListener('click', () => {
  document.querySelectorAll('nav button').forEach((x) => x.classList.toggle('active', x === b));
  document.querySelectorAll('.view').forEach((v) => v.classList.toggle('active', v.id === 'view-' + b.dataset.view));
  for (const c of Object.values(charts)) {
    if (c.el.offsetParent) c.plot.setSize({ width: Math.max(400, c.el.clientWidth), height: 320 });
  }
}));
document.querySelectorAll('.export-csv').forEach((b) => b.addEventListener('click', () => exportCsv(b.dataset.chart)));
document.querySelectorAll('.export-png').forEach((b) => b.addEventListener('click', () => exportPng(b.dataset.chart)));
$('search-start').addEventListener('click', () => call('threshold_search'));
$('search-abort').addEventListener('click', () => call('threshold_search_abort'));
$('hist-start').addEventListener('click', startHistogram);
$('hist-stop').addEventListener('click', () => call('histogram_stop'));
$('hist-log').addEventListener('change', drawHistogram);
$('rates-log').addEventListener('change', () => { if (charts.rates) drawRatesChart(charts.rates.labels); });
$('corr-start').addEventListener('click', startCorrelation);
$('corr-stop').addEventListener('click', () => call('correlation_stop'));
$('corr-log').addEventListener('change', drawCorrelation);
$('rec-start').addEventListener('click', async () => {
  const fields = { folder: $('rec-folder').value, pattern: $('rec-pattern').value };
  if ($('rec-maxsize').value.trim()) fields.max_size = $('rec-maxsize').value.trim();
  const chans = $('rec-channels').value.split(/[ ,]+/).filter((x) => x !== '');
  if (chans.length) {
    if (chans.some((x) => !/^\d+$/.test(x))) { say('channels: numbers separated by commas, e.g. 1,2'); return; }
    fields.channels = chans.map((x) => parseInt(x, 10));
  }
  const r = await call('record_start', fields);
  if (r) $('rec-state').textContent = 'recording';
});
$('rec-stop').addEventListener('click', async () => {
  const r = await call('record_stop');
  if (r) onRecording(r);
});
connect();
