// Loads the collector's page in Debian's chromium (headless, through the DevTools protocol), waits
// until it has drawn what the collector answered, saves a screenshot and prints what the page shows
// as one JSON document: the chart's bars and legend, the locations and hosts tables, and every
// console message, page error and failed request seen on the way.
//
//   node page.mjs --url URL --screenshot FILE [--wait-ms N] [--width W] [--height H]
//
// The browser is given a fresh profile directory and no network besides what the page asks for;
// it runs as root on test machines, which needs --no-sandbox.
import {mkdtempSync, rmSync} from "node:fs";
import {tmpdir} from "node:os";
import {join} from "node:path";
import {parseArgs} from "node:util";
import puppeteer from "puppeteer-core";

const {values: args} = parseArgs({
  options: {
    url: {type: "string"},
    screenshot: {type: "string"},
    "wait-ms": {type: "string", default: "30000"},
    width: {type: "string", default: "1280"},
    height: {type: "string", default: "900"},
    chromium: {type: "string", default: process.env.CHROMIUM || "/usr/bin/chromium"},
  },
});
if (!args.url || !args.screenshot) {
  console.error("usage: node page.mjs --url URL --screenshot FILE [--wait-ms N]");
  process.exit(2);
}

const profile = mkdtempSync(join(tmpdir(), "corvane-chromium-"));
const browser = await puppeteer.launch({
  executablePath: args.chromium,
  headless: true,
  userDataDir: profile,
  args: [
    "--no-sandbox",
    "--headless",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-dev-shm-usage",
  ],
  timeout: 60000,
});

const seen = {console: [], pageErrors: [], failedRequests: [], badResponses: []};
let result;
try {
  const page = await browser.newPage();
  await page.setViewport({width: Number(args.width), height: Number(args.height)});
  page.on("console", (m) => seen.console.push({type: m.type(), text: m.text()}));
  page.on("pageerror", (e) => seen.pageErrors.push(String(e && e.message ? e.message : e)));
  page.on("requestfailed", (r) =>
    seen.failedRequests.push({url: r.url(), error: r.failure()?.errorText ?? ""}));
  page.on("response", (r) => {
    if (r.status() >= 400) seen.badResponses.push({url: r.url(), status: r.status()});
  });

  await page.goto(args.url, {waitUntil: "load", timeout: Number(args["wait-ms"])});
  let state = "timeout";
  try {
    await page.waitForFunction(
        () => ["ready", "error"].includes(document.body.dataset.state),
        {timeout: Number(args["wait-ms"])});
    state = await page.evaluate(() => document.body.dataset.state);
  } catch (_) {
    // Reported as "timeout" below; the screenshot still shows how far the page got.
  }
  const shown = await page.evaluate(() => {
    const text = (node) => (node ? node.textContent.trim() : null);
    const rows = (selector) => [...document.querySelectorAll(selector)].map((tr) => ({
      className: tr.className,
      sn: tr.dataset.sn ?? null,
      cells: [...tr.cells].map((td) => ({text: text(td), bytes: td.dataset.bytes ?? null,
                                          title: td.title || null})),
    }));
    return {
      title: document.title,
      status: text(document.getElementById("status")),
      chartTitle: text(document.getElementById("chart-title")),
      bars: [...document.querySelectorAll("#chart rect")].map((r) => ({
        series: r.dataset.series,
        t: Number(r.dataset.t),
        bytes: r.dataset.bytes,
        height: Number(r.getAttribute("height")),
        tooltip: text(r.querySelector("title")),
      })),
      yAxis: [...document.querySelectorAll("#chart .axis.y text")].map(text),
      xAxis: [...document.querySelectorAll("#chart .axis.x text")].map(text),
      legend: [...document.querySelectorAll("#legend li")].map((li) => ({
        series: li.dataset.series, bytes: li.dataset.bytes, text: text(li)})),
      locations: rows("#locations tbody tr"),
      hostsSummary: text(document.getElementById("hosts-summary")),
      hosts: rows("#hosts tbody tr"),
    };
  });
  await page.screenshot({path: args.screenshot, fullPage: true});
  result = {state, ...shown, ...seen};
} finally {
  await browser.close();
  rmSync(profile, {recursive: true, force: true});
}
process.stdout.write(JSON.stringify(result, null, 1) + "\n");
