"use strict";

// The collector's page: one stacked chart of bytes over time, the top locations and the hosts.
// Counters arrive as strings of decimal digits and their sums may pass 2^53 (even 2^64), so every
// sum and every figure shown as text is a BigInt; only pixel positions are computed as Numbers.

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"];
const PALETTE = ["#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#76b7b2",
                 "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#3f8f8f"];
const OTHER_COLOUR = "#bab0ac";
const SVG_NS = "http://www.w3.org/2000/svg";
const SERIES_LIMIT = 8;
const TOP_LIMIT = 20;
const REFRESH_MS = 60000;
// The chart's bucket length for each range: about 12 to 144 bars, never finer than a period.
const STEP_FOR_RANGE = {3600: 300, 21600: 600, 86400: 1800, 604800: 10800, 2592000: 43200};
const COUNTERS = ["tcp_send", "tcp_recv", "udp_send", "udp_recv"];

// ---- numbers

function counter(value) {
  if (typeof value !== "string" || !/^[0-9]+$/.test(value)) {
    throw new Error(`counter is not a decimal string: ${JSON.stringify(value)}`);
  }
  return BigInt(value);
}

// A byte count with two decimals in the largest binary unit it fills, rounded half up.
function formatBytes(bytes) {
  let unit = 0;
  let divisor = 1n;
  while (unit < UNITS.length - 1 && bytes >= divisor * 1024n) {
    divisor *= 1024n;
    unit += 1;
  }
  if (unit === 0) return `${bytes} B`;
  let hundredths = (bytes * 100n + divisor / 2n) / divisor;
  if (hundredths >= 102400n && unit < UNITS.length - 1) {
    // Rounding carried into the next unit (1023.999 KiB): show 1.00 MiB, not 1024.00 KiB.
    unit += 1;
    divisor *= 1024n;
    hundredths = (bytes * 100n + divisor / 2n) / divisor;
  }
  const whole = hundredths / 100n;
  const frac = (hundredths % 100n).toString().padStart(2, "0");
  return `${whole}.${frac} ${UNITS[unit]}`;
}

// Digits grouped by thousands, for the exact figure behind a rounded one.
function groupDigits(bytes) {
  return bytes.toString().replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

// Axis ticks in one binary unit: a step of 1, 2, 2.5 or 5 times a power of ten in that unit.
function axisTicks(max) {
  if (!(max > 0)) return {unit: 0, step: 1, count: 1};
  let unit = 0;
  while (unit < UNITS.length - 1 && max >= 1024 ** (unit + 1)) unit += 1;
  const scaled = max / 1024 ** unit;
  const rough = scaled / 5;
  const power = 10 ** Math.floor(Math.log10(rough));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * power).find((s) => s >= rough);
  const stepBytes = step * 1024 ** unit;
  // Rounding the bytes of a step (unit 0) must never leave a zero step.
  const count = Math.max(1, Math.ceil(max / stepBytes - 1e-9));
  return {unit, step, count};
}

function axisLabel(ticks, i) {
  const value = ticks.step * i;
  const decimals = ticks.step >= 1 ? (Number.isInteger(ticks.step) ? 0 : 1) : 2;
  return `${value.toFixed(decimals)} ${UNITS[ticks.unit]}`;
}

// ---- times (always UTC: the fleet spans time zones)

function utcText(seconds, withDate) {
  const iso = new Date(seconds * 1000).toISOString();
  return withDate ? `${iso.slice(0, 10)} ${iso.slice(11, 16)}` : iso.slice(11, 16);
}

function durationText(seconds) {
  if (seconds < 120) return `${Math.max(0, Math.round(seconds))} s`;
  if (seconds < 7200) return `${Math.round(seconds / 60)} min`;
  if (seconds < 172800) return `${Math.round(seconds / 3600)} h`;
  return `${Math.round(seconds / 86400)} d`;
}

// ---- requests

