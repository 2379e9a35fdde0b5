// The Security view against a real WordPress served by php -S: the malware
// scan of a clean site and of planted samples, the Site Lock in front of the
// served pages, and the debug log a real PHP warning writes to. Findings,
// file names and log lines carry markup, quotes, long lines and bytes that
// are not UTF-8; the page must show them as text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { useRealSite, openView, waitToast, noOverflow, shots, ageTree } from "./realsite.mjs";

const LOCK_FORM = 'name="vantor_site_lock_password"';

const site = useRealSite();

test("enabling the Site Lock locks the site php -S serves, disabling opens it again", async (t) => {
  const { skip, page, root, port, server, errors } = site;
  if (skip) return t.skip(skip);
  await openView(page, "security");
  const front = () => fetch("http://127.0.0.1:" + port + "/").then((r) => r.text());
  assert.ok((await front()).includes("Shop"));
  await page.waitForFunction(() => document.getElementById("lockBadge").textContent === "Not installed", null, { timeout: 60000 });
  assert.equal(await page.textContent("#lockPrimary"), "Install and turn on protection");
  assert.ok(await page.isDisabled("#lockSwitch"));
  const posts = [];
  page.on("request", (r) => { if (r.method() === "POST" && r.url().endsWith("/lock")) posts.push(JSON.parse(r.postData())); });
  // Without a password nothing is sent.
  await page.click("#lockPrimary");
  assert.equal(await page.textContent("#lockAlert strong"), "Password required");
  assert.equal(posts.length, 0);

  await page.fill("#lockPassword", "s3cret \"pw\"");
  await page.click("#lockPrimary");
  await page.waitForFunction(() => document.getElementById("lockBadge").textContent === "Active", null, { timeout: 60000 });
  assert.deepEqual(posts, [{ action: "install" }, { action: "enable", password: "s3cret \"pw\"" }]);
  assert.equal(await page.inputValue("#lockPassword"), "");
  assert.equal(await page.evaluate(() => JSON.stringify(Object.assign({}, localStorage)).includes("s3cret")), false);
  assert.ok(await page.isHidden("#lockPrimary"));
  assert.ok(await page.isChecked("#lockSwitch"));
  assert.equal(await page.textContent("#lockProtection"), "Enabled");
  assert.ok((await front()).includes(LOCK_FORM));
  await shots(page, "security-lock", "#lockTitle");

  await page.click("#lockSwitch");
  await page.waitForFunction(() => document.getElementById("lockBadge").textContent === "Installed", null, { timeout: 60000 });
  assert.deepEqual(posts[2], { action: "disable" });
  assert.equal(await page.textContent("#lockPrimary"), "Turn on protection");
  const opened = await front();
  assert.ok(!opened.includes(LOCK_FORM) && opened.includes("Shop"));
  // Installed but off: turning it on without a password still sends nothing.
  await page.click("#lockPrimary");
  assert.equal(await page.textContent("#lockAlert strong"), "Password required");
  assert.equal(posts.length, 3);
});

test("the debug log shows what a real PHP warning wrote, as text", async (t) => {
  const { skip, page, root, port, server, errors } = site;
  if (skip) return t.skip(skip);
  await openView(page, "security");
  await page.waitForFunction(() => document.getElementById("debugBadge").textContent === "Logging off", null, { timeout: 60000 });
  assert.ok(await page.isDisabled("#debugClear"));
  await page.click("#debugSwitch");
  await page.waitForFunction(() => document.getElementById("debugBadge").textContent === "Logging on", null, { timeout: 60000 });
  assert.equal(await page.textContent("#debugState"), "Enabled");
  assert.equal(await page.textContent("#debugDisplay"), "Hidden from visitors");
  const hostile = encodeURIComponent('<b class="pwn">bold</b> "q" ') + "%FF%FE" + "L".repeat(4000);
  // The whole page is read, so WordPress has finished with the request.
  const warned = await fetch("http://127.0.0.1:" + port + "/?warn=" + hostile);
  assert.equal(warned.status, 200);
  assert.match(await warned.text(), /Shop/);
  await page.click("#debugRefresh");
  await page.waitForFunction(() => document.getElementById("debugTail").textContent.includes("sitewarden warns"), null, { timeout: 30000 })
    .catch(async (e) => { throw new Error(e.message + "\n" + (await page.textContent("#debugTail")).slice(-3000)); });
  const tail = await page.textContent("#debugTail");
  assert.ok(tail.includes('sitewarden warns <b class="pwn">bold</b> "q" \uFFFD'), tail.slice(0, 300));
  assert.equal(await page.locator("#debugTail b").count(), 0);
  assert.ok(!(await page.textContent("#debugFile")).startsWith("No log yet"));
  await noOverflow(page);
  await shots(page, "security-debug", "#debugTail");

  await page.click("#debugClear");
  await waitToast(page, "Debug log updated");
  assert.equal(await page.textContent("#debugTail"), "debug.log is empty.");
  await page.click("#debugSwitch");
  await page.waitForFunction(() => document.getElementById("debugBadge").textContent === "Logging off", null, { timeout: 60000 });
  assert.deepEqual(errors, []);
});

