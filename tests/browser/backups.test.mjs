// The backup screens against a real store and backup folder: making a backup
// of a local site (real tar, WP-CLI faked), restoring it, deleting and taking
// it back, the details with downloads, and opening folders.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chmod, mkdir, readFile, readdir, stat, writeFile } from "node:fs/promises";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { gzipSync } from "node:zlib";
import { launch, openPage, startServer, makeSet, makeLocalSite, fakeCases, fakesDir } from "./helpers.mjs";

const BROKEN = "<i>broken&\"";
let browser;
let server;
let alphaRoot;
let fakeLog;

async function fixture(ctx) {
  const { home, backups, tmp } = ctx;
  alphaRoot = path.join(home, "sites", "alpha");
  await makeLocalSite(alphaRoot);
  const cases = path.join(tmp, "wp-cases");
  await fakeCases(cases, [{ when: "db export -*", stdout: "-- dump\nCREATE TABLE wp_posts (id int);\n" }]);
  ctx.cases = cases;
  await makeSet(backups, "alpha-latest", {
    site: "alpha", scope: "full", createdAt: "2026-12-01T10:00:00Z", source: alphaRoot, tablePrefix: "wp_",
    files: { "public.tar.gz": "p".repeat(3000), "database.sql.gz": "d".repeat(1000) },
  });
  await makeSet(backups, "alpha-content", {
    site: "alpha", scope: "content", createdAt: "2026-11-01T10:00:00Z", source: alphaRoot,
    files: { "wp-content.tar.gz": "c".repeat(500) },
  });
  return {
    alpha: { name: "alpha", root: alphaRoot },
    [BROKEN]: { name: BROKEN, root: path.join(home, "sites", "missing") },
  };
}

