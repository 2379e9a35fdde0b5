// Servers: the hosts of the ssh config, and the wizard that adds one.
const thisMachine = ON_MAC ? "this Mac" : "this computer";
const servers = { list: [], loading: false, loaded: false, error: null, configPath: "~/.ssh/config" };

async function loadServers() {
  servers.loading = true;
  servers.error = null;
  drawServers();
  try {
    const res = await api("/api/servers");
    servers.list = Array.isArray(res.servers) ? res.servers : [];
    if (typeof res.configPath === "string" && res.configPath) servers.configPath = tildePath(res.configPath);
    welcomeServers = servers.list.length;
  } catch (err) {
    servers.error = err;
  } finally {
    servers.loading = false;
    servers.loaded = true;
  }
  drawServers();
  render();
}

function serverAddress(s) {
  const port = Number(s.port) || 0;
  return (s.user ? s.user + "@" : "") + (s.hostname || s.alias || "") + (port && port !== 22 ? ":" + port : "");
}

function serverRow(s) {
  const row = el("div", "server-row");
  row.dataset.alias = s.alias || "";
  const avatar = el("span", "avatar", siteInitial(s.alias || ""));
  avatar.style.background = siteColor(s.alias || "");
  const main = el("div", "site-main");
  const title = el("div", "site-title");
  title.append(el("span", "site-name", s.alias || ""));
  const badge = el("span", "badge", s.managed ? "Added here" : "In your config");
  badge.dataset.tone = s.managed ? "good" : "";
  title.append(badge);
  main.append(title, el("div", "site-sub mono", serverAddress(s)));
  const actions = el("div", "row-actions");
  const test = el("button", "btn small", "Test");
  test.type = "button";
  test.dataset.serverTest = s.alias || "";
  test.disabled = actionBusy;
  actions.append(test);
  if (s.managed) {
    const del = el("button", "icon-btn danger-icon");
    del.type = "button";
    del.title = "Remove from ~/.ssh/config";
    del.setAttribute("aria-label", "Remove " + (s.alias || "") + " from ~/.ssh/config");
    del.dataset.serverRemove = s.alias || "";
    del.disabled = actionBusy;
    del.append(icon("delete"));
    actions.append(del);
  }
  row.append(avatar, main, actions);
  return row;
}

function drawServers() {
  $("serversLede").textContent = "Servers this app can reach over SSH. They are stored in " + servers.configPath
    + ", the same file your terminal reads, so anything added here works in both.";
  const list = $("serverList");
  if (servers.loading && !servers.loaded) {
    const rows = [0, 1, 2].map(() => {
      const r = el("div", "server-row placeholder");
      r.setAttribute("aria-hidden", "true");
      r.append(el("span", "avatar"), el("span", "placeholder-bar"));
      return r;
    });
    list.replaceChildren(...rows);
    list.setAttribute("aria-busy", "true");
    return;
  }
  list.removeAttribute("aria-busy");
  if (servers.error) {
    const box = el("div", "empty-state");
    box.append(icon("error"), el("p", "empty-title", "Could not read your SSH configuration"), el("p", "empty", errorSummary(servers.error)));
    list.replaceChildren(box);
    return;
  }
  if (!servers.list.length) {
    const box = el("div", "empty-state");
    box.append(icon("dns"), el("p", "empty-title", "No servers yet"),
      el("p", "empty", "Add one to back up a site that does not live on " + thisMachine + ". You will need the SSH details your host sent you."));
    list.replaceChildren(box);
    return;
  }
  list.replaceChildren(...servers.list.map(serverRow));
}

