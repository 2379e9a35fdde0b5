// The server list and the wizard's other paths against a real sshd: a server
// already set up (through the API), one set up from the add-site dialog,
// hand-written entries, and a rebuilt server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { launch, openPage, startServer } from "./helpers.mjs";
import { alertText, fillDetails, nextStep, stepShown } from "./wizard.mjs";
import { sshdMissing, sshWrapper, startSshd } from "./sshd.mjs";

let browser, server, sshd, skip = "";

async function call(route, body) {
  const u = new URL(server.url);
  const res = await fetch(new URL(route, u), {
    method: "POST", headers: { Authorization: "Bearer " + u.searchParams.get("token"), "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const answer = await res.json();
  assert.equal(res.status, 200, route + ": " + JSON.stringify(answer));
  return answer;
}

before(async () => {
  skip = sshdMissing();
  if (skip) return;
  const tmp = await mkdtemp(path.join(process.env.SW_TMP || tmpdir(), "server-list-"));
  sshd = await startSshd(path.join(tmp, "sshd"));
  server = await startServer(null, { env: (ctx) => ({ PATH: sshWrapper(path.join(ctx.tmp, "bin"), ctx.home) }) });
  // shopbox, set up the way the wizard does it.
  const target = { alias: "shopbox", hostname: sshd.host, user: sshd.user, port: sshd.port };
  const { hostKey } = await call("/api/servers/scan", target);
  await call("/api/servers/trust", { ...target, fingerprint: hostKey.fingerprint });
  const { key } = await call("/api/servers/install", { ...target, password: sshd.password });
  await call("/api/servers/save", { ...target, identity: key.private });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
  if (sshd) await sshd.stop();
});

test("a server set up from the add-site dialog is chosen there once saved", async (t) => {
  if (skip) return t.skip(skip);
  const { page } = await openPage(browser.context, server.url, { waitFor: "#welcomeCard:not([hidden])" });
  await page.click("#addSiteBtn");
  await page.click("#addSetupServerBtn");
  await page.waitForSelector("#serverDialog[open]");
  await fillDetails(page, "Second", sshd);
  // The shortcut presses the wizard's own button, not the dialog under it.
  await page.keyboard.press("Control+Enter");
  await page.waitForFunction(() => document.getElementById("wizFingerprint").textContent !== "—");
  assert.equal(await page.locator("#addSiteDialog").getAttribute("open"), "");
  assert.equal(await stepShown(page), 2);
  assert.equal(await alertText(page), "Already known You have connected to this server before and its identity has not changed.");
  await nextStep(page);
  // The key made for the first server serves this one too.
  assert.equal(await page.locator("#wizKeyCreated").isHidden(), true);
  await nextStep(page);
  await page.fill("#wizPassword", sshd.password);
  await page.click("#wizPlaceBtn");
  await page.waitForFunction(() => /already there/.test(document.getElementById("serverAlert").textContent));
  assert.equal(await alertText(page), "The key was already there This key was already on the server, so nothing was changed.");
  await nextStep(page);
  await nextStep(page);
  await page.waitForSelector("#serverDialog:not([open])", { state: "attached" });
  await page.waitForFunction(() => document.getElementById("addHostPick").value === "Second");
  assert.equal(await page.locator("#addSiteDialog").getAttribute("open"), "");
  assert.equal(await page.locator("#addHost").inputValue(), "127.0.0.1");
  assert.equal(await page.locator("#addUser").inputValue(), sshd.user);
  assert.equal(await page.locator("#addName").inputValue(), "second");
  await page.close();
});

test("the list tests a server, keeps hand-written entries and removes only its own", async (t) => {
  if (skip) return t.skip(skip);
  const cfg = path.join(server.home, ".ssh", "config");
  const written = await readFile(cfg, "utf8");
  await writeFile(cfg, "Host handmade\n  HostName 192.0.2.7\n  User ops\n\n" + written);
  const { page } = await openPage(browser.context, server.url + "#view=servers", { waitFor: '.server-row[data-alias="handmade"]' });
  assert.deepEqual(await page.locator(".server-row").evaluateAll((rows) => rows.map((r) => [r.dataset.alias, r.querySelector(".badge").textContent])),
    [["Second", "Added here"], ["handmade", "In your config"], ["shopbox", "Added here"]]);
  assert.equal(await page.locator('[data-server-remove="handmade"]').count(), 0);
  assert.equal(await page.locator('.server-row[data-alias="handmade"] .site-sub').textContent(), "ops@192.0.2.7");

  await page.click('[data-server-test="shopbox"]');
  await page.waitForSelector('#pageStatus[data-tone="success"]');
  assert.equal(await page.locator("#opTitle").textContent(), "shopbox is reachable");
  assert.equal(await page.locator("#opDetail").textContent(), "Logged in and ran a command successfully.");

  await page.click('[data-server-remove="shopbox"]');
  await page.waitForFunction(() => !document.querySelector('.server-row[data-alias="shopbox"]'));
  assert.equal(await page.locator("#toastTitle").textContent(), "Server removed");
  assert.equal(await page.locator("#toastDetail").textContent(), "shopbox is no longer in your SSH configuration.");
  const left = await readFile(cfg, "utf8");
  assert.match(left, /^Host handmade\n  HostName 192\.0\.2\.7\n  User ops\n/);
  assert.doesNotMatch(left, /shopbox/);
  await page.close();
});

test("a rebuilt server's new host key stops the wizard with the warning", async (t) => {
  if (skip) return t.skip(skip);
  const { page } = await openPage(browser.context, server.url + "#view=servers", { waitFor: "#serverList .server-row:not(.placeholder), #serverList .empty-state" });
  await page.click("#addServerBtn");
  await fillDetails(page, "rebuilt", sshd);
  await nextStep(page);
  // Confirmed in the first test already.
  assert.equal(await alertText(page), "Already known You have connected to this server before and its identity has not changed.");
  assert.match(await page.locator("#wizKeyType").textContent(), /^Already confirmed on this (Mac|computer) — ssh-ed25519$/);
  await sshd.replaceHostKey();
  await page.click("#wizBackBtn");
  await nextStep(page);
  assert.equal(await alertText(page), "That did not work this address is already in known_hosts with a different key. That happens after a server is rebuilt, and it is also what an intercepted connection looks like. Check with whoever runs 127.0.0.1 before continuing");
  assert.equal(await page.locator("#wizFingerprint").textContent(), "—");
  // Continue does not get past an identity that was never read.
  await nextStep(page);
  assert.equal(await stepShown(page), 2);
  await page.close();
});

test("a server that takes no passwords points to the manual routes", async (t) => {
  if (skip) return t.skip(skip);
  const keysOnly = await startSshd(path.join(server.tmp, "sshd-keys"), { passwords: false });
  try {
    const { page } = await openPage(browser.context, server.url + "#view=servers", { waitFor: ".server-row" });
    await page.click("#addServerBtn");
    await fillDetails(page, "keysonly", keysOnly);
    for (let step = 2; step <= 4; step++) {
      await nextStep(page);
      assert.equal(await stepShown(page), step);
    }
    await page.fill("#wizPassword", keysOnly.password);
    await page.click("#wizPlaceBtn");
    await page.waitForFunction(() => /passwords/.test(document.getElementById("serverAlert").textContent));
    assert.equal(await alertText(page), "This server does not take passwords This server does not accept password logins, which is a good setting to have. Use one of the two manual routes below to place the key.");
    assert.equal(await page.locator("#serverAlert").getAttribute("data-tone"), "warning");
    assert.equal(await page.locator("#wizPassword").inputValue(), "");
    await page.close();
  } finally {
    await keysOnly.stop();
  }
});
