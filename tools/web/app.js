// The live view: every record the server decodes arrives on /events; the page keeps one state per
// box and draws the chosen one. Text first (stable ids), the plots beside it.
'use strict';

const SVG = 'http://www.w3.org/2000/svg';
const PACK_COLOURS = ['#2563eb', '#16a34a', '#dc2626'];
const ONLINE_FOR_MS = 60000;  // no record for this long: shown offline
const EVENTS_SHOWN = 200;
const NO_PACK = 255;           // the charge of a pack that is not there
const NO_ODOMETER = 0xFFFFFFFF;  // the bike has not told it

const boxes = new Map();  // IMEI -> state
let shown = new URLSearchParams(location.search).get('device') || '';
const pending = new Map();  // request id -> command words, until the box answers
const answered = new Map();  // request id -> answer, for an answer that came before the POST returned

function box(imei) {
  if (!boxes.has(imei)) {
    boxes.set(imei, { imei, track: [], packs: new Map(), events: [], tidy: null, heardAt: 0, time: '',
                      late: 0, speed: null, firmware: null, lastEvent: null, refused: 0 });
    const opt = document.createElement('option');
    opt.value = opt.textContent = imei;
    document.getElementById('device-select').append(opt);
    if (!shown) shown = imei;
    document.getElementById('device-select').value = shown;
  }
  return boxes.get(imei);
}

function metresApart(a, b) {
  const r = 6371000, rad = Math.PI / 180;
  const dLat = (b.lat - a.lat) * rad, dLon = (b.lon - a.lon) * rad;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin(dLon / 2) ** 2;
  return 2 * r * Math.asin(Math.sqrt(h));
}

function addEvent(b, text, refused) {
  b.events.push({ text, refused });
  if (b.events.length > EVENTS_SHOWN) b.events.shift();
  if (!refused) b.lastEvent = text;
}

function eventText(j) {
  let t = `${j.time || ''} ${j.event}`;
  if (j.value !== undefined) t += ` ${j.value}`;
  if (j.rollback_reason) t += ` (${j.rollback_reason})`;
  return t;
}

function take(j) {
  if (j.record === 'undecodable') {
    const b = j.device ? box(j.device) : null;
    const text = `refused on ${j.topic}: ${j.reason}`;
    if (b) { b.refused++; addEvent(b, text, true); } else { refusedElsewhere++; lastRefused = text; }
    return;
  }
  if (!j.device) return;
  const b = box(j.device);
  if (j.utc !== undefined) { b.heardAt = Date.now(); b.time = j.time; }
  if (j.late) b.late++;
  switch (j.record) {
    case 'tidy_data': {
      b.tidy = j;
      if (j.layout === 'gnss') {
        const p = { lat: j.latitude, lon: j.longitude, utc: j.utc };
        const last = b.track[b.track.length - 1];
        if (last && p.utc > last.utc) b.speed = metresApart(last, p) / (p.utc - last.utc) * 3.6;
        b.track.push(p);
      }
      (j.battery_soc || []).forEach((soc, i) => {
        if (soc === NO_PACK) return;
        const p = pack(b, i + 1);
        p.soc = soc;
        p.series.push({ utc: j.utc, soc });
      });
      break;
    }
    case 'battery_data': {
      const p = pack(b, packNumber(j.battery_address));
      p.soc = j.soc; p.voltage = j.voltage;
      p.series.push({ utc: j.utc, soc: j.soc });
      break;
    }
    case 'event': addEvent(b, eventText(j), false); break;
    case 'cmd_request': break;  // our own request, seen on the broker
    case 'cmd_response': {
      const words = pending.get(j.id);
      const result = `result ${j.result !== undefined ? j.result : j.body}`;
      if (words) {
        pending.delete(j.id);
        document.getElementById('cmd-response').textContent = `${words}: ${result}`;
      } else {
        answered.set(j.id, result);
      }
      addEvent(b, `answer to command ${j.cmd_id}: ${result}`, false);
      break;
    }
    case 'ota_response':
      addEvent(b, `update of ${j.target_name}: ${j.success ? 'done' : 'failed, result ' + j.result}`, false);
      break;
    case 'extra_data_response':
      b.firmware = `box ${j.box_model}, gd32 ${j.gd32_version}, ble ${j.ble_version}`;
      break;
  }
}

let refusedElsewhere = 0, lastRefused = '';

// The packs' bus addresses 0x05, 0x15, 0x25 are packs 1 to 3, as the tidy record counts them.
function packNumber(address) {
  return (address & 0x0F) === 0x05 && address <= 0x25 ? (address >> 4) + 1 : address;
}

function pack(b, address) {
  if (!b.packs.has(address)) b.packs.set(address, { soc: null, voltage: null, series: [] });
  return b.packs.get(address);
}

function setText(id, text) {
  const e = document.getElementById(id);
  if (e.textContent !== text) e.textContent = text;
}

function svgEl(name, attrs) {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  return e;
}

function drawTrack(b) {
  const svg = document.getElementById('track');
  svg.replaceChildren();
  if (!b.track.length) return;
  const lats = b.track.map(p => p.lat), lons = b.track.map(p => p.lon);
  const minLat = Math.min(...lats), maxLat = Math.max(...lats), minLon = Math.min(...lons), maxLon = Math.max(...lons);
  const span = Math.max(maxLat - minLat, maxLon - minLon, 1e-5);
  // One scale for both axes, the track centred on the narrower one.
  const dx = (360 - (maxLon - minLon) / span * 360) / 2, dy = (260 - (maxLat - minLat) / span * 260) / 2;
  const x = lon => 20 + dx + (lon - minLon) / span * 360, y = lat => 280 - dy - (lat - minLat) / span * 260;
  svg.append(svgEl('polyline', { points: b.track.map(p => `${x(p.lon)},${y(p.lat)}`).join(' '),
                                 fill: 'none', stroke: '#2563eb', 'stroke-width': 2 }));
  for (const p of b.track)
    svg.append(svgEl('circle', { class: 'track-point', cx: x(p.lon), cy: y(p.lat), r: 2.5, fill: '#2563eb',
                                 'data-lat': p.lat.toFixed(6), 'data-lon': p.lon.toFixed(6) }));
  const last = b.track[b.track.length - 1];
  svg.append(svgEl('circle', { id: 'track-last', cx: x(last.lon), cy: y(last.lat), r: 7, fill: 'none',
                               stroke: '#dc2626', 'stroke-width': 2.5 }));
}

