// Drives the web client in Debian's Chromium against sitewarden-serve (started by run.sh).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { spawn } from "node:child_process";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const baseUrl = process.env.SW_URL;
const serve = process.env.SW_SERVE;
const shots = process.env.SW_SHOTS || "/tmp";
const flags = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

let profile;
let context;

before(async () => {
  assert.ok(baseUrl, "SW_URL must name the served page");
  profile = await mkdtemp(path.join(process.env.SW_TMP || tmpdir(), "profile-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium", headless: true, args: flags, viewport: { width: 1280, height: 860 },
  });
});

after(async () => {
  if (context) await context.close();
  if (profile) await rm(profile, { recursive: true, force: true });
});

async function openPage(url = baseUrl) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url);
  await page.waitForSelector(".site-row", { state: "attached" });
  return { page, errors };
}

test("first load shows the sites and the backup sets", async () => {
  const { page, errors } = await openPage();
  const names = await page.locator(".site-row .site-name").allTextContents();
  assert.deepEqual(names.sort(), ["<b>&\"odd", "alpha"].sort());
  assert.match(await page.locator("#sitesCount").textContent(), /^2 sites managed$/);
  await page.click('.rail-btn[data-jump="backups"]');
  await page.waitForSelector("#backupsBody tr");
  assert.equal(await page.locator("#backupsBody tr").count(), 2);
  const first = await page.locator("#backupsBody tr").first().textContent();
  assert.match(first, /Database backup/);
  assert.match(first, /alpha-latest/);
  assert.equal(await page.locator("#siteBar").isHidden(), true);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a site name with markup characters is shown as text", async () => {
  const { page } = await openPage();
  assert.equal(await page.locator(".site-row b").count(), 0);
  const row = page.locator('.site-row[aria-label="Open <b>&\\"odd"]');
  assert.equal(await row.locator(".site-name").textContent(), "<b>&\"odd");
  await row.click();
  assert.equal(await page.locator("#siteName").textContent(), "<b>&\"odd");
  assert.equal(await page.locator("#siteAvatar").textContent(), "<");
  assert.equal(await page.locator("#siteBadge").textContent(), "Remote");
  await page.close();
});

test("theme choice is stored and painted before the page script runs", async () => {
  const { page } = await openPage();
  await page.click("#prefsBtn");
  await page.click('[data-theme-mode="dark"]');
  assert.equal(await page.evaluate(() => localStorage.getItem("vantor-theme")), "dark");
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  assert.equal(await page.getAttribute('[data-theme-mode="dark"]', "aria-checked"), "true");
  assert.equal(await page.getAttribute('[data-theme-mode="system"]', "aria-checked"), "false");

  // Hold the page script: whatever theme is set then came from the head script.
  let early = null;
  await page.route("**/assets/app.js*", async (route) => {
    early = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
    await route.continue();
  });
  await page.reload();
  await page.waitForSelector(".site-row");
  assert.equal(early, "dark");
  await page.unroute("**/assets/app.js*");

  await page.click("#prefsBtn");
  await page.click('[data-theme-mode="light"]');
  assert.equal(await page.getAttribute("html", "data-theme"), "light");
  await page.reload();
  await page.waitForSelector(".site-row");
  assert.equal(await page.getAttribute("html", "data-theme"), "light");
  assert.equal(await page.evaluate(() => localStorage.getItem("vantor-theme")), "light");
  await page.close();
});

test("the address pin wins over the stored theme until a mode is chosen", async () => {
  const { page } = await openPage(baseUrl + "&theme=dark");
  await page.evaluate(() => localStorage.setItem("vantor-theme", "light"));
  await page.reload();
  await page.waitForSelector(".site-row");
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  await page.click("#prefsBtn");
  await page.click('[data-theme-mode="light"]');
  assert.equal(await page.getAttribute("html", "data-theme"), "light");
  await page.evaluate(() => localStorage.removeItem("vantor-theme"));
  await page.close();
});

test("the hash route selects a site and a view, and survives a reload", async () => {
  const { page } = await openPage(baseUrl + "#view=updates&site=alpha");
  await page.waitForFunction(() => document.body.dataset.view === "updates");
  assert.equal(await page.locator("#siteName").textContent(), "alpha");
  assert.ok(await page.locator('section[data-view="updates"]').isVisible());
  assert.match(await page.locator('section[data-view="updates"]').textContent(), /not available yet/);
  assert.equal(await page.locator('section[data-view="sites"]').isHidden(), true);
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.view === "updates");
  assert.equal(await page.locator("#siteName").textContent(), "alpha");
  assert.ok(await page.locator('.tab[data-jump="updates"]').evaluate((b) => b.classList.contains("active")));
  await page.close();
});