before(async () => {
  // The file manager is the recording xdg-open of tests/fakes, first on PATH.
  server = await startServer(fixture, { env: (ctx) => ({ SW_FAKE_WP_CASES: ctx.cases }) });
  fakeLog = server.fakeLog;
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

// Calls recorded by the fakes: NUL-separated program, folder, count, arguments, stdin.
async function fakeCalls() {
  let text;
  try { text = await readFile(fakeLog, "latin1"); } catch { return []; }
  const out = [];
  let pos = 0;
  const field = () => { const end = text.indexOf("\0", pos); const v = text.slice(pos, end); pos = end + 1; return v; };
  while (pos < text.length) {
    const program = field();
    field();
    const n = Number(field());
    const args = [];
    for (let i = 0; i < n; i++) args.push(field());
    const bytes = Number(field());
    pos += bytes;
    out.push({ program, args });
  }
  return out;
}

async function openBackups(site = "alpha") {
  const opened = await openPage(browser.context, server.url + "#view=backups&site=" + encodeURIComponent(site));
  await opened.page.waitForFunction(() => document.body.dataset.view === "backups");
  return opened;
}

const rowNames = (page) => page.locator("#backupsBody tr").evaluateAll((rows) => rows.map((r) => r.dataset.backup));

test("a full backup of a real local site runs, is saved and appears in the list", async () => {
  const { page, errors } = await openBackups();
  assert.equal(await page.locator('[data-scope="full"]').getAttribute("aria-checked"), "true");
  assert.equal(await page.locator("#backupBtnLabel").textContent(), "Backup Full");
  const before = await rowNames(page);
  await page.click("#backupBtn");
  await page.waitForSelector('#pageStatus[data-tone="success"], #pageStatus[data-tone="warning"], #pageStatus[data-tone="error"]');
  assert.equal(await page.locator("#opTitle").textContent(), "Backup complete");
  assert.equal(await page.locator("#opDetail").textContent(), "The backup was saved and the list has been refreshed.");
  await page.waitForFunction((n) => document.querySelectorAll("#backupsBody tr").length === n + 1, before.length);
  const after = await rowNames(page);
  const made = after.find((n) => !before.includes(n));
  assert.match(made, /^alpha-\d\d-\d\d-\d{4}_\d\d-\d\d-\d\d$/);
  assert.equal(after[0], made, "the newest set comes first");
  assert.match(await page.locator("#backupsBody tr").first().textContent(), /Full backup/);

  // On disk: the archive, the dump and a manifest naming both.
  const dir = path.join(server.backups, made);
  const files = (await readdir(dir)).sort();
  assert.deepEqual(files, ["database.sql.gz", "manifest.json", "public.tar.gz"]);
  const manifest = JSON.parse(await readFile(path.join(dir, "manifest.json"), "utf8"));
  assert.equal(manifest.site, "alpha");
  assert.equal(manifest.scope, "full");
  const calls = await fakeCalls();
  assert.ok(calls.some((c) => c.program === "wp" && c.args[0] === "db" && c.args[1] === "export"), JSON.stringify(calls));

  // The console holds the server's log and the path.
  await page.keyboard.press("Control+3");
  const text = await page.locator("#console").textContent();
  assert.match(text, new RegExp("Backup complete: " + dir.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
  assert.deepEqual(errors, []);
  await page.close();
});

test("a failing backup shows the summary, keeps the screen and puts the whole log in the console", async () => {
  const { page } = await openBackups(BROKEN);
  assert.equal(await page.locator("#siteName").textContent(), BROKEN);
  await page.click('[data-scope="content"]');
  assert.equal(await page.locator("#backupBtnLabel").textContent(), "Backup Content");
  await page.click("#backupBtn");
  await page.waitForSelector('#pageStatus[data-tone="error"]');
  assert.equal(await page.locator("#opTitle").textContent(), "Backup failed");
  const summary = await page.locator("#opDetail").textContent();
  assert.ok(summary.length > 0);
  assert.equal(await page.locator("#opSteps li.failed").count(), 1);
  assert.equal(await page.locator("#createPanel").isVisible(), true);
  assert.equal(await page.locator("#backupBtn").isEnabled(), true);
  await page.keyboard.press("Control+3");
  const lines = await page.locator("#console .line").allTextContents();
  assert.equal(lines[0], "Backup failed");
  assert.equal(lines[1], "");
  assert.ok(lines.length > 2);
  assert.equal(await page.locator("#console i").count(), 0);
  // The scope choice lasts for the page only; the stored default is untouched.
  assert.equal(await page.evaluate(() => localStorage.getItem("vantor-scope")), null);
  await page.close();
});

test("the restore dialog needs the exact word, offers the set's scopes and returns focus", async () => {
  const { page } = await openBackups();
  await page.click('#backupsBody tr[data-backup="alpha-latest"] [data-act="restore"]');
  const dialog = page.locator("#restoreDialog");
  assert.equal(await dialog.isVisible(), true);
  assert.equal(await page.locator("#restoreSummary").textContent(), "alpha-latest for alpha. This action can overwrite files and/or the database.");
  assert.deepEqual(await page.locator('#restoreScopes input').evaluateAll((l) => l.map((i) => i.value)), ["full", "database"]);
  const go = page.locator("#restoreGo");
  assert.equal(await go.isDisabled(), true);
  for (const word of ["restore", "RESTORE ", " RESTORE", "Restore", "RESTOR", "RESTORE\t"]) {
    await page.fill("#restoreConfirm", word);
    assert.equal(await go.isDisabled(), true, JSON.stringify(word));
    // The keyboard confirm presses only an enabled button.
    await page.keyboard.press("Control+Enter");
    assert.equal(await page.locator("#restoreProgress").isHidden(), true);
  }
  await page.fill("#restoreConfirm", "RESTORE");
  assert.equal(await go.isEnabled(), true);
  await page.keyboard.press("Escape");
  assert.equal(await dialog.isHidden(), true);
  // Focus goes back to the button that opened the dialog.
  assert.equal(await page.evaluate(() => document.activeElement.dataset.key), "restore:alpha-latest");

  // A content set offers only its own scope; restoring it puts the archived file back.
  await page.click('#backupsBody tr[data-backup="alpha-content"] [data-act="restore"]');
  assert.equal(await page.locator("#restoreConfirm").inputValue(), "", "the word field starts empty");
  assert.deepEqual(await page.locator('#restoreScopes input').evaluateAll((l) => l.map((i) => i.value)), ["content"]);
  await page.close();
});

test("restoring a fresh content backup brings changed files back", async () => {
  const { page } = await openBackups();
  await page.click('[data-scope="content"]');
  const before = await rowNames(page);
  await page.click("#backupBtn");
  await page.waitForFunction((n) => document.querySelectorAll("#backupsBody tr").length === n + 1, before.length);
  const made = (await rowNames(page)).find((n) => !before.includes(n));
  const logo = path.join(alphaRoot, "wp-content", "uploads", "logo.txt");
  await writeFile(logo, "defaced\n");

  await page.click(`#backupsBody tr[data-backup="${made}"] [data-act="restore"]`);
  await page.fill("#restoreConfirm", "RESTORE");
  await page.click("#restoreGo");
  await page.waitForSelector('#restoreAlert[data-tone="success"], #restoreAlert[data-tone="error"]');
  assert.equal(await page.locator("#restoreAlert").textContent(), "Restore complete alpha was restored successfully.");
  assert.equal(await page.locator("#restoreProgress .pb-title").textContent(), "Restore complete");
  assert.equal(await page.locator("#restoreConfirm").inputValue(), "");
  assert.equal(await page.locator("#restoreGo").isDisabled(), true);
  assert.equal(await page.locator("#restoreDialog").isVisible(), true, "the dialog stays open with the result");
  assert.equal(await readFile(logo, "utf8"), "logo bytes\n");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#opTitle").textContent(), "Restore complete");
  assert.equal(await page.locator("#opDetail").textContent(), "alpha has been restored from " + made + ".");
  await page.close();
});

test("deleting a backup moves it to the trash and Undo takes it back", async () => {
  const { page } = await openBackups();
  await page.click('#backupsBody tr[data-backup="alpha-latest"] [data-act="delete"]');
  assert.equal(await page.locator("#deleteBackupSummary").textContent(),
    "Delete alpha-latest for alpha? This removes 2 backup file(s) and the manifest.");
  const go = page.locator("#deleteBackupGo");
  for (const word of ["delete backup", "DELETE", "DELETE BACKUP "]) {
    await page.fill("#deleteBackupConfirm", word);
    assert.equal(await go.isDisabled(), true, JSON.stringify(word));
  }
  await page.fill("#deleteBackupConfirm", "DELETE BACKUP");
  await go.click();
  await page.waitForSelector("#deleteBackupDialog", { state: "hidden" });
  assert.equal(await page.locator('#backupsBody tr[data-backup="alpha-latest"]').count(), 0);
  await stat(path.join(server.backups, ".trash", "alpha-latest", "manifest.json"));
  await assert.rejects(stat(path.join(server.backups, "alpha-latest")));
  assert.equal(await page.locator("#toastTitle").textContent(), "Deleted alpha-latest");
  assert.equal(await page.locator("#toastDetail").textContent(), "Gone from the list. Undo brings it back.");
  assert.equal(await page.locator("#toastAction").textContent(), "Undo");
  await page.click("#toastAction");
  await page.waitForSelector('#backupsBody tr[data-backup="alpha-latest"]');
  await stat(path.join(server.backups, "alpha-latest", "manifest.json"));
  assert.equal(await page.locator("#toastTitle").textContent(), "Backup restored");
  assert.equal(await page.locator("#toastDetail").textContent(), "alpha-latest is back in the list.");
  await page.close();
});

test("a delete the server refuses is reported in the dialog and the set stays", async () => {
  const { page } = await openBackups();
  await page.click('#backupsBody tr[data-backup="alpha-content"] [data-act="delete"]');
  // The set disappears behind the page's back, so the server answers with an error.
  await writeFile(path.join(server.backups, "alpha-content", "manifest.json"), "{broken");
  await page.fill("#deleteBackupConfirm", "DELETE BACKUP");
  await page.click("#deleteBackupGo");
  await page.waitForSelector('#deleteBackupAlert[data-tone="error"]');
  assert.match(await page.locator("#deleteBackupAlert").textContent(), /^Could not delete backup /);
  assert.equal(await page.locator("#deleteBackupProgress .pb-title").textContent(), "Delete failed");
  assert.equal(await page.locator("#deleteBackupDialog").isVisible(), true);
  assert.equal(await page.locator("#opTitle").textContent(), "Could not delete backup");
  await stat(path.join(server.backups, "alpha-content"));
  await page.close();
});

test("the details list the files with digests and download the real bytes", async () => {
  const { page } = await openBackups();
  await page.click('#backupsBody tr[data-backup="alpha-latest"] td:first-child');
  const d = page.locator("#detailsDialog");
  assert.equal(await d.isVisible(), true);
  assert.equal(await page.locator("#detailsHead").textContent(), "Full · 3.9 KiB");
  assert.match(await page.locator("#detailsWhen").textContent(), /^1 December 2026 at \d\d:00 · alpha$/);
  const manifest = JSON.parse(await readFile(path.join(server.backups, "alpha-latest", "manifest.json"), "utf8"));
  const names = await page.locator("#detailsFiles .file-name").allTextContents();
  assert.deepEqual(names, [...manifest.files.map((f) => f.name), "manifest.json"]);
  const full = manifest.files[0].sha256;
  const shown = page.locator("#detailsFiles li").first().locator(".mono.muted");
  assert.equal(await shown.textContent(), full.slice(0, 10) + "…" + full.slice(-8));
  assert.equal(await shown.getAttribute("title"), full);
  assert.deepEqual(await page.locator("#detailsFacts dd").allTextContents(),
    ["alpha", "~/sites/alpha", "~/Backups/alpha-latest", "wp_"]);
  // Each link fetches that very file of the set.
  const hrefs = await page.locator("#detailsFiles a[download]").evaluateAll((l) => l.map((a) => a.href));
  for (const [i, name] of names.entries()) {
    const got = await page.evaluate(async (h) => {
      const r = await fetch(h);
      return { status: r.status, body: Array.from(new Uint8Array(await r.arrayBuffer())) };
    }, hrefs[i]);
    const want = await readFile(path.join(server.backups, "alpha-latest", name));
    assert.equal(got.status, 200, name);
    assert.deepEqual(Buffer.from(got.body), want, name);
  }
  // "Download files" opens the same dialog.
  await page.keyboard.press("Escape");
  await page.click('#backupsBody tr[data-backup="alpha-latest"] [data-act="download"]');
  assert.equal(await d.isVisible(), true);
  await page.close();
});

test("Open folder reveals the set, and the panel's button the whole backup folder", async () => {
  const { page } = await openBackups();
  const seen = async () => (await fakeCalls()).filter((c) => c.program === "xdg-open").map((c) => c.args);
  const start = (await seen()).length;
  await page.click('#backupsBody tr[data-backup="alpha-latest"] [data-act="details"]');
  const done = page.waitForResponse((r) => r.url().endsWith("/api/reveal"));
  await page.click("#detailsRevealBtn");
  assert.equal((await done).status(), 200);
  await page.keyboard.press("Escape");
  const done2 = page.waitForResponse((r) => r.url().endsWith("/api/reveal"));
  await page.click("#openBackupDirBtn");
  assert.equal((await done2).status(), 200);
  const calls = (await seen()).slice(start);
  assert.deepEqual(calls.slice(-2), [[path.join(server.backups, "alpha-latest")], [server.backups]]);
  await page.close();
});

test("the headline's action backs up the site without a backup, and a bulk run goes on past a failure", async () => {
  const { page } = await openPage(browser.context, server.url);
  assert.equal(await page.locator("#headlineAction").textContent(), "Back up " + BROKEN);
  await page.click("#headlineAction");
  await page.waitForSelector('#pageStatus[data-tone="error"]');
  assert.equal(await page.locator("#opTitle").textContent(), "Backup failed");
  assert.equal(await page.locator("#siteName").textContent(), BROKEN);

  await page.click('.rail-btn[data-jump="sites"]');
  const before = (await readdir(server.backups)).filter((n) => n.startsWith("alpha-")).length;
  await page.check(`.site-row[data-site="${BROKEN.replace(/"/g, '\\"')}"] input[type="checkbox"]`);
  await page.check('.site-row[data-site="alpha"] input[type="checkbox"]');
  assert.equal(await page.locator("#pickCount").textContent(), "2 sites selected");
  await page.click("#pickBackupBtn");
  await page.waitForFunction(() => document.getElementById("toastTitle").textContent === "Some backups failed");
  assert.equal(await page.locator("#toastDetail").textContent(), BROKEN + " could not be backed up. See Activity.");
  assert.equal(await page.locator("#pickBar").isHidden(), true, "the ticks are cleared");
  assert.equal(await page.locator("#pickBackupBtn").textContent(), "Back up selected");
  const after = (await readdir(server.backups)).filter((n) => n.startsWith("alpha-")).length;
  assert.equal(after, before + 1, "alpha was backed up after the other site failed");
  await page.close();
});

test("a backup whose archive changed while it was read ends as a warning that stays", async () => {
  const page = await browser.context.newPage();
  await page.clock.install();
  // The live-file case cannot be provoked on demand with real tar, so the answer is given.
  await page.route("**/api/backups", (route) => route.request().method() === "POST"
    ? route.fulfill({ contentType: "application/json", body: JSON.stringify({
      path: server.backups + "/alpha-x", log: "→ Archiving files...\ntar: ./wp-content/uploads: file changed as we read it\n" }) })
    : route.continue());
  await page.goto(server.url + "#view=backups&site=alpha");
  await page.waitForSelector("#backupsBody tr");
  await page.click("#backupBtn");
  await page.waitForSelector('#pageStatus[data-tone="warning"]');
  assert.equal(await page.locator("#opTitle").textContent(), "Backup complete with warnings");
  assert.equal(await page.locator("#opStatus").textContent(), "Warning");
  await page.clock.runFor(10000);
  assert.equal(await page.locator("#pageStatus").isVisible(), true, "a warning waits for Dismiss");
  await page.keyboard.press("Control+3");
  assert.deepEqual(await page.locator("#console .line").allTextContents(), ["→ Archiving files...",
    "tar: ./wp-content/uploads: file changed as we read it", "Backup complete: " + server.backups + "/alpha-x"]);
  await page.click("#opDismiss");
  assert.equal(await page.locator("#pageStatus").isHidden(), true);
  // A plain success hides itself after a while.
  await page.unroute("**/api/backups");
  await page.route("**/api/backups", (route) => route.fulfill({ contentType: "application/json",
    body: JSON.stringify({ path: server.backups + "/alpha-y", log: "✓ Archive written\n" }) }));
  await page.keyboard.press("Control+2");
  await page.click("#backupBtn");
  await page.waitForSelector('#pageStatus[data-tone="success"]');
  await page.clock.runFor(7000);
  assert.equal(await page.locator("#pageStatus").isHidden(), true);
  await page.close();
});

test("Verify reads a set back: a damaged one names each file and its cause, an intact one passes", async () => {
  const verify = async (page, name) => {
    await page.click(`#backupsBody tr[data-backup="${name}"] td:first-child`);
    assert.equal(await page.locator("#detailsVerify").isVisible(), false, "no stale result from another set");
    await page.click("#detailsVerifyBtn");
    await page.waitForSelector('#detailsVerify[data-tone="good"], #detailsVerify[data-tone="bad"]');
    const box = page.locator("#detailsVerify");
    const result = { tone: await box.getAttribute("data-tone"), text: await box.textContent(),
      problems: await box.locator(".verify-problems li").allTextContents() };
    await page.keyboard.press("Escape");
    return result;
  };

  // The fixture's set holds bytes that are not gzip at all.
  const first = await openBackups();
  const damaged = await verify(first.page, "alpha-latest");
  assert.equal(damaged.tone, "bad");
  assert.match(damaged.text, /This backup is damaged/);
  assert.equal(damaged.problems.length, 2, damaged.problems.join("\n"));
  assert.match(damaged.problems[0], /^public\.tar\.gz: gzip: /);
  assert.match(damaged.problems[1], /^database\.sql\.gz: gzip: /);
  assert.deepEqual(first.errors, []);
  await first.page.close();

  // A real archive and a finished dump.
  const archive = execFileSync("tar", ["-czf", "-", "-C", alphaRoot, "."]);
  await makeSet(server.backups, "alpha-intact", {
    site: "alpha", scope: "full", createdAt: "2026-12-10T10:00:00Z", source: alphaRoot, tablePrefix: "wp_",
    files: { "public.tar.gz": archive,
      "database.sql.gz": gzipSync("CREATE TABLE wp_posts (id int);\n-- Dump completed on 2026-12-10 10:00:00\n") },
  });
  const { page, errors } = await openBackups();
  await page.waitForSelector('#backupsBody tr[data-backup="alpha-intact"]');
  const intact = await verify(page, "alpha-intact");
  assert.equal(intact.tone, "good", intact.text);
  assert.match(intact.text, /Backup verified\. 2 files read back intact/);

  // Both verifications are in the history, as kind "verify".
  const history = await page.evaluate(async () => (await fetch("/api/history")).json());
  const verifies = history.events.filter((e) => e.kind === "verify");
  assert.deepEqual(verifies.map((e) => e.ok), [true, false], JSON.stringify(history.events));
  assert.match(verifies[1].message, /^Backup alpha-latest failed verification: public\.tar\.gz: gzip: /);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a refresh while a dialog is open leaves the dialog, its focus and the rows under it alone", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // The site's information is held back until the dialog is open, then it redraws the page.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route(/\/api\/sites\/[^/]+\/info$/, async (route) => { await held; await route.continue(); });
  await page.goto(server.url + "#view=backups&site=alpha");
  await page.waitForSelector('#backupsBody tr[data-backup="alpha-latest"]');
  const opener = '#backupsBody tr[data-backup="alpha-latest"] [data-act="delete"]';
  await page.evaluate((sel) => { document.querySelector(sel).isOpener = true; }, opener);
  await page.focus(opener);
  await page.keyboard.press("Enter");
  await page.keyboard.type("DELETE");
  const info = page.waitForResponse(/\/api\/sites\/[^/]+\/info$/);
  release();
  await info;
  // And a whole state refresh on top.
  const state = page.waitForResponse(/\/api\/state$/);
  await page.evaluate(() => document.getElementById("refreshBtn").click());
  await state;
  await page.waitForFunction(() => !document.querySelector('#pageStatus[data-tone="running"]'));
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await page.evaluate(() => document.getElementById("deleteBackupDialog").open), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "deleteBackupConfirm");
  assert.equal(await page.inputValue("#deleteBackupConfirm"), "DELETE");
  assert.equal(await page.evaluate((sel) => document.querySelector(sel).isOpener === true, opener), true, "the row was redrawn");
  await page.keyboard.type(" BACKUP");
  assert.equal(await page.locator("#deleteBackupGo").isEnabled(), true);
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.activeElement.isOpener === true), true, "focus went back to the very opener");
  assert.deepEqual(errors, []);
  await page.close();
});