async function testServer(alias) {
  const s = servers.list.find((x) => x.alias === alias);
  if (!s) return;
  setOperation("running", "Testing " + alias, "Logging in the way a backup would.", "Running", 40, ["Connect", "Log in", "Done"], 0);
  try {
    const res = await api("/api/servers/test", {
      method: "POST", body: { alias: s.alias, hostname: s.hostname || "", user: s.user || "", port: Number(s.port) || 0, identity: s.identity || "" },
    });
    const detail = String(res.detail || "");
    if (res.ok) {
      setOperation("success", alias + " is reachable", detail, "Reachable", 100, ["Connect", "Log in", "Done"]);
      showToast("success", alias + " is reachable", detail);
      appendLog("Server test " + alias + ": logged in successfully");
    } else {
      setOperation("error", "Could not log in to " + alias, detail, "Failed", null, ["Connect", "Log in"]);
      showToast("error", "Could not log in to " + alias, detail);
      appendLog("Server test " + alias + ": " + detail);
    }
  } catch (err) {
    setOperation("error", "Test failed", errorSummary(err), "Failed", null, ["Connect", "Stopped"]);
    showToast("error", "Test failed", errorSummary(err));
    logFailure("Server test failed", err);
  }
}

async function removeServer(alias) {
  try {
    await api("/api/servers?alias=" + encodeURIComponent(alias), { method: "DELETE" });
    appendLog("Removed " + alias + " from ~/.ssh/config.");
    showToast("success", "Server removed", alias + " is no longer in your SSH configuration.");
    dropHostCache();
  } catch (err) {
    showToast("error", "Could not remove the server", errorSummary(err));
    logFailure("Remove server failed", err);
  }
  await loadServers();
}

// The wizard. Its password lives only in its field, and only until the
// install answer arrives or the step is left.
const wizard = { step: 1, fingerprint: "", keyType: "", key: null, copyCommand: "", installed: false, tested: false, fromAddSite: false, busy: false };

function wizardTarget() {
  const port = /^\s*\d+\s*$/.test($("wizPort").value) ? parseInt($("wizPort").value, 10) : 0;
  return {
    alias: $("wizAlias").value.trim(),
    hostname: $("wizHost").value.trim(),
    user: $("wizUser").value.trim(),
    port,
    identity: wizard.key ? String(wizard.key.private || "") : "",
    fingerprint: wizard.fingerprint || "",
  };
}

function openWizard(fromAddSite) {
  Object.assign(wizard, { step: 1, fingerprint: "", keyType: "", key: null, copyCommand: "", installed: false, tested: false, fromAddSite: !!fromAddSite, busy: false });
  const d = $("serverDialog");
  setDialogLocked(d, false);
  for (const id of ["wizAlias", "wizHost", "wizUser", "wizPort", "wizPassword"]) $(id).value = "";
  $("wizFingerprint").textContent = "—";
  $("wizKeyType").textContent = "";
  $("wizKeyPath").textContent = "";
  $("wizPublic").value = "";
  $("wizCommand").textContent = "";
  $("wizKeyCreated").hidden = true;
  setTestBox("", "Not tested yet", "");
  showWizardStep(1);
  openDialog(d, $("wizAlias"));
}

function showWizardStep(n) {
  wizard.step = n;
  // Leaving the access step forgets whatever was typed as the password.
  if (n !== 4) $("wizPassword").value = "";
  setModalAlert("serverAlert", "", "", "");
  document.querySelectorAll("#serverDialog .wiz-step").forEach((p) => { p.hidden = Number(p.dataset.step) !== n; });
  document.querySelectorAll("#wizMarks [data-mark]").forEach((m) => {
    const i = Number(m.dataset.mark);
    m.className = i < n ? "done" : i === n ? "active" : "";
    if (i === n) m.setAttribute("aria-current", "step"); else m.removeAttribute("aria-current");
  });
  drawWizardButtons();
}

function drawWizardButtons() {
  $("wizBackBtn").hidden = wizard.step === 1;
  $("wizBackBtn").disabled = wizard.busy;
  $("wizNextBtn").textContent = wizard.step === 5 ? "Save server" : "Continue";
  $("wizNextBtn").disabled = wizard.busy;
  $("wizPlaceBtn").disabled = wizard.busy;
}

