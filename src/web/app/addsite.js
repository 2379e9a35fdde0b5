// Add site: a host from the ssh config, a key, a test and discovery.
let sshHosts = null;
let sshKeys = null;

async function cachedList(path, field) {
  try {
    const res = await api(path);
    return Array.isArray(res[field]) ? res[field] : [];
  } catch (err) {
    return [];
  }
}

function dropHostCache() {
  sshHosts = null;
}

function hostLabel(h) {
  return h.alias + " — " + (h.user ? h.user + "@" + (h.hostname || h.alias) : h.hostname || h.alias);
}

async function fillHostPicker() {
  if (sshHosts === null) sshHosts = await cachedList("/api/ssh-hosts", "hosts");
  const pick = $("addHostPick");
  const keep = pick.value;
  const first = el("option", "", sshHosts.length ? "Enter the details myself" : "No servers set up yet — enter the details, or set one up");
  first.value = "";
  const opts = [first, ...sshHosts.map((h) => {
    const o = el("option", "", hostLabel(h));
    o.value = h.alias;
    return o;
  })];
  pick.replaceChildren(...opts);
  pick.value = sshHosts.some((h) => h.alias === keep) ? keep : "";
}

async function fillKeyPicker() {
  if (sshKeys === null) sshKeys = await cachedList("/api/ssh-keys", "keys");
  const pick = $("addKeyPick");
  const keep = pick.value;
  const agent = el("option", "", "Use my SSH agent — the default; tries every key the agent holds");
  agent.value = "";
  const other = el("option", "", "Choose another file…");
  other.value = "\u0000other";
  const opts = [agent, ...sshKeys.map((k) => {
    const o = el("option", "", k.display + " — " + k.type + (k.comment ? ", " + k.comment : ""));
    o.value = k.path;
    return o;
  }), other];
  pick.replaceChildren(...opts);
  pick.value = Array.from(pick.options).some((o) => o.value === keep) ? keep : "";
  syncKeyFile(false);
}

function syncKeyFile(focus) {
  const other = $("addKeyPick").value === "\u0000other";
  $("addKeyFileField").hidden = !other;
  if (other && focus) $("addKeyFile").focus();
}

// The wizard saved a server: the picker learns it, and chooses it when asked.
async function refillHostPicker(choose) {
  await fillHostPicker();
  if (choose && sshHosts.some((h) => h.alias === choose) && $("addSiteDialog").open) {
    $("addHostPick").value = choose;
    applyHost(choose);
  }
}

function nameFromAlias(alias) {
  return String(alias).toLowerCase().replace(/[^a-z0-9_-]+/g, "-");
}

function applyHost(alias) {
  const h = (sshHosts || []).find((x) => x.alias === alias);
  $("addDiscover").hidden = true;
  if (!h) return;
  $("addHost").value = String(h.hostname || h.alias).toLowerCase();
  $("addUser").value = String(h.user || "").toLowerCase();
  $("addPort").value = h.port ? String(h.port) : "";
  if (h.identity && (sshKeys || []).some((k) => k.path === h.identity)) {
    $("addKeyPick").value = h.identity;
    syncKeyFile(false);
  }
  if ($("addName").value.trim() === "") $("addName").value = nameFromAlias(h.alias);
}

function addIdentity() {
  const v = $("addKeyPick").value;
  return v === "\u0000other" ? $("addKeyFile").value.trim() : v;
}

function addPort() {
  const n = parseInt($("addPort").value, 10);
  return Number.isFinite(n) ? n : 0;
}

function addForm() {
  return {
    name: $("addName").value.trim(),
    root: $("addRoot").value.trim(),
    host: $("addHost").value.trim(),
    user: $("addUser").value.trim(),
    port: addPort(),
    identity: addIdentity(),
  };
}

async function openAddSite() {
  const d = $("addSiteDialog");
  prepareDialog(d);
  $("addResult").hidden = true;
  $("addResult").replaceChildren();
  $("addDiscover").hidden = true;
  $("addDiscover").replaceChildren();
  openDialog(d, $("addName"));
  await Promise.all([fillKeyPicker(), fillHostPicker()]);
}

function resultBox(tone, title, detail, rows) {
  const box = $("addResult");
  box.hidden = false;
  box.dataset.tone = tone;
  const head = el("div", "result-head");
  head.append(el("strong", "", title));
  if (detail) head.append(el("span", "muted", " " + detail));
  box.replaceChildren(head);
  if (rows) box.append(rows);
}

const checkIcons = { ok: "check_circle", fatal: "error", warn: "warning" };
async function testAddSite() {
  const btn = $("addTestBtn");
  btn.textContent = "Testing…";
  btn.disabled = true;
  resultBox("info", "Checking…", "Connecting and looking for WordPress.");
  const f = addForm();
  try {
    const res = await api("/api/site-check", { method: "POST", body: { root: f.root, host: f.host, user: f.user, port: f.port, identity: f.identity } });
    const checks = Array.isArray(res.checks) ? res.checks : [];
    const list = el("ul", "check-list");
    let worst = "good";
    for (const c of checks) {
      const kind = c.ok ? "ok" : c.fatal ? "fatal" : "warn";
      if (kind === "fatal") worst = "bad";
      else if (kind === "warn" && worst === "good") worst = "warn";
      const li = el("li", "check-row");
      li.dataset.state = kind;
      li.append(icon(checkIcons[kind]));
      const text = el("div", "check-text");
      text.append(el("span", "strong", c.name || ""));
      if (c.detail) text.append(el("span", "muted", c.detail));
      li.append(text);
      list.append(li);
    }
    const title = worst === "good" ? "Everything checks out" : worst === "warn" ? "Usable, with warnings" : "This site cannot be used yet";
    resultBox(worst, title, "", list);
  } catch (err) {
    resultBox("bad", "Could not run the test", errorSummary(err));
  } finally {
    btn.textContent = "Test connection";
    btn.disabled = !!$("addSiteDialog").dataset.locked;
  }
}