test("a per-site view of an unknown site falls back to the first site", async () => {
  const { page } = await openPage(baseUrl + "#view=backups&site=nobody");
  await page.waitForFunction(() => document.body.dataset.view === "backups");
  // The first site of the state answer is selected by the reload rule.
  assert.equal(await page.locator("#siteName").textContent(), "<b>&\"odd");
  assert.equal(await page.locator("#backupsEmpty").isVisible(), true);
  await page.close();
});

test("a stopped server is reported in the operation block, toast and console", { skip: !serve }, async () => {
  const home = process.env.SW_HOME;
  const child = spawn(serve, [], {
    env: { ...process.env, HOME: home, VANTOR_CONFIG: home + "/config.json", VANTOR_BACKUPS: home + "/Backups" },
    stdio: ["ignore", "pipe", "ignore"],
  });
  const url = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /serving on (\S+)/.exec(out);
      if (m) resolve(m[1]);
    });
    child.on("exit", () => reject(new Error("server ended early")));
  });
  const { page } = await openPage(url);
  child.kill("SIGTERM");
  await new Promise((r) => child.once("exit", r));
  await page.click("#refreshBtn");
  await page.waitForSelector('#pageStatus[data-tone="error"]');
  assert.equal(await page.locator("#opTitle").textContent(), "Refresh failed");
  assert.equal(await page.locator("#opDetail").textContent(), "Could not reach Sitewarden");
  assert.equal(await page.locator("#opSteps li.failed").textContent(), "Stopped");
  // The last known sites stay on screen.
  assert.equal(await page.locator(".site-row").count(), 2);
  await page.keyboard.press("Control+3");
  assert.match(await page.locator("#console").textContent(), /Refresh failed/);
  await page.click("#opDismiss");
  assert.equal(await page.locator("#pageStatus").isHidden(), true);
  await page.close();
});

test("a failed first load leaves the empty page and says why", async () => {
  const page = await context.newPage();
  await page.route("**/api/state", (route) => route.fulfill({ status: 500, contentType: "application/json",
    body: JSON.stringify({ error: "read config: boom", details: "** warning preamble\nread config: boom" }) }));
  await page.goto(baseUrl);
  await page.waitForSelector('#pageStatus[data-tone="error"]');
  assert.equal(await page.locator("#opTitle").textContent(), "Initial load failed");
  assert.equal(await page.locator("#opDetail").textContent(), "read config: boom");
  assert.equal(await page.locator("#sitesEmptyTitle").textContent(), "No sites yet");
  await page.keyboard.press("Control+3");
  const lines = await page.locator("#console .line").allTextContents();
  assert.deepEqual(lines, ["Initial load failed", "", "** warning preamble", "read config: boom"]);
  await page.close();
});

test("loud refresh, shortcut overlay and screenshots", async () => {
  const { page } = await openPage();
  await page.click("#refreshBtn");
  await page.waitForSelector('#pageStatus[data-tone="success"]');
  assert.equal(await page.locator("#opTitle").textContent(), "Dashboard refreshed");
  // The block already says it, so the toast stays quiet.
  assert.equal(await page.locator("#toast").isHidden(), true);
  await page.keyboard.press("Control+/");
  assert.equal(await page.locator("#shortcuts h2").textContent(), "Keyboard");
  assert.equal(await page.locator("#shortcuts .shortcut-row").count(), 8);
  await page.click("#shortcuts");
  assert.equal(await page.locator("#shortcuts").isHidden(), true);
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => localStorage.setItem("vantor-theme", t), theme);
    await page.reload();
    await page.waitForSelector(".site-row", { state: "attached" });
    await page.click("#refreshBtn");
    await page.waitForSelector('#pageStatus[data-tone="success"]');
    await page.screenshot({ path: path.join(shots, `sitewarden-sites-${theme}.png`) });
    await page.goto(baseUrl + "#view=backups&site=alpha");
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.view === "backups");
    await page.click("#refreshBtn");
    await page.waitForSelector('#pageStatus[data-tone="success"]');
    await page.screenshot({ path: path.join(shots, `sitewarden-backups-${theme}.png`) });
  }
  await page.evaluate(() => localStorage.removeItem("vantor-theme"));
  await page.close();
});