// One step's requests at a time: the main button stays off until they end.
async function wizardBusy(fn) {
  wizard.busy = true;
  drawWizardButtons();
  try {
    await fn();
  } catch (err) {
    setModalAlert("serverAlert", "error", "That did not work", errorSummary(err));
    appendLog("Server setup: " + errorDetails(err));
  } finally {
    wizard.busy = false;
    drawWizardButtons();
  }
}

function setTestBox(tone, title, detail) {
  const box = $("wizTestBox");
  box.dataset.tone = tone || "";
  box.replaceChildren();
  if (tone) box.append(icon(tone === "good" ? "check_circle" : tone === "bad" ? "error" : "info"));
  const text = el("div", "result-text");
  text.append(el("strong", "", title));
  if (detail) text.append(el("p", "muted", detail));
  box.append(text);
}

async function scanServer() {
  wizard.fingerprint = "";
  $("wizFingerprint").textContent = "—";
  $("wizKeyType").textContent = "Reading the server…";
  const res = await api("/api/servers/scan", { method: "POST", body: wizardTarget() });
  const key = res.hostKey || {};
  wizard.fingerprint = String(key.fingerprint || "");
  wizard.keyType = String(key.type || "");
  $("wizFingerprint").textContent = wizard.fingerprint || "—";
  $("wizKeyType").textContent = key.known ? "Already confirmed on " + thisMachine + " — " + wizard.keyType : "Key type " + wizard.keyType;
  if (key.known) setModalAlert("serverAlert", "success", "Already known", "You have connected to this server before and its identity has not changed.");
}

function showKey(res) {
  wizard.key = res.key || null;
  wizard.copyCommand = String(res.copyCommand || "");
  const key = wizard.key || {};
  $("wizKeyPath").textContent = String(key.display || key.private || "");
  $("wizPublic").value = String(key.public || "");
  $("wizCommand").textContent = wizard.copyCommand;
}

async function makeKey() {
  const res = await api("/api/servers/key", { method: "POST", body: wizardTarget() });
  showKey(res);
  $("wizKeyCreated").hidden = !(res.key && res.key.created);
  if (res.key && res.key.created) appendLog("Created a new SSH key at " + String(res.key.display || res.key.private) + ".");
}

async function placeKey() {
  const field = $("wizPassword");
  if (field.value === "") {
    setModalAlert("serverAlert", "warning", "Password needed", "Type the server password, or use one of the two routes below it.");
    return;
  }
  setModalAlert("serverAlert", "", "", "");
  await wizardBusy(async () => {
    const body = Object.assign(wizardTarget(), { password: field.value });
    let res;
    try {
      res = await api("/api/servers/install", { method: "POST", body });
    } catch (err) {
      field.value = "";
      setModalAlert("serverAlert", "error", "Could not place the key", errorSummary(err));
      appendLog("Could not place the key: " + errorDetails(err));
      return;
    } finally {
      body.password = "";
    }
    field.value = "";
    if (res.key) showKey(res);
    const r = res.result || {};
    if (r.manual) {
      setModalAlert("serverAlert", "warning", "This server does not take passwords", String(r.detail || ""));
      return;
    }
    wizard.installed = true;
    setModalAlert("serverAlert", "success", r.already_present ? "The key was already there" : "Key placed", String(r.detail || ""));
    appendLog("Placed the SSH key on " + wizardTarget().hostname + ".");
  });
}

async function testWizard() {
  wizard.tested = false;
  setTestBox("info", "Logging in…", "");
  try {
    const res = await api("/api/servers/test", { method: "POST", body: wizardTarget() });
    wizard.tested = !!res.ok;
    setTestBox(res.ok ? "good" : "bad", res.ok ? "Logged in successfully" : "Could not log in", String(res.detail || ""));
    if (!res.ok) setModalAlert("serverAlert", "warning", "Not ready yet", "Go back a step and place the key, then continue again to retest.");
  } catch (err) {
    wizard.tested = false;
    setTestBox("bad", "The test could not run", errorSummary(err));
    throw err;
  }
}