function drawPacks(b) {
  const svg = document.getElementById('packs');
  svg.replaceChildren();
  const all = [...b.packs.values()].flatMap(p => p.series);
  for (const soc of [0, 50, 100])
    svg.append(svgEl('line', { x1: 30, x2: 390, y1: 190 - soc * 1.8, y2: 190 - soc * 1.8, stroke: '#ddd' }));
  if (all.length) {
    const t0 = Math.min(...all.map(s => s.utc)), t1 = Math.max(...all.map(s => s.utc), t0 + 1);
    [...b.packs.entries()].sort().forEach(([address, p]) => {
      if (!p.series.length) return;
      svg.append(svgEl('polyline', {
        class: 'pack-line', 'data-pack': address, fill: 'none', stroke: PACK_COLOURS[(address - 1) % 3], 'stroke-width': 2,
        points: p.series.map(s => `${30 + (s.utc - t0) / (t1 - t0) * 360},${190 - s.soc * 1.8}`).join(' ') }));
    });
  }
  const rows = [...b.packs.entries()].sort().map(([address, p]) => {
    const tr = document.createElement('tr');
    for (const v of [address, p.soc === null ? '?' : `${p.soc} %`, p.voltage === null ? '?' : `${p.voltage}`]) {
      const td = document.createElement('td');
      td.textContent = v;
      tr.append(td);
    }
    return tr;
  });
  document.querySelector('#pack-table tbody').replaceChildren(...rows);
}

function render() {
  const b = boxes.get(shown);
  setText('rejected', String((b ? b.refused : 0) + refusedElsewhere));
  if (!b) return;
  setText('imei', b.imei);
  const t = b.tidy;
  const last = b.track[b.track.length - 1];
  if (t && t.layout === 'cell') setText('position', `serving cell ${t.cell.mcc}/${t.cell.mnc} tac ${t.cell.tac} cell ${t.cell.cell_id}` +
                                        (last ? `; last fix ${last.lat.toFixed(6)}, ${last.lon.toFixed(6)}` : ''));
  else if (last) setText('position', `${last.lat.toFixed(6)}, ${last.lon.toFixed(6)}`);
  setText('speed', b.speed === null ? 'unknown' : `${b.speed.toFixed(1)} km/h`);
  if (t) setText('odometer', t.odometer === NO_ODOMETER ? 'unknown' : `${t.odometer}`);
  const online = b.heardAt && Date.now() - b.heardAt < ONLINE_FOR_MS;
  const link = document.getElementById('link');
  setText('link', online ? 'online' : 'offline');
  link.className = online ? 'online' : 'offline';
  if (t) setText('signal', `csq ${t.csq}`);
  setText('last-record', b.time || 'none');
  setText('late', String(b.late));
  setText('last-event', b.lastEvent || 'none');
  setText('firmware', b.firmware || 'not asked yet');
  drawTrack(b);
  drawPacks(b);
  const items = b.events.slice().reverse().map(e => {
    const li = document.createElement('li');
    li.textContent = e.text;
    if (e.refused) li.className = 'refused';
    return li;
  });
  document.getElementById('events').replaceChildren(...items);
}

async function send(command, arg) {
  const out = document.getElementById('cmd-response');
  if (!shown) { out.textContent = 'no box yet'; return; }
  out.textContent = `sending ${command} ${arg}`;
  try {
    const r = await fetch('/cmd', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                    body: JSON.stringify({ device: shown, command, arg }) });
    const j = await r.json();
    if (!r.ok) { out.textContent = `${command} ${arg} refused: ${j.error}`; return; }
    if (answered.has(j.id)) {
      out.textContent = `${command} ${arg}: ${answered.get(j.id)}`;
      answered.delete(j.id);
      return;
    }
    pending.set(j.id, `${command} ${arg}`);
    out.textContent = `${command} ${arg} sent as ${j.id}, waiting for the box`;
  } catch (e) {
    out.textContent = `${command} ${arg} not sent: ${e}`;
  }
}

let dirty = false;
function later() {
  if (dirty) return;
  dirty = true;
  setTimeout(() => { dirty = false; render(); }, 100);
}

document.addEventListener('DOMContentLoaded', () => {
  for (const [id, command, arg] of [['lock-on', 'lock', 'on'], ['lock-off', 'lock', 'off'],
                                    ['light-on', 'light', 'on'], ['light-off', 'light', 'off']])
    document.getElementById(id).addEventListener('click', () => send(command, arg));
  document.getElementById('device-select').addEventListener('change', e => { shown = e.target.value; render(); });
  const stream = new EventSource('/events');
  stream.onopen = () => setText('stream', 'live');
  stream.onerror = () => setText('stream', 'reconnecting');
  stream.onmessage = m => {
    let j;
    try { j = JSON.parse(m.data); } catch (e) { refusedElsewhere++; later(); return; }
    try { take(j); } catch (e) { if (j.device) { box(j.device).refused++; } }
    later();
  };
  setInterval(render, 5000);  // the link goes offline without a record
});