async function getJson(path) {
  const response = await fetch(path, {headers: {Accept: "application/json"}});
  let body = null;
  try {
    body = await response.json();
  } catch (_) {
    // The reason below covers an answer that is not JSON.
  }
  if (!response.ok) {
    const reason = body && typeof body.error === "string" ? body.error : response.statusText;
    throw new Error(`${path.split("?")[0]}: ${response.status} ${reason}`);
  }
  if (body === null) throw new Error(`${path.split("?")[0]}: answer is not JSON`);
  return body;
}

function trafficPath(params) {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== undefined && value !== "") query.set(key, String(value));
  }
  return `/api/traffic?${query}`;
}

// ---- series

function selectedCounters(dir, proto) {
  return COUNTERS.filter((name) => {
    const [p, d] = name.split("_");
    return (proto === "both" || proto === p) && (dir === "both" || dir === d);
  });
}

function sumOf(counters, names) {
  let total = 0n;
  for (const name of names) total += counter(counters[name]);
  return total;
}

const PROTO_NAMES = {0: "unresolved", 4: "IPv4", 6: "IPv6"};

function codeName(group, field) {
  const name = group[`${field}_name`];
  const code = group[field];
  if (typeof name === "string" && name !== "") return name;
  return code === undefined ? "" : String(code);
}

function seriesLabel(group, by) {
  if (group.other) return "other";
  const parts = by.map((field) =>
    field === "proto" ? (PROTO_NAMES[group.proto] ?? String(group.proto)) : codeName(group, field));
  return parts.join(" / ") || "all";
}

// ---- drawing

function svg(tag, attrs, parent) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [key, value] of Object.entries(attrs)) node.setAttribute(key, String(value));
  if (parent) parent.appendChild(node);
  return node;
}

