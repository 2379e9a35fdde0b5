// Off-site copies in the web client against real rclone (its "local"
// backend in a temporary folder): the Preferences section, the mark of a
// verified copy, restoring from off-site into an emptied backup folder, and
// the copy after a backup followed in the operation block.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { cp, mkdir, readdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { randomBytes } from "node:crypto";
import { gzipSync } from "node:zlib";
import { launch, openPage, startServer, makeSet, makeLocalSite, shot } from "./helpers.mjs";

const SET = "alpha-01-12-2026_10-00-00";
let browser;
let server;
let remote;

async function fixture(ctx) {
  const { home, backups, tmp } = ctx;
  const root = path.join(home, "sites", "alpha");
  await makeLocalSite(root);
  remote = path.join(tmp, "remote $(x) 'q");
  await mkdir(remote, { recursive: true });
  await writeFile(path.join(tmp, "rclone.conf"), "[here]\ntype = local\n");
  await makeSet(backups, SET, {
    site: "alpha", scope: "database", createdAt: "2026-12-01T10:00:00Z", source: root,
    files: { "database.sql.gz": gzipSync("CREATE TABLE t (id int);\n-- Dump completed on 2026-12-01 10:00:00\n") },
  });
  return { alpha: { name: "alpha", root } };
}

before(async () => {
  server = await startServer(fixture, { env: (ctx) => ({ RCLONE_CONFIG: path.join(ctx.tmp, "rclone.conf") }) });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

test("preferences keep the destination and test it in words", async () => {
  const { page, errors } = await openPage(browser.context, server.url);
  await page.click("#prefsBtn");
  const status = page.locator("#offsiteStatus");
  await status.filter({ hasText: "Off." }).waitFor();
  await page.fill("#offsiteDestination", "nosuch:x");
  await page.click("#offsiteTestBtn");
  await status.filter({ hasText: "no remote of that name" }).waitFor();

  await page.fill("#offsiteDestination", "here:" + remote);
  await page.press("#offsiteDestination", "Enter");
  await status.filter({ hasText: "Every new backup is copied to here:" }).waitFor();
  await page.click("#offsiteTestBtn");
  await status.filter({ hasText: "wrote a probe file and removed it" }).waitFor();
  assert.deepEqual(await readdir(remote), []);
  const saved = await page.evaluate(() => fetch("/api/offsite").then((r) => r.json()));
  assert.equal(saved.destination, "here:" + remote);
  assert.equal(saved.on, true);
  await shot(page, "offsite-prefs");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a verified copy is marked, and a set comes back from off-site for a restore", async () => {
  // The copy as a backup leaves it there, then verified through the API.
  await cp(path.join(server.backups, SET), path.join(remote, SET), { recursive: true });
  const { page, errors } = await openPage(browser.context, server.url);
  const v = await page.evaluate((name) => fetch("/api/offsite/verify", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ name }),
  }).then((r) => r.json()), SET);
  assert.equal(v.ok, true, JSON.stringify(v));
  await page.reload();
  await page.click('.rail-btn[data-jump="backups"]');
  const mark = page.locator('.backup-row[data-backup="' + SET + '"] .offsite-mark');
  await mark.waitFor();
  await shot(page, "offsite-mark");
  assert.equal(await mark.getAttribute("data-offsite"), "verified");

  // A new machine: the local set is gone.
  await rm(path.join(server.backups, SET), { recursive: true });
  await page.evaluate(() => window.sitewarden.load());
  await page.click("#offsiteRestoreBtn");
  const bring = page.locator('#offsiteSets [data-set="' + SET + '"]');
  await bring.waitFor();
  await shot(page, "offsite-restore-list");
  await bring.click();
  await page.locator("#restoreDialog[open]").waitFor();
  assert.ok((await readdir(server.backups)).includes(SET));
  assert.deepEqual(errors, []);
  await page.close();
});

