// Off-site copies in the web client against real rclone (its "local"
// backend in a temporary folder): the Preferences section, the mark of a
// verified copy, and restoring from off-site into an emptied backup folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { cp, mkdir, readdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";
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