test("a clean site gets the clean verdict with what could not be checked", async (t) => {
  const { skip, page, root, port, server, errors } = site;
  if (skip) return t.skip(skip);
  // What the tests above changed (wp-config.php, the lock plugin) is old news here.
  await ageTree(root);
  await openView(page, "security");
  assert.equal(await page.textContent("#scanBadge"), "Not scanned");
  assert.equal(await page.textContent("#scanVerdictTitle"), "This site has not been scanned yet");
  assert.ok(await page.isHidden("#scanResult"));
  const answer = page.waitForResponse((r) => r.url().endsWith("/malware-scan"), { timeout: 170000 });
  await page.click("#scanBtn");
  assert.equal(await page.textContent("#scanBtn"), "Scanning…");
  assert.equal(await page.textContent("#scanBadge"), "Scanning");
  const report = await (await answer).json();
  await page.waitForFunction(() => document.getElementById("scanBtn").textContent === "Scan again");
  assert.equal(report.critical, 0, JSON.stringify(report.findings));
  assert.equal(report.warnings, 0, JSON.stringify(report.findings));
  assert.equal(await page.textContent("#scanBadge"), "Clean");
  assert.equal(await page.textContent("#scanVerdictTitle"), report.verdict);
  assert.match(await page.textContent("#scanVerdictDetail"), new RegExp("^" + report.files_read.toLocaleString("en-US") + " files read \\("));
  // Only notes: the groups are open and there is nothing to do next.
  const groups = await page.$$eval("#scanFindings details", (ds) => ds.map((d) => [d.querySelector("summary").textContent, d.open]));
  assert.deepEqual(groups, report.findings.map((f) => ["info" + (f.kind === "db-admin-count" ? "Administrator accounts" : f.title) + "1", true]));
  assert.ok(await page.isHidden("#scanNext"));
  // No network here: the checksums could not be compared, and the page says which.
  assert.equal(await page.getAttribute("#scanPasses li:nth-child(2)", "class"), "pass");
  assert.ok(await page.isVisible("#scanSkipped"));
  assert.deepEqual(await page.locator("#scanSkipped li").allTextContents(), report.skipped);
});