test("a backup with copies on shows its off-site copy in the operation block, then the set's mark", async () => {
  // A server of its own, copies on from the start: rclone's own limit keeps
  // the copy of a small set running for seconds.
  let dest;
  const slow = await startServer(async (ctx) => {
    const root = path.join(ctx.home, "sites", "alpha");
    await makeLocalSite(root);
    // Incompressible, so the archive takes a few seconds at the limit.
    await writeFile(path.join(root, "wp-content", "uploads", "photo.bin"), randomBytes(600 * 1024));
    dest = path.join(ctx.tmp, "copies");
    await mkdir(dest);
    await writeFile(path.join(ctx.tmp, "rclone.conf"), "[here]\ntype = local\n");
    await writeFile(path.join(ctx.home, "offsite.json"), JSON.stringify({ destination: "here:" + dest }));
    return { alpha: { name: "alpha", root } };
  }, { env: (ctx) => ({ RCLONE_CONFIG: path.join(ctx.tmp, "rclone.conf"), RCLONE_BWLIMIT: "150k" }) });
  try {
    const { page, errors } = await openPage(browser.context, slow.url + "#view=backups&site=alpha");
    await page.waitForFunction(() => document.body.dataset.view === "backups");
    const saved = await page.evaluate(() => fetch("/api/offsite").then((r) => r.json()));
    assert.equal(saved.destination, "here:" + dest);
    const before = new Set(await readdir(slow.backups));
    await page.click('[data-scope="content"]');
    await page.click("#backupBtn");

    // Running, with rclone's figures: "Copying alpha-…: 300 KB of 600 KB, 150 KB/s".
    await page.locator("#opTitle", { hasText: "Copying off-site…" }).waitFor();
    await page.locator("#opDetail", { hasText: /^Copying alpha-.*: .+ of .+, .+\/s$/ }).waitFor();
    const detail = await page.locator("#opDetail").textContent();
    assert.doesNotMatch(detail, /: 0 B of/, detail);
    await shot(page, "offsite-copying");
    assert.equal(await page.locator("#pageStatus").getAttribute("data-tone"), "running");

    await page.locator('#pageStatus[data-tone="success"] #opTitle', { hasText: "Off-site copy verified" }).waitFor({ timeout: 60000 });
    const made = (await readdir(slow.backups)).find((n) => !before.has(n) && n.startsWith("alpha-"));
    assert.ok(made);
    assert.match(await page.locator("#opDetail").textContent(), new RegExp("Off-site copy of " + made + " verified on here:"));
    const mark = page.locator('.backup-row[data-backup="' + made + '"] .offsite-mark');
    await mark.waitFor();
    assert.equal(await mark.getAttribute("data-offsite"), "verified");
    assert.ok((await readdir(path.join(dest, made))).includes("manifest.json"));

    // The log view holds the backup's log and then the copy's.
    await page.keyboard.press("Control+3");
    const text = await page.locator("#console").textContent();
    const copied = text.indexOf("Copied " + made + " to here:");
    assert.ok(text.indexOf("Backup complete:") >= 0 && copied > text.indexOf("Backup complete:"), text);
    assert.ok(text.indexOf("The copy of " + made + " is intact") > copied, text);
    await shot(page, "offsite-copy-log");
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await slow.close();
  }
});

test("a copy that fails after a backup says why in the operation block, and the set stays", async () => {
  const failing = await startServer(async (ctx) => {
    const root = path.join(ctx.home, "sites", "alpha");
    await makeLocalSite(root);
    await writeFile(path.join(ctx.tmp, "rclone.conf"), "[here]\ntype = local\n");
    await writeFile(path.join(ctx.home, "offsite.json"), JSON.stringify({ destination: "nosuch:copies" }));
    return { alpha: { name: "alpha", root } };
  }, { env: (ctx) => ({ RCLONE_CONFIG: path.join(ctx.tmp, "rclone.conf") }) });
  try {
    const { page, errors } = await openPage(browser.context, failing.url + "#view=backups&site=alpha");
    await page.waitForFunction(() => document.body.dataset.view === "backups");
    await page.click('[data-scope="content"]');
    await page.click("#backupBtn");
    await page.locator('#pageStatus[data-tone="error"] #opTitle', { hasText: "Off-site copy failed" }).waitFor({ timeout: 60000 });
    const detail = await page.locator("#opDetail").textContent();
    assert.match(detail, /rclone's configuration has no remote of that name/, detail);
    assert.match(detail, /The backup itself is kept here\.$/, detail);
    // It failed at the copy, the first step.
    assert.equal(await page.locator("#opSteps li.failed").textContent(), "Copy off-site");
    const made = (await readdir(failing.backups)).find((n) => n.startsWith("alpha-"));
    assert.ok(made);
    assert.ok((await readdir(path.join(failing.backups, made))).includes("manifest.json"));
    const mark = page.locator('.backup-row[data-backup="' + made + '"] .offsite-mark');
    await mark.waitFor();
    assert.equal(await mark.getAttribute("data-offsite"), "missing");
    await shot(page, "offsite-copy-failed");
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await failing.close();
  }
});
