// The web client with 200 sites, 2,000 backup sets and 2,000 history events,
// in Debian's Chromium: time from navigation to the first complete site list,
// per keystroke of the site search, opening a site's overview and switching
// between its views, Activity's first page of history and each further page
// as it is scrolled. Floor: the same page's /api/state answer arriving, so the
// client's own share is the difference.
//
//   node bench/client_bench.mjs build/sitewarden-serve [runs] [tools]
//
// Uses playwright-core from tests/browser (run its `npm ci` first).
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.SW_SERVE = path.resolve(process.argv[2] || path.join(here, "../build/sitewarden-serve"));
process.env.SW_FAKES = path.join(here, "../tests/fakes");
const runs = Number(process.argv[3] || 7);
// "tools" as the third argument measures only the Tools and Security views.
const only = process.argv[4] || "";
const { launch, startServer, makeSet } = await import("../tests/browser/helpers.mjs");

const SITES = 200;
const SETS_PER_SITE = 10;
const EVENTS = 2000;

async function fixture({ home, backups, config }) {
  const sites = {};
  const day = 86400000;
  const now = Date.now();
  for (let i = 0; i < SITES; i++) {
    const name = "site-" + String(i).padStart(3, "0") + (i % 17 === 0 ? " <&\"shop\">" : "");
    sites[name] = i % 3 === 0
      ? { name, root: "/srv/www/" + i, host: "web" + (i % 9) + ".example", user: "deploy", port: 22 }
      : { name, root: path.join(home, "sites", "s" + i) };
    for (let k = 0; k < SETS_PER_SITE; k++) {
      const at = new Date(now - ((i * 7 + k * 3) % 40) * day - k * 3600000).toISOString();
      await makeSet(backups, "s" + i + "-" + k, {
        site: name, scope: k % 2 ? "database" : "full", createdAt: at,
        files: { "database.sql.gz": "x".repeat(64 + k) },
      });
    }
  }
  const names = Object.keys(sites);
  const kinds = ["backup", "restore", "error", "prune", "migration"];
  const lines = [];
  for (let e = 0; e < EVENTS; e++) {
    const kind = kinds[e % kinds.length];
    lines.push(JSON.stringify({ at: new Date(now - (EVENTS - e) * 1200000).toISOString(), site: names[e % names.length],
      kind, message: kind + " event " + e, ok: e % 7 !== 0, source: e % 3 ? "user" : "schedule" }));
  }
  await writeFile(path.join(path.dirname(config), "history.jsonl"), lines.join("\n") + "\n");
  return sites;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const max = (xs) => Math.max(...xs);
const ms = (x) => x.toFixed(1) + " ms";

const server = await startServer(fixture);

// One series per Accept-Encoding: Chromium's own list (sitewarden-serve then
// answers with brotli) and gzip only, which is closer to the window, whose
// in-process scheme handler compresses nothing.
async function series(headers) {
  const browser = await launch({ headers });
  // Records when the list first holds every site.
  await browser.context.addInitScript((want) => {
    window.__bench = {};
    const obs = new MutationObserver(() => {
      const list = document.getElementById("siteList");
      if (list && list.childElementCount === want) {
        window.__bench.rendered = performance.now();
        obs.disconnect();
      }
    });
    obs.observe(document, { childList: true, subtree: true });
  }, SITES);
  const out = { loads: [], fromLoad: [], client: [], state: [], typed: [], frame: [], render: [], table: [], tableAll: [],
    overview: [], switches: [], history: [], historyRequest: [], historyPages: [], historyClient: [], historyFirst: 0 };
  try {
    for (let r = 0; r < runs; r++) {
      const page = await browser.context.newPage();
      await page.goto(server.url);
      await page.waitForFunction(() => window.__bench.rendered !== undefined, null, { timeout: 60000 });
      const t = await page.evaluate(() => {
        const st = performance.getEntriesByType("resource").find((e) => e.name.endsWith("/api/state"));
        return { rendered: window.__bench.rendered, stateStart: st.startTime, stateEnd: st.responseEnd };
      });
      out.loads.push(t.rendered);
      out.fromLoad.push(t.rendered - t.stateStart);
      out.state.push(t.stateEnd - t.stateStart);
      out.client.push(t.rendered - t.stateEnd);
      await page.waitForTimeout(800);
      // Type a query a key at a time, then delete it again (the full list comes back).
      const times = await page.evaluate(async () => {
        const box = document.getElementById("siteSearch");
        const res = [];
        const keys = [..."site-1", ...Array(6).fill("\b")];
        for (const k of keys) {
          const t0 = performance.now();
          box.value = k === "\b" ? box.value.slice(0, -1) : box.value + k;
          box.dispatchEvent(new Event("input", { bubbles: true }));
          void document.body.offsetHeight;
          const t1 = performance.now();
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          res.push([t1 - t0, performance.now() - t0]);
        }
        const t0 = performance.now();
        window.sitewarden.render();
        void document.body.offsetHeight;
        const render = performance.now() - t0;
        // Every set of every site: the Backups view from the rail.
        const t2 = performance.now();
        document.querySelector('.rail-btn[data-jump="backups"]').click();
        void document.body.offsetHeight;
        const first = performance.now() - t2;
        const want = document.querySelectorAll(".site-row").length * 10;
        while (document.querySelectorAll("#backupsBody tr").length < want) {
          await new Promise((r) => requestAnimationFrame(r));
        }
        return { keys: res, render, table: first, tableAll: performance.now() - t2, rows: document.querySelectorAll("#backupsBody tr").length };
      });
      for (const [a, b] of times.keys) { out.typed.push(a); out.frame.push(b); }
      out.render.push(times.render);
      out.table.push(times.table);
      out.tableAll.push(times.tableAll);
      if (times.rows !== SITES * SETS_PER_SITE) throw new Error("backup table has " + times.rows + " rows");
      // A site's overview from its row, then its views one after another
      // (each to the end of layout), and the Activity view until its
      // history list is drawn.
      const views = await page.evaluate(async () => {
        document.querySelector('.rail-btn[data-jump="sites"]').click();
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const row = document.querySelectorAll(".site-row")[57];
        const t0 = performance.now();
        row.click();
        void document.body.offsetHeight;
        const overview = performance.now() - t0;
        const switches = [];
        for (const v of ["migration", "updates", "users", "backups", "overview"]) {
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          const t1 = performance.now();
          document.querySelector('.tab[data-jump="' + v + '"]').click();
          void document.body.offsetHeight;
          switches.push(performance.now() - t1);
        }
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const t2 = performance.now();
        document.querySelector('.rail-btn[data-jump="activity"]').click();
        void document.body.offsetHeight;
        switches.push(performance.now() - t2);
        const count = () => document.querySelectorAll("#historyList .history-row").length;
        while (count() === 0) {
          await new Promise((r) => requestAnimationFrame(r));
        }
        void document.body.offsetHeight;
        const history = performance.now() - t2;
        const firstRows = count();
        const req = performance.getEntriesByType("resource").filter((e) => e.name.endsWith("/api/history")).pop();
        // Scrolled to its end a page at a time until every event is drawn.
        const list = document.getElementById("historyList");
        const pages = [];
        while (count() < 2000) {
          const before = count();
          const t3 = performance.now();
          list.scrollTop = list.scrollHeight;
          while (count() === before) await new Promise((r) => requestAnimationFrame(r));
          void document.body.offsetHeight;
          pages.push(performance.now() - t3);
        }
        return { overview, switches, history, historyRequest: req ? req.responseEnd - req.startTime : NaN,
          historyClient: req ? t2 + history - req.responseEnd : NaN,
          firstRows, pages, rows: count() };
      });
      if (views.rows !== EVENTS) throw new Error("history shows " + views.rows + " events");
      out.overview.push(views.overview);
      out.switches.push(...views.switches);
      out.history.push(views.history);
      out.historyRequest.push(views.historyRequest);
      out.historyClient.push(views.historyClient);
      out.historyFirst = views.firstRows;
      out.historyPages.push(...views.pages);
      await page.close();
    }
  } finally {
    await browser.close();
  }
  return out;
}

// The Tools view with 300 plugins and themes and the Security view with a
// report of 500 findings. The site endpoints answer through the browser's
// routing with documented shapes (these sites are not real WordPress), so
// what is timed is the page's own share: the answer arriving to the rows
// drawn and laid out, and a keystroke of the plugin filter.
const PLUGINS = 300;
const FINDINGS = 500;
function extensionItems() {
  const items = [];
  for (let i = 0; i < PLUGINS; i++) {
    const kind = i % 10 === 0 ? "theme" : "plugin";
    items.push({ kind, name: kind + "-" + String(i).padStart(3, "0"), title: "Extension <b>" + i + "</b> " + "x".repeat(i % 40),
      status: i % 3 ? "inactive" : "active", version: "1." + i, update: i % 7 ? "none" : "available", update_version: "2." + i });
  }
  return { items };
}
function scanReport() {
  const kinds = ["php-in-uploads", "code-eval", "htaccess-redirect", "recent-change", "checksum-plugin", "hidden-dir"];
  const sev = ["critical", "critical", "warning", "warning", "info", "info"];
  const findings = [];
  for (let i = 0; i < FINDINGS; i++) {
    const k = Math.floor((i / FINDINGS) * kinds.length);
    findings.push({ severity: sev[k], kind: kinds[k], path: "wp-content/uploads/2026/" + i + "/file-" + i + ".php", title: "Finding " + i,
      detail: "Why finding " + i + " matters", evidence: "eval(base64_decode('" + "QUJD".repeat(30 + (i % 50)) + "'));", size: 1000 + i,
      modified: new Date(Date.now() - i * 60000).toISOString() });
  }
  return { site: "s", verdict: "Malware found", started_at: new Date().toISOString(), duration: "12.3s", findings,
    critical: 167, warnings: 167, infos: 166, files_read: 14500, php_files: 4200, core_verified: true, plugins_verified: false,
    database_checked: true, skipped: ["Plugin checksums: no network"] };
}

async function toolsSeries() {
  const browser = await launch({ headers: { "Accept-Encoding": "gzip" } });
  const ext = JSON.stringify(extensionItems());
  const report = JSON.stringify(scanReport());
  const json = (body) => (route) => route.fulfill({ contentType: "application/json", body });
  await browser.context.route(/\/api\/sites\/[^/]+\/extensions$/, json(ext));
  await browser.context.route(/\/api\/sites\/[^/]+\/malware-scan$/, json(report));
  await browser.context.route(/\/api\/sites\/[^/]+\/lock$/, json(JSON.stringify({ installed: false, enabled: false, config_path: "" })));
  await browser.context.route(/\/api\/sites\/[^/]+\/debug\?lines=200$/, json(JSON.stringify({ wp_debug: false, wp_debug_log: false, log_exists: false })));
  const out = { list: [], filter: [], redraw: [], report: [], openAll: [], floor: [] };
  try {
    for (let r = 0; r < runs; r++) {
      const page = await browser.context.newPage();
      await page.goto(server.url);
      await page.waitForSelector(".site-row");
      await page.waitForTimeout(500);
      const t = await page.evaluate(async ({ plugins, findings }) => {
        const wait = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
        const until = async (fn) => { while (!fn()) await new Promise((res) => requestAnimationFrame(res)); };
        const answered = (tail) => performance.getEntriesByType("resource").filter((e) => e.name.endsWith(tail)).pop();
        document.querySelectorAll(".site-row")[4].click();
        await wait();
        document.querySelector('.tab[data-jump="tools"]').click();
        await until(() => document.querySelectorAll("#extList .ext-row").length === plugins);
        void document.body.offsetHeight;
        const list = performance.now() - answered("/extensions").responseEnd;
        const box = document.getElementById("extFilter");
        const filter = [];
        for (const k of ["p", "l", "u", "g", "1", "\b", "\b", "\b", "\b", "\b"]) {
          await wait();
          const t0 = performance.now();
          box.value = k === "\b" ? box.value.slice(0, -1) : box.value + k;
          box.dispatchEvent(new Event("input", { bubbles: true }));
          void document.body.offsetHeight;
          filter.push(performance.now() - t0);
        }
        await wait();
        const t1 = performance.now();
        window.sitewarden.render();
        void document.body.offsetHeight;
        const redraw = performance.now() - t1;
        document.querySelector('.tab[data-jump="security"]').click();
        await wait();
        document.getElementById("scanBtn").click();
        // The groups drawn, the critical ones open with their rows.
        await until(() => document.querySelectorAll("#scanFindings details").length === 6
          && document.querySelectorAll("#scanFindings details[open] .finding").length > 0);
        void document.body.offsetHeight;
        const report = performance.now() - answered("/malware-scan").responseEnd;
        // Then every closed group opened, until all findings are laid out.
        await wait();
        const t2 = performance.now();
        document.querySelectorAll("#scanFindings details:not([open]) summary").forEach((s) => s.click());
        await until(() => document.querySelectorAll("#scanFindings .finding").length === findings);
        void document.body.offsetHeight;
        const openAll = performance.now() - t2;
        // Floor: the same answer fetched and parsed by the page, from its
        // arrival to the parsed value, with nothing drawn.
        const path = answered("/malware-scan").name;
        await fetch(path, { method: "POST" }).then((r) => r.json());
        const floor = performance.now() - answered("/malware-scan").responseEnd;
        return { list, filter, redraw, report, openAll, floor };
      }, { plugins: PLUGINS, findings: FINDINGS });
      out.list.push(t.list);
      out.filter.push(...t.filter);
      out.redraw.push(t.redraw);
      out.report.push(t.report);
      out.openAll.push(t.openAll);
      out.floor.push(t.floor);
      await page.close();
    }
  } finally {
    await browser.close();
  }
  return out;
}

let results;
let toolsResults;
try {
  results = only === "tools" ? []
    : [["Chromium's Accept-Encoding", await series(undefined)], ["Accept-Encoding: gzip", await series({ "Accept-Encoding": "gzip" })]];
  toolsResults = await toolsSeries();
} finally {
  await server.close();
}

console.log(`${SITES} sites, ${SITES * SETS_PER_SITE} backup sets, ${EVENTS} history events, ${runs} loads per series`);
for (const [label, r] of results) {
  console.log("## " + label);
  console.log("navigation to first complete list:  median " + ms(median(r.loads)) + ", max " + ms(max(r.loads)));
  console.log("load() (state request) to list:      median " + ms(median(r.fromLoad)) + ", max " + ms(max(r.fromLoad)));
  console.log("  /api/state request to response:   median " + ms(median(r.state)) + ", max " + ms(max(r.state)));
  console.log("  state answer to complete list:    median " + ms(median(r.client)) + ", max " + ms(max(r.client)));
  console.log("full redraw (render) + layout:      median " + ms(median(r.render)) + ", max " + ms(max(r.render)));
  console.log("Backups view, first rows on screen: median " + ms(median(r.table)) + ", max " + ms(max(r.table)));
  console.log("Backups view, all 2,000 rows drawn: median " + ms(median(r.tableAll)) + ", max " + ms(max(r.tableAll)));
  console.log("search keystroke, handler + layout: median " + ms(median(r.typed)) + ", max " + ms(max(r.typed)));
  console.log("search keystroke, to the next frame: median " + ms(median(r.frame)) + ", max " + ms(max(r.frame)));
  console.log("site row to its overview + layout:  median " + ms(median(r.overview)) + ", max " + ms(max(r.overview)));
  console.log("switch between site views + layout: median " + ms(median(r.switches)) + ", max " + ms(max(r.switches)));
  console.log("Activity to its first " + r.historyFirst + " events drawn: median " + ms(median(r.history)) + ", max " + ms(max(r.history)));
  console.log("  next page on scrolling to the end: median " + ms(median(r.historyPages)) + ", max " + ms(max(r.historyPages)));
  console.log("  /api/history request to response: median " + ms(median(r.historyRequest)) + ", max " + ms(max(r.historyRequest)));
  console.log("  history answer to first rows:     median " + ms(median(r.historyClient)) + ", max " + ms(max(r.historyClient)));
}
console.log("## Tools and Security (" + PLUGINS + " plugins and themes, " + FINDINGS + " findings)");
console.log("plugin list answer to rows laid out: median " + ms(median(toolsResults.list)) + ", max " + ms(max(toolsResults.list)));
console.log("plugin filter keystroke + layout:   median " + ms(median(toolsResults.filter)) + ", max " + ms(max(toolsResults.filter)));
console.log("full redraw on Tools + layout:       median " + ms(median(toolsResults.redraw)) + ", max " + ms(max(toolsResults.redraw)));
console.log("scan answer to the report laid out:  median " + ms(median(toolsResults.report)) + ", max " + ms(max(toolsResults.report)));
console.log("  floor: the same answer arriving to parsed: median " + ms(median(toolsResults.floor)) + ", max " + ms(max(toolsResults.floor)));
console.log("opening the closed groups, to all " + FINDINGS + " findings laid out: median " + ms(median(toolsResults.openAll)) + ", max " + ms(max(toolsResults.openAll)));
