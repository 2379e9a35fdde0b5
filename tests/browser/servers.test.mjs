// A person with nothing set up adds a server through the wizard against a
// real sshd, adds the WordPress on it through discovery and backs it up;
// then the wizard's refusals, a rebuilt server, and the preferences.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, readdir } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { launch, openPage, startServer } from "./helpers.mjs";
import { themeShots } from "./shots.mjs";
import { alertText, fillDetails, nextStep, stepShown } from "./wizard.mjs";
import { sshdMissing, sshWrapper, startSshd } from "./sshd.mjs";
import { makeWordPress, startMariaDB, wpCliBin } from "./wordpress.mjs";

let browser, server, sshd, db, skip = "";
const requests = [];

before(async () => {
  skip = sshdMissing();
  if (skip) return;
  const tmp = await mkdtemp(path.join(process.env.SW_TMP || tmpdir(), "servers-"));
  process.env.WP_CLI_ALLOW_ROOT = "1";
  sshd = await startSshd(path.join(tmp, "sshd"), { sessionEnv: { PATH: wpCliBin + ":/usr/bin:/bin" } });
  // The database and the site live in the account's home, where its logins reach them.
  await mkdir(path.join(sshd.home, "db"), { recursive: true });
  db = await startMariaDB(path.join(sshd.home, "db"));
  if (db.skip) { skip = db.skip; return; }
  const root = path.join(sshd.home, "public_html", "shop");
  await makeWordPress(db, root, "http://shop.test", "shop");
  execFileSync("chown", ["-R", sshd.user + ":", path.join(sshd.home, "public_html")]);
  server = await startServer(null, {
    env: (ctx) => ({ PATH: sshWrapper(path.join(ctx.tmp, "bin"), ctx.home), SW_FAKE_SYSTEMCTL_STATE: path.join(ctx.tmp, "systemd") }),
  });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
  if (db && db.stop) await db.stop();
  if (sshd) await sshd.stop();
});

function record(page) {
  page.on("request", (r) => requests.push({ url: r.url(), body: r.postData() || "" }));
}