function drawChart(container, legend, traffic, by, names) {
  const width = 960;
  const height = 340;
  const margin = {left: 84, right: 12, top: 12, bottom: 34};
  const plotW = width - margin.left - margin.right;
  const plotH = height - margin.top - margin.bottom;
  const step = traffic.step;
  const first = Math.floor(traffic.from / step) * step;
  const buckets = Math.max(1, Math.ceil((traffic.to - first) / step));

  // Exact stacked totals per bucket; the same BigInts, as Numbers, place the bars. A series keeps
  // its colour when another choice of counters hides the series before it, and one with no bytes
  // in the chosen counters is left out.
  const series = traffic.series.map((s, index) => {
    const values = new Map();
    for (const point of s.points) values.set(point.t, sumOf(point, names));
    const colour = s.group.other ? OTHER_COLOUR : PALETTE[index % PALETTE.length];
    return {label: seriesLabel(s.group, by), colour, values, total: sumOf(s.total, names)};
  }).filter((s) => s.total !== 0n);
  const stacks = new Array(buckets).fill(0n);
  for (const s of series) {
    for (const [t, value] of s.values) {
      const i = Math.floor((t - first) / step);
      if (i >= 0 && i < buckets) stacks[i] += value;
    }
  }
  const max = Number(stacks.reduce((a, b) => (b > a ? b : a), 0n));

  const root = svg("svg", {viewBox: `0 0 ${width} ${height}`, role: "img",
                           "aria-label": "bytes per time bucket"});
  const ticks = axisTicks(max);
  const top = ticks.step * ticks.count * 1024 ** ticks.unit || 1;
  const y = (v) => margin.top + plotH - (v / top) * plotH;
  const grid = svg("g", {class: "grid"}, root);
  const yAxis = svg("g", {class: "axis y"}, root);
  for (let i = 0; i <= ticks.count; i += 1) {
    const at = y(ticks.step * i * 1024 ** ticks.unit);
    svg("line", {x1: margin.left, x2: width - margin.right, y1: at, y2: at}, grid);
    const label = svg("text", {x: margin.left - 6, y: at + 4, "text-anchor": "end"}, yAxis);
    label.textContent = axisLabel(ticks, i);
  }

  const slot = plotW / buckets;
  const barW = Math.max(1, slot * 0.8);
  const bars = svg("g", {class: "bars"}, root);
  const base = new Array(buckets).fill(0);
  const withDate = traffic.to - traffic.from > 86400;
  for (const s of series) {
    for (const [t, value] of [...s.values].sort((a, b) => a[0] - b[0])) {
      const i = Math.floor((t - first) / step);
      if (i < 0 || i >= buckets || value === 0n) continue;
      const v = Number(value);
      const rect = svg("rect", {
        x: margin.left + i * slot + (slot - barW) / 2,
        y: y(base[i] + v),
        width: barW,
        height: Math.max(0.5, y(base[i]) - y(base[i] + v)),
        fill: s.colour,
        "data-series": s.label,
        "data-t": t,
        "data-bytes": value.toString(),
      }, bars);
      svg("title", {}, rect).textContent =
          `${s.label}, ${utcText(t, true)} UTC: ${formatBytes(value)} (${groupDigits(value)} bytes)`;
      base[i] += v;
    }
  }

  const xAxis = svg("g", {class: "axis x"}, root);
  svg("line", {x1: margin.left, x2: width - margin.right, y1: margin.top + plotH,
               y2: margin.top + plotH}, xAxis);
  const every = Math.max(1, Math.ceil(buckets / 8));
  for (let i = 0; i < buckets; i += every) {
    const label = svg("text", {x: margin.left + i * slot + slot / 2, y: height - 12,
                               "text-anchor": "middle"}, xAxis);
    label.textContent = utcText(first + i * step, withDate);
  }
  if (series.length === 0) {
    const empty = svg("text", {x: margin.left + plotW / 2, y: margin.top + plotH / 2,
                               "text-anchor": "middle", class: "empty"}, root);
    empty.textContent = "no traffic stored in this range";
  }
  container.replaceChildren(root);

  legend.replaceChildren(...series.map((s) => {
    const item = document.createElement("li");
    item.dataset.series = s.label;
    item.dataset.bytes = s.total.toString();
    const swatch = document.createElement("span");
    swatch.className = "swatch";
    swatch.style.background = s.colour;
    item.append(swatch, `${s.label}: ${formatBytes(s.total)}`);
    item.title = `${groupDigits(s.total)} bytes`;
    return item;
  }));
}

