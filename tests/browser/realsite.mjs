// One real WordPress for a browser test file: a private MariaDB, Debian's
// WordPress files served by php -S, the real WP-CLI, plugins of our own (one
// warns on request, one has a title that is hostile markup), sitewarden-serve
// with the site, and a page open on it. `site.skip` holds why it cannot run.
import assert from "node:assert/strict";
import { before, after } from "node:test";
import { spawn } from "node:child_process";
import { mkdtemp, mkdir, readdir, rm, writeFile, utimes } from "node:fs/promises";
import net from "node:net";
import path from "node:path";
import { tmpdir } from "node:os";
import { launch, openPage, startServer, shot } from "./helpers.mjs";
import { startMariaDB, makeWordPress, wp, wpCliBin } from "./wordpress.mjs";

export const HOSTILE_TITLE = '<img src=x onerror="window.__pwned=1"> "Quoted" & ' + "T".repeat(400);

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

async function servePHP(docroot, p) {
  // php -S caches compiled files and looks at them again only every 2 s;
  // wp-config.php changes between two requests here, so it looks every time.
  const child = spawn("php", ["-d", "opcache.revalidate_freq=0", "-S", "127.0.0.1:" + p, "-t", docroot], { stdio: "ignore" });
  for (let i = 0; i < 100; i++) {
    try { await fetch("http://127.0.0.1:" + p + "/wp-includes/version.php"); return child; } catch (e) { /* not yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("php -S did not start");
}

// Files a month old, so only what a test plants counts as recently changed.
export async function ageTree(top) {
  const old = new Date(Date.now() - 30 * 86400000);
  const walk = async (d) => {
    for (const e of await readdir(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) await walk(p);
      if (!e.isSymbolicLink()) await utimes(p, old, old).catch(() => {});
    }
  };
  await walk(top);
}

export async function startRealSite() {
  const site = { skip: "" };
  site.dir = await mkdtemp(path.join(process.env.SW_TMP || tmpdir(), "realsite-"));
  site.db = await startMariaDB(site.dir);
  if (site.db.skip) {
    site.skip = site.db.skip;
    if (process.env.CI) throw new Error(site.skip);
    return site;
  }
  const root = (site.root = path.join(site.dir, "shop"));
  site.port = await freePort();
  await makeWordPress(site.db, root, "http://127.0.0.1:" + site.port, "shop");
  wp(root, ["user", "update", "1", "--user_email=owner@mail.sitewarden-tests.net"]);
  const plugin = async (slug, header, body = "") => {
    const d = path.join(root, "wp-content", "plugins", slug);
    await mkdir(d, { recursive: true });
    await writeFile(path.join(d, slug + ".php"), "<?php\n/*\n * Plugin Name: " + header + "\n * Version: 1.2.3\n */\n" + body + "\n");
  };
  await plugin("warner", "Warner", "if ( isset( $_GET['warn'] ) ) { trigger_error( 'sitewarden warns ' . $_GET['warn'], E_USER_WARNING ); }");
  await plugin("doomed", "Doomed Helper");
  await plugin("hostile", HOSTILE_TITLE);
  wp(root, ["plugin", "activate", "warner", "doomed"]);
  await ageTree(root);
  site.php = await servePHP(root, site.port);
  site.server = await startServer(async () => ({ shop: { name: "shop", root, url: "http://127.0.0.1:" + site.port } }),
    { env: () => ({ PATH: wpCliBin }) });
  site.browser = await launch();
  await site.browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(site.server.url).origin });
  const { page, errors } = await openPage(site.browser.context, site.server.url);
  site.page = page;
  site.errors = errors;
  await page.click('.site-row[data-site="shop"]');
  return site;
}

// The file's one site, started before its first test and stopped after the last.
export function useRealSite() {
  const site = {};
  before(async () => { Object.assign(site, await startRealSite()); });
  after(() => stopRealSite(site));
  return site;
}

export async function stopRealSite(site) {
  if (!site) return;
  if (site.browser) await site.browser.close();
  if (site.server) await site.server.close();
  if (site.php) { site.php.kill("SIGTERM"); await new Promise((r) => site.php.once("exit", r)); }
  if (site.db && site.db.stop) await site.db.stop();
  if (site.dir) await rm(site.dir, { recursive: true, force: true });
}

export async function openView(page, view) {
  await page.click('.tab[data-jump="' + view + '"]');
}

export const toastOf = async (page) => ({ title: await page.textContent("#toastTitle"), detail: await page.textContent("#toastDetail") });
export async function waitToast(page, title) {
  await page.waitForFunction((t) => !document.getElementById("toast").hidden && document.getElementById("toastTitle").textContent === t,
    title, { timeout: 120000 });
  return toastOf(page);
}

// Nothing on the page is wider than the window.
export async function noOverflow(page) {
  const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(wide <= 0, "the page scrolls sideways by " + wide + " px");
}

// Both themes at the usual window and at the smallest one, with the part
// named by `focus` scrolled into view.
export async function shots(page, name, focus) {
  for (const [w, h] of [[1280, 860], [960, 620]]) {
    await page.setViewportSize({ width: w, height: h });
    if (focus) await page.locator(focus).first().scrollIntoViewIfNeeded();
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
      await noOverflow(page);
      await shot(page, name + "-" + theme + "-" + w);
    }
  }
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.evaluate(() => { document.documentElement.dataset.theme = "light"; });
}