test("a new person adds a server through the wizard, then its WordPress by discovery, and backs it up", async (t) => {
  if (skip) return t.skip(skip);
  const { page, errors } = await openPage(browser.context, server.url, { waitFor: "#welcomeCard:not([hidden])" });
  record(page);
  // The welcome card stands in for the empty list.
  assert.equal(await page.locator("#sitesEmpty").isVisible(), false);
  await page.waitForFunction(() => document.querySelector('#welcomeSteps [data-step="server"]').dataset.state === "next");
  await themeShots(page, "welcome");

  await page.click("#welcomeServerBtn");
  await page.waitForSelector("#serverDialog[open]");
  assert.equal(await page.evaluate(() => document.body.dataset.view), "servers");
  assert.equal(await page.locator("#wizNextBtn").textContent(), "Continue");
  assert.equal(await page.locator("#wizBackBtn").isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "wizAlias");

  // Nothing filled in: no step is left.
  await page.click("#wizNextBtn");
  assert.equal(await alertText(page), "Three things are needed Fill in a short name, the server address and the username.");
  assert.equal(await stepShown(page), 1);
  await fillDetails(page, "shopbox", sshd);
  assert.equal(await page.locator("#serverAlert").isHidden(), true);
  await themeShots(page, "wizard-1-details");

  await nextStep(page);
  assert.equal(await stepShown(page), 2);
  assert.equal(await page.locator("#wizFingerprint").textContent(), sshd.fingerprint());
  assert.equal(await page.locator("#wizKeyType").textContent(), "Key type ssh-ed25519");
  assert.equal(await page.locator("#serverAlert").isHidden(), true);
  await themeShots(page, "wizard-2-identity");

  await nextStep(page);
  assert.equal(await stepShown(page), 3);
  const keyPath = path.join(server.home, ".ssh", "id_vantor_ed25519");
  assert.equal(await page.locator("#wizKeyPath").textContent(), "~/.ssh/id_vantor_ed25519");
  assert.equal(await page.locator("#wizKeyCreated").isVisible(), true);
  const publicKey = (await readFile(keyPath + ".pub", "utf8")).trim();
  assert.equal(await page.locator("#wizPublic").inputValue(), publicKey);
  assert.match(publicKey, / vantor-shopbox$/);
  const known = await readFile(path.join(server.home, ".ssh", "known_hosts"), "utf8");
  assert.match(known, new RegExp("^\\[127\\.0\\.0\\.1\\]:" + sshd.port + " ssh-ed25519 "));
  await themeShots(page, "wizard-3-key");

  await nextStep(page);
  assert.equal(await stepShown(page), 4);
  assert.equal(await page.locator("#wizCommand").textContent(),
    "ssh-copy-id -i ~/.ssh/id_vantor_ed25519.pub -p " + sshd.port + " '" + sshd.user + "@127.0.0.1'");
  // An empty password sends nothing.
  const before = requests.length;
  await page.click("#wizPlaceBtn");
  assert.equal(await alertText(page), "Password needed Type the server password, or use one of the two routes below it.");
  assert.equal(requests.length, before);

  const wrong = "Wrong-" + sshd.password.slice(3);
  await page.fill("#wizPassword", wrong);
  await page.click("#wizPlaceBtn");
  await page.waitForFunction(() => /Could not place the key/.test(document.getElementById("serverAlert").textContent));
  assert.equal(await alertText(page), "Could not place the key the server refused that password. Check the username and password, or use the manual route below if this server does not accept password logins");
  assert.equal(await page.locator("#wizPassword").inputValue(), "");
  await themeShots(page, "wizard-4-access");

  // Without the key on the server the login test fails, and saving is refused.
  await nextStep(page);
  assert.equal(await stepShown(page), 5);
  assert.equal(await page.locator("#wizNextBtn").textContent(), "Save server");
  assert.match(await page.locator("#wizTestBox .result-text").textContent(), /^Could not log in/);
  assert.equal(await alertText(page), "Not ready yet Go back a step and place the key, then continue again to retest.");
  await nextStep(page);
  assert.equal(await alertText(page), "The test has not passed yet Saving now would record a server this app cannot log in to. Go back and place the key.");
  assert.equal(existsSync(path.join(server.home, ".ssh", "config")), false);

  await page.click("#wizBackBtn");
  assert.equal(await stepShown(page), 4);
  await page.fill("#wizPassword", sshd.password);
  await page.click("#wizPlaceBtn");
  await page.waitForFunction(() => /Key placed/.test(document.getElementById("serverAlert").textContent));
  assert.equal(await alertText(page), "Key placed The key is on the server. No password is needed from now on.");
  assert.equal(await page.locator("#wizPassword").inputValue(), "");
  assert.equal((await sshd.authorizedKeys()).trim(), publicKey);

  await nextStep(page);
  assert.equal(await page.locator("#wizTestBox .result-text").textContent(), "Logged in successfullyLogged in and ran a command successfully.");
  await themeShots(page, "wizard-5-done");
  await nextStep(page);
  await page.waitForSelector("#serverDialog:not([open])", { state: "attached" });
  assert.equal(await page.locator("#toastTitle").textContent(), "Server saved");
  const config = await readFile(path.join(server.home, ".ssh", "config"), "utf8");
  assert.match(config, /Host shopbox\n/);
  await page.waitForSelector('.server-row[data-alias="shopbox"]');
  assert.equal(await page.locator('.server-row[data-alias="shopbox"] .badge').textContent(), "Added here");
  assert.equal(await page.locator('.server-row[data-alias="shopbox"] .site-sub').textContent(), sshd.user + "@127.0.0.1:" + sshd.port);
  assert.equal(await page.locator('[data-server-remove="shopbox"]').getAttribute("title"), "Remove from ~/.ssh/config");
  await themeShots(page, "servers");

  // The password went with the install steps only, and stayed nowhere.
  for (const pw of [wrong, sshd.password]) {
    const carriers = requests.filter((r) => r.body.includes(pw) || r.url.includes(pw)).map((r) => new URL(r.url).pathname);
    assert.ok(carriers.length >= 1);
    assert.deepEqual([...new Set(carriers)], ["/api/servers/install"]);
    const kept = await page.evaluate((pw) => {
      const stored = Object.keys(localStorage).map((k) => k + "=" + localStorage.getItem(k)).join("\n");
      const fields = Array.from(document.querySelectorAll("input, textarea")).map((i) => i.value).join("\n");
      return stored.includes(pw) || fields.includes(pw) || document.documentElement.outerHTML.includes(pw);
    }, pw);
    assert.equal(kept, false);
  }

  // Add site: the saved server, discovery, a green test.
  await page.click('[data-jump="sites"]');
  await page.click("#welcomeSiteBtn");
  await page.waitForSelector("#addSiteDialog[open]");
  await page.waitForSelector('#addHostPick option[value="shopbox"]', { state: "attached" });
  assert.equal(await page.locator('#addHostPick option[value="shopbox"]').textContent(), "shopbox — " + sshd.user + "@127.0.0.1");
  await page.selectOption("#addHostPick", "shopbox");
  assert.equal(await page.locator("#addHost").inputValue(), "127.0.0.1");
  assert.equal(await page.locator("#addUser").inputValue(), sshd.user);
  assert.equal(await page.locator("#addPort").inputValue(), String(sshd.port));
  assert.equal(await page.locator("#addKeyPick").inputValue(), keyPath);
  assert.equal(await page.locator("#addName").inputValue(), "shopbox");
  await page.fill("#addName", "");
  await page.click("#addFindBtn");
  await page.waitForSelector("#addDiscover button.install");
  const root = path.join(sshd.home, "public_html", "shop");
  assert.deepEqual(await page.locator("#addDiscover button.install").evaluateAll((bs) => bs.map((b) => b.dataset.root)), [root]);
  await themeShots(page, "addsite-discovery");
  await page.click("#addDiscover button.install");
  assert.equal(await page.locator("#addRoot").inputValue(), root);
  assert.equal(await page.locator("#addName").inputValue(), "shop");
  assert.equal(await page.locator("#addDiscover").isHidden(), true);

  await page.click("#addTestBtn");
  await page.waitForFunction(() => document.getElementById("addTestBtn").textContent === "Test connection");
  const checks = await page.locator("#addResult .check-row").evaluateAll((rows) => rows.map((r) => [r.querySelector(".strong").textContent, r.dataset.state]));
  assert.deepEqual(checks, [["Required programs on this computer", "ok"], ["SSH connection", "ok"], ["Site folder exists", "ok"],
    ["WordPress found", "ok"], ["Backup tools on the server", "ok"]]);
  await themeShots(page, "addsite-tested");

  await page.click("#addSiteGo");
  await page.waitForSelector("#addSiteDialog:not([open])", { state: "attached" });
  await page.waitForSelector('.site-row[data-key="row:shop"]', { state: "attached" });
  assert.equal(await page.locator("#opTitle").textContent(), "Site added");
  const store = JSON.parse(await readFile(server.config, "utf8"));
  const saved = store.sites.shop;
  assert.deepEqual([saved.name, saved.root, saved.host, saved.user, saved.port, saved.identity],
    ["shop", root, "127.0.0.1", sshd.user, sshd.port, keyPath]);

  // Discovery marks the install as taken; saving the same name again only selects it.
  await page.click("#addSiteBtn");
  await page.selectOption("#addHostPick", "shopbox");
  await page.click("#addFindBtn");
  await page.waitForSelector("#addDiscover button.install");
  assert.equal(await page.locator("#addDiscover button.install .strong").textContent(), "shop — already added");
  assert.equal(await page.locator("#addDiscover button.install").isDisabled(), true);
  await page.fill("#addName", "shop");
  await page.fill("#addRoot", root);
  await page.click("#addSiteGo");
  await page.waitForSelector("#addSiteDialog:not([open])", { state: "attached" });
  assert.equal(await page.locator("#opTitle").textContent(), "Site already exists");
  assert.equal(await page.locator("#opDetail").textContent(), "shop is already saved and has been selected.");

  // The last welcome step backs the site up for real.
  await page.click('[data-jump="sites"]');
  await page.waitForFunction(() => document.querySelector('#welcomeSteps [data-step="backup"]').dataset.state === "next");
  await page.click("#welcomeBackupBtn");
  await page.waitForFunction(() => /^Backup complete/.test(document.getElementById("opTitle").textContent), null, { timeout: 120000 });
  const sets = (await readdir(server.backups)).filter((n) => n.startsWith("shop-"));
  assert.equal(sets.length, 1);
  const manifest = JSON.parse(await readFile(path.join(server.backups, sets[0], "manifest.json"), "utf8"));
  assert.equal(manifest.site, "shop");
  assert.ok(manifest.files.some((f) => f.name.startsWith("database") && f.bytes > 0));
  await page.click('[data-jump="sites"]');
  assert.equal(await page.locator("#welcomeCard").isHidden(), true);
  assert.equal(await page.evaluate(() => localStorage.getItem("vantor-welcome")), "done");
  assert.deepEqual(errors, []);
  await page.close();
});