async function saveServer() {
  if (!wizard.tested) {
    setModalAlert("serverAlert", "warning", "The test has not passed yet",
      "Saving now would record a server this app cannot log in to. Go back and place the key.");
    return;
  }
  const t = wizardTarget();
  await api("/api/servers/save", { method: "POST", body: t });
  const fromAddSite = wizard.fromAddSite;
  $("serverDialog").close();
  showToast("success", "Server saved", t.alias + " is in your SSH configuration.");
  appendLog("Saved " + t.alias + " to ~/.ssh/config.");
  welcomeServers = Math.max(1, welcomeServers || 0);
  dropHostCache();
  await refillHostPicker(fromAddSite ? t.alias : "");
  if (activeView === "servers") await loadServers(); else render();
}

async function wizardNext() {
  if (wizard.busy) return;
  setModalAlert("serverAlert", "", "", "");
  const step = wizard.step;
  if (step === 1) {
    const t = wizardTarget();
    if (!t.alias || !t.hostname || !t.user) {
      setModalAlert("serverAlert", "warning", "Three things are needed", "Fill in a short name, the server address and the username.");
      return;
    }
    showWizardStep(2);
    await wizardBusy(scanServer);
  } else if (step === 2) {
    // Nothing read yet (the scan failed): Continue reads the server again.
    if (!wizard.fingerprint) return wizardBusy(scanServer);
    await wizardBusy(async () => {
      await api("/api/servers/trust", { method: "POST", body: wizardTarget() });
      appendLog("Confirmed the identity of " + wizardTarget().hostname + ".");
      showWizardStep(3);
      await makeKey();
    });
  } else if (step === 3) {
    if (!wizard.key) return wizardBusy(makeKey);
    showWizardStep(4);
  } else if (step === 4) {
    showWizardStep(5);
    await wizardBusy(testWizard);
  } else {
    await wizardBusy(saveServer);
  }
}

async function copyText(text, title, detail) {
  try {
    await navigator.clipboard.writeText(text);
    showToast("success", title, detail);
  } catch (err) {
    showToast("error", "Copy failed", String((err && err.message) || err));
  }
}

registerScreen({
  views: ["servers"],
  bind() {
    $("serversRefreshBtn").addEventListener("click", loadServers);
    $("addServerBtn").addEventListener("click", () => openWizard(false));
    $("serverList").addEventListener("click", (e) => {
      const t = e.target.closest("[data-server-test]");
      if (t) return testServer(t.dataset.serverTest);
      const r = e.target.closest("[data-server-remove]");
      if (r) return removeServer(r.dataset.serverRemove);
    });
    $("wizNextBtn").addEventListener("click", wizardNext);
    $("wizBackBtn").addEventListener("click", () => { if (!wizard.busy && wizard.step > 1) showWizardStep(wizard.step - 1); });
    $("wizPlaceBtn").addEventListener("click", placeKey);
    $("wizPassword").addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !(e.metaKey || e.ctrlKey)) { e.preventDefault(); placeKey(); }
    });
    $("wizCopyKeyBtn").addEventListener("click", () => copyText($("wizPublic").value, "Public key copied", "Paste it into your host's SSH keys page."));
    $("wizCopyCmdBtn").addEventListener("click", () => copyText(wizard.copyCommand, "Command copied", "Paste it into Terminal and run it."));
    $("serverForm").addEventListener("submit", (e) => e.preventDefault());
    for (const id of ["wizAlias", "wizHost", "wizUser", "wizPort"]) {
      // A warning about empty details goes once they are being typed.
      $(id).addEventListener("input", () => { if (wizard.step === 1) setModalAlert("serverAlert", "", "", ""); });
      $(id).addEventListener("keydown", (e) => {
        if (e.key === "Enter" && !(e.metaKey || e.ctrlKey)) { e.preventDefault(); wizardNext(); }
      });
    }
    $("serverDialog").addEventListener("close", () => { $("wizPassword").value = ""; });
  },
  render() {
    if (activeView === "servers") drawServers();
  },
  show(first) {
    if (first) loadServers();
  },
});