async function findWordPress() {
  const f = addForm();
  if (!f.host) {
    showToast("warning", "Fill in the server first", "The host is needed before Sitewarden can look for WordPress.");
    return;
  }
  const btn = $("addFindBtn");
  const label = btn.lastChild.textContent;
  btn.lastChild.textContent = "Looking…";
  btn.disabled = true;
  const box = $("addDiscover");
  box.hidden = false;
  box.replaceChildren(el("strong", "", "Looking for WordPress"), el("span", "muted", " Checking the usual web folders on the server."));
  try {
    const res = await api("/api/discover", { method: "POST", body: { host: f.host, user: f.user, port: f.port, identity: f.identity } });
    const installs = Array.isArray(res.installs) ? res.installs : [];
    if (!installs.length) {
      box.replaceChildren(el("strong", "", "No WordPress found"), el("span", "muted", " Nothing in the usual web folders. Type the path if you know it."));
      return;
    }
    const list = el("div", "install-list");
    for (const i of installs) {
      const b = el("button", "install");
      b.type = "button";
      b.disabled = !!i.added;
      b.dataset.root = i.root || "";
      b.dataset.suggested = i.suggested || "";
      b.append(el("span", "strong", (i.suggested || "") + (i.added ? " — already added" : "")), el("span", "mono muted", i.root || ""));
      list.append(b);
    }
    box.replaceChildren(el("strong", "", "Found WordPress"), list);
  } catch (err) {
    box.replaceChildren(el("strong", "", "Could not search the server"), el("span", "muted", " " + errorSummary(err)));
  } finally {
    btn.lastChild.textContent = label;
    btn.disabled = !!$("addSiteDialog").dataset.locked;
  }
}

function chooseInstall(b) {
  if (b.disabled) return;
  $("addRoot").value = b.dataset.root;
  if ($("addName").value.trim() === "") $("addName").value = b.dataset.suggested;
  $("addDiscover").hidden = true;
}

function emptyAddForm() {
  for (const id of ["addName", "addRoot", "addHost", "addUser", "addPort", "addKeyFile"]) $(id).value = "";
  $("addHostPick").value = "";
  $("addKeyPick").value = "";
  syncKeyFile(false);
}

async function saveAddSite() {
  const d = $("addSiteDialog");
  const f = addForm();
  setModalAlert("addSiteAlert", "", "", "");
  if (!f.name || !/^[a-z0-9_-]+$/.test(f.name) || !f.root) {
    setModalAlert("addSiteAlert", "warning", "Check the form",
      !f.name || !f.root ? "A name and the folder WordPress is installed in are needed." : "The name may hold only lower-case letters, digits, \"_\" and \"-\".");
    return;
  }
  if (f.port < 0 || f.port > 65535) {
    setModalAlert("addSiteAlert", "warning", "Check the form", "The port is a number from 0 to 65535.");
    return;
  }
  lockDialog(d, true);
  setOperation("running", "Saving site", "Adding " + f.name + " to your sites.", "Saving", 50, ["Validate input", "Write config", "Refresh sites"], 1);
  let res;
  try {
    res = await api("/api/sites", { method: "POST", body: f });
  } catch (err) {
    lockDialog(d, false);
    const summary = errorSummary(err);
    setModalAlert("addSiteAlert", "error", "Could not add site", summary);
    setOperation("error", "Could not add site", summary, "Failed", null, ["Validate input", "Write config", "Stopped"]);
    showToast("error", "Could not add site", summary);
    logFailure("Add site failed", err);
    return;
  }
  lockDialog(d, false);
  emptyAddForm();
  d.close();
  selected = f.name;
  if (res && res.status === "already_exists") {
    setOperation("success", "Site already exists", f.name + " is already saved and has been selected.", "Ready", 100, ["Validated", "Already saved", "Selected"]);
    showToast("success", "Site already exists", f.name + " is already saved and selected.");
  } else {
    setOperation("success", "Site added", f.name + " is ready for backups.", "Saved", 100, ["Validated", "Config saved", "Sites refreshed"]);
    showToast("success", "Site added", f.name + " is ready for backups.");
  }
  await load().catch((err) => logFailure("Refresh failed", err));
}

// Typed host and user are lower-cased at once, the caret kept where it was.
function lowerInPlace(input) {
  const v = input.value;
  const low = v.toLowerCase();
  if (v === low) return;
  const start = input.selectionStart;
  const end = input.selectionEnd;
  input.value = low;
  input.setSelectionRange(start, end);
}

registerScreen({
  views: [],
  bind() {
    $("addHostPick").addEventListener("change", (e) => applyHost(e.target.value));
    $("addKeyPick").addEventListener("change", () => syncKeyFile(true));
    $("addSetupServerBtn").addEventListener("click", () => openWizard(true));
    $("addTestBtn").addEventListener("click", testAddSite);
    $("addFindBtn").addEventListener("click", findWordPress);
    $("addDiscover").addEventListener("click", (e) => {
      const b = e.target.closest("button.install");
      if (b) chooseInstall(b);
    });
    $("addSiteGo").addEventListener("click", saveAddSite);
    $("addSiteForm").addEventListener("submit", (e) => e.preventDefault());
    for (const id of ["addHost", "addUser"]) $(id).addEventListener("input", (e) => lowerInPlace(e.target));
  },
});