function cell(text, className) {
  const td = document.createElement("td");
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function bytesCell(bytes) {
  const td = cell(formatBytes(bytes), "num");
  td.title = `${groupDigits(bytes)} bytes`;
  td.dataset.bytes = bytes.toString();
  return td;
}

function drawLocations(body, traffic) {
  const rows = traffic.series.map((s, index) => {
    const tr = document.createElement("tr");
    const g = s.group;
    if (g.other) {
      tr.className = "other";
      tr.append(cell(String(index + 1)), cell("other locations", "none"), cell(""), cell(""),
                cell(""));
    } else {
      tr.append(cell(String(index + 1)), cell(codeName(g, "country")), cell(codeName(g, "prov")),
                cell(codeName(g, "isp")), cell(PROTO_NAMES[g.proto] ?? String(g.proto)));
    }
    for (const name of COUNTERS) tr.append(bytesCell(counter(s.total[name])));
    tr.append(bytesCell(sumOf(s.total, COUNTERS)));
    return tr;
  });
  if (rows.length === 0) {
    const tr = document.createElement("tr");
    const td = cell("no traffic stored in this range", "none");
    td.colSpan = 10;
    tr.append(td);
    rows.push(tr);
  }
  body.replaceChildren(...rows);
}

function drawHosts(body, summary, hosts) {
  const silent = hosts.hosts.filter((h) => h.silent).length;
  summary.textContent = `${hosts.hosts.length} hosts, ${silent} silent ` +
      `(no report for more than ${durationText(2 * hosts.period)})`;
  body.replaceChildren(...hosts.hosts.map((h) => {
    const tr = document.createElement("tr");
    tr.dataset.sn = h.sn;
    if (h.silent) tr.className = "silent";
    const last = typeof h.last_report === "number"
        ? `${utcText(h.last_report, true)} (${durationText(hosts.now - h.last_report)} ago)`
        : "never";
    tr.append(cell(h.sn), cell(last), cell(h.silent ? "silent" : "reporting", "state"));
    return tr;
  }));
}

// ---- state

// The view lives in the address's fragment, so that a view can be passed on as a link:
// the four choices, and "until" (Unix seconds) to hold the range's end at a fixed time
// instead of now.
function readState(form, until) {
  const state = {};
  for (const select of form.querySelectorAll("select")) state[select.name] = select.value;
  if (until !== null) state.until = String(until);
  return state;
}

function restoreState(form) {
  const saved = new URLSearchParams(location.hash.slice(1));
  for (const select of form.querySelectorAll("select")) {
    const value = saved.get(select.name);
    if (value !== null && [...select.options].some((o) => o.value === value)) {
      select.value = value;
    }
  }
  const until = saved.get("until");
  return until !== null && /^[0-9]+$/.test(until) ? Number(until) : null;
}

function describe(state, traffic) {
  const dir = {both: "sent and received", send: "sent", recv: "received"}[state.dir];
  const proto = {both: "TCP and UDP", tcp: "TCP", udp: "UDP"}[state.proto];
  const by = state.by === "isp" ? "ISP" : "country";
  const per = durationText(traffic.step);
  return `Bytes ${dir} over ${proto} by ${by}, per ${per}`;
}

function main() {
  const form = document.getElementById("controls");
  const status = document.getElementById("status");
  const until = restoreState(form);
  let generation = 0;

  async function load() {
    const mine = ++generation;
    const state = readState(form, until);
    history.replaceState(null, "", `#${new URLSearchParams(state)}`);
    document.body.dataset.state = "loading";
    const range = Number(state.range);
    const step = STEP_FOR_RANGE[range] ?? 300;
    const now = Math.floor(Date.now() / 1000);
    // The range ends with the bucket that holds now (or "until"), so the newest bar is there.
    const end = until ?? now;
    const to = (Math.floor((end - 1) / step) + 1) * step;
    const from = to - range;
    const by = [state.by];
    const names = selectedCounters(state.dir, state.proto);
    try {
      const [traffic, top, hosts] = await Promise.all([
        getJson(trafficPath({from, to, step, by: by.join(","), limit: SERIES_LIMIT})),
        // The chart's step keeps both answers on the same source and the same range.
        getJson(trafficPath({from, to, step, by: "country,prov,isp,proto", limit: TOP_LIMIT})),
        getJson("/api/hosts"),
      ]);
      if (mine !== generation) return;
      document.getElementById("chart-title").textContent = describe(state, traffic);
      drawChart(document.getElementById("chart"), document.getElementById("legend"), traffic,
                by, names);
      drawLocations(document.querySelector("#locations tbody"), top);
      drawHosts(document.querySelector("#hosts tbody"), document.getElementById("hosts-summary"),
                hosts);
      status.className = "";
      status.textContent = `${utcText(from, true)} to ${utcText(to, true)} UTC, ` +
          `from the ${traffic.source} table; updated ${utcText(now, true)} UTC`;
      document.body.dataset.state = "ready";
    } catch (error) {
      if (mine !== generation) return;
      status.className = "error";
      status.textContent = `could not load: ${error.message}`;
      document.body.dataset.state = "error";
    }
  }

  form.addEventListener("change", load);
  document.getElementById("refresh").addEventListener("click", load);
  setInterval(load, REFRESH_MS);
  load();
}

main();