test("a scan of planted samples lists each finding with its severity and evidence, as text", async (t) => {
  const { skip, page, root, port, server, errors } = site;
  if (skip) return t.skip(skip);
  const uploads = path.join(root, "wp-content", "uploads", "2026", "12");
  await mkdir(uploads, { recursive: true });
  await writeFile(path.join(uploads, "shell.php"), "<?php echo 'hi';\n");
  // A file name with markup (this file system takes only UTF-8 names), and
  // an evidence line with markup, a very long run and bytes that are not UTF-8.
  await writeFile(path.join(uploads, '<i id="pwn">x<i> "q" &.php'), "<?php\n");
  await mkdir(path.join(root, "wp-content", "plugins", "helper"), { recursive: true });
  await writeFile(path.join(root, "wp-content", "plugins", "helper", "helper.php"), Buffer.concat([
    Buffer.from("<?php\n/* Plugin Name: Helper */\neval(base64_decode('ZWNobyAnaGknOw==')); // <script>window.__pwned=1</script> "),
    Buffer.from([0xff, 0xfe]), Buffer.from("A".repeat(3000) + "\n")]));
  const answer = page.waitForResponse((r) => r.url().endsWith("/malware-scan"), { timeout: 170000 });
  await page.click("#scanBtn");
  const report = await (await answer).json();
  await page.waitForFunction(() => document.getElementById("scanBtn").textContent === "Scan again");
  assert.ok(report.critical > 0, JSON.stringify(report.findings));
  assert.equal(await page.textContent("#scanBadge"), report.critical + " critical");
  assert.equal(await page.getAttribute("#scanBadge", "data-tone"), "bad");

  const groups = await page.$$eval("#scanFindings details", (ds) => ds.map((d) => ({
    severity: d.querySelector("summary .badge").textContent, label: d.querySelector(".finding-label").textContent,
    open: d.open, rows: Array.from(d.querySelectorAll(".finding")).map((f) => ({
      path: f.querySelector(".finding-path").textContent, evidence: (f.querySelector(".finding-evidence") || {}).textContent || "" })),
  })));
  const uploadsGroup = groups.find((g) => g.label === "PHP files inside uploads");
  assert.ok(uploadsGroup, JSON.stringify(groups.map((g) => g.label)));
  assert.equal(uploadsGroup.severity, report.findings.find((f) => f.kind === "php-in-uploads").severity);
  assert.ok(uploadsGroup.rows.some((r) => r.path.endsWith("uploads/2026/12/shell.php")), JSON.stringify(uploadsGroup.rows));
  const odd = uploadsGroup.rows.find((r) => r.path.includes('<i id="pwn">x<i> "q" &.php'));
  assert.ok(odd, "the hostile name is shown as text: " + JSON.stringify(uploadsGroup.rows));
  const code = groups.find((g) => g.label.startsWith("Suspicious code: ") && g.rows.some((r) => r.path.endsWith("helper/helper.php")));
  assert.ok(code, JSON.stringify(groups.map((g) => g.label)));
  const row = code.rows.find((r) => r.path.endsWith("helper/helper.php"));
  assert.match(row.evidence, /eval\(base64_decode\(/);
  // Exactly the server's text, markup and all.
  assert.equal(row.evidence, report.findings.find((f) => f.path && f.path.endsWith("helper/helper.php") && f.kind.startsWith("code-")).evidence);
  assert.equal(code.severity, report.findings.find((f) => f.path && f.path.endsWith("helper/helper.php") && f.kind.startsWith("code-")).severity);
  // Worst first, as the report gives them, and critical groups open.
  const order = { critical: 0, warning: 1, info: 2 };
  const sev = groups.map((g) => order[g.severity]);
  assert.deepEqual(sev, [...sev].sort((a, b) => a - b));
  for (const g of groups) if (g.severity === "critical") assert.ok(g.open, g.label);
  assert.equal(await page.locator("#scanFindings i, #scanFindings script, #scanFindings img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await noOverflow(page);
  assert.ok(await page.isVisible("#scanNext"));
  assert.equal(await page.textContent("#scanRestoreText"), "Restore from a backup made before this");

  await page.click("#scanCopy");
  await waitToast(page, "Report copied");
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  const lines = copied.split("\n");
  assert.equal(lines[0], "Security scan — shop");
  assert.equal(lines[1], report.verdict);
  assert.ok(lines.includes("[CRITICAL] " + report.findings.find((f) => f.kind === "php-in-uploads").title + "  "
    + report.findings.find((f) => f.kind === "php-in-uploads").path));
  await shots(page, "security-scan", "#scanFindings");
  await rm(path.join(root, "wp-content", "uploads", "2026"), { recursive: true });
  await rm(path.join(root, "wp-content", "plugins", "helper"), { recursive: true });
});

test("reports of other shapes: only warnings, no findings at all", async (t) => {
  const { skip, page, root, port, server, errors } = site;
  if (skip) return t.skip(skip);
  const base = { site: "shop", started_at: new Date().toISOString(), duration: "3.2s", critical: 0, infos: 0, files_read: 1234,
    php_files: 56, core_verified: true, plugins_verified: true, database_checked: true };
  const warn = (kind, path) => ({ severity: "warning", kind, path, title: "t-" + kind, detail: "why " + kind });
  const cases = [
    { report: { ...base, verdict: "Review 3 findings", warnings: 3, baseline: "12 Dec 2026 <b>set</b>",
      findings: [warn("hidden-dir", "wp-content/.x"), warn("padded-file", "a.php"), warn("code-obfuscated", "b.php")] },
      badge: ["3 to review", "warn"], groups: [["warning", "Hidden directories", true], ["warning", "Files padded to hide their code", true],
        ["warning", "Suspicious code: t-code-obfuscated", true]], next: "Restore the backup of 12 Dec 2026 <b>set</b>" },
    { report: { ...base, verdict: "No suspicious files found", warnings: 0, findings: [] }, badge: ["Clean", "good"], groups: [], next: null,
      text: "Nothing suspicious in 1,234 files No PHP in uploads, no self-decoding code, no planted redirects, no modified core files." },
  ];
  for (const c of cases) {
    await page.route(/\/malware-scan$/, (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(c.report) }));
    await page.click("#scanBtn");
    await page.waitForFunction((v) => document.getElementById("scanVerdictTitle").textContent === v, c.report.verdict);
    assert.deepEqual([await page.textContent("#scanBadge"), await page.getAttribute("#scanBadge", "data-tone")], c.badge);
    assert.deepEqual(await page.$$eval("#scanFindings details", (ds) => ds.map((d) =>
      [d.querySelector("summary .badge").textContent, d.querySelector(".finding-label").textContent, d.open])), c.groups);
    assert.equal(await page.isVisible("#scanNext"), c.next !== null);
    if (c.next) assert.equal(await page.textContent("#scanRestoreText"), c.next);
    if (c.text) assert.equal(await page.textContent("#scanFindings p"), c.text);
    assert.equal(await page.getAttribute("#scanPasses li:nth-child(5)", "class"), c.report.baseline ? "pass ok" : "pass");
    await page.unroute(/\/malware-scan$/);
  }
});
