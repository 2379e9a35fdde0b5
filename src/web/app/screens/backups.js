requireWord("restoreDialog", "restoreConfirm", "restoreGo", "RESTORE");
requireWord("deleteBackupDialog", "deleteBackupConfirm", "deleteBackupGo", "DELETE BACKUP");

function renderCreatePanel() {
  document.querySelectorAll("#scopeCards [data-scope]").forEach((card) => {
    const on = card.dataset.scope === backupScope;
    card.setAttribute("aria-checked", String(on));
    card.tabIndex = on ? 0 : -1;
  });
  $("backupBtnLabel").textContent = actionBusy ? "Working..." : "Backup " + scopeLabel(backupScope);
  $("backupBtn").disabled = actionBusy || !currentSite();
}

function backupFileCount(backup) {
  return (Array.isArray(backup.files) ? backup.files.length : 0) + 1;
}

function actionButton(iconName, label, act, name) {
  const btn = el("button", "icon-btn");
  btn.type = "button";
  btn.title = label;
  btn.setAttribute("aria-label", label);
  btn.dataset.act = act;
  btn.dataset.key = act + ":" + name;
  btn.append(icon(iconName));
  return btn;
}

// The table can hold thousands of rows, so it is only built while it is on screen.
let backupsDirty = true;
let backupsGeneration = 0;
// What the table was last drawn from: a redraw that would draw the same rows
// keeps them, so a refresh never pulls a focused button or a dialog's opener
// out from under the person.
let backupsDrawn = { list: null, selected: null, text: "" };
const FIRST_ROWS = 60;
const CHUNK_ROWS = 250;
function renderBackups() {
  backupsDirty = false;
  const body = $("backupsBody");
  const backups = state.backups.filter((b) => b && typeof b === "object" && (!selected || b.site === selected));
  if (backupsDrawn.list !== state.backups || backupsDrawn.selected !== selected) {
    const text = JSON.stringify(backups);
    const same = backupsDrawn.selected === selected && backupsDrawn.text === text;
    backupsDrawn = { list: state.backups, selected, text };
    if (!same) drawBackupRows(body, backups);
  }
  body.querySelectorAll('[data-act="restore"], [data-act="delete"]').forEach((b) => { b.disabled = actionBusy; });
  $("backupsCount").textContent = plural(backups.length, "backup");
  $("backupsEmpty").hidden = backups.length > 0;
  $("backupsTable").hidden = backups.length === 0;
  $("firstBackupBtn").disabled = !currentSite() || actionBusy;
  $("backupDir").textContent = tildePath(state.backup_dir);
  $("backupDir").parentElement.hidden = !state.backup_dir;
}

function drawBackupRows(body, backups) {
  const focusKey = document.activeElement && body.contains(document.activeElement) ? document.activeElement.dataset.key : "";
  const rows = (list) => list.map((backup) => {
    const row = el("tr", "backup-row");
    row.dataset.backup = backup.name;
    const first = el("td");
    const head = el("div", "strong", scopeLabel(backup.scope) + " backup");
    if (!selected) head.append(" ", el("span", "tag", backup.site));
    first.append(head, el("div", "mono muted", backup.name));
    const snap = el("td");
    const created = el("div", "", formatDate(backup.created_at));
    created.title = String(backup.created_at || "");
    snap.append(created, el("div", "muted", formatBytes(backupSize(backup)) + " · " + plural(backupFileCount(backup), "file")));
    const status = el("td");
    const badge = el("span", "badge dot", "Completed");
    badge.dataset.tone = "good";
    status.append(badge);
    const mark = offsiteMark(backup);
    if (mark) status.append(" ", mark);
    const actions = el("td", "actions");
    const restore = actionButton("settings_backup_restore", "Restore backup", "restore", backup.name);
    const del = actionButton("delete", "Delete backup", "delete", backup.name);
    restore.disabled = actionBusy;
    del.disabled = actionBusy;
    del.classList.add("danger-icon");
    actions.append(actionButton("download", "Download files", "download", backup.name),
      actionButton("info", "View details", "details", backup.name), restore, del);
    row.append(first, snap, status, actions);
    return row;
  });
  // The first screenfuls at once, the rest a chunk per frame, so opening
  // the list of thousands of sets does not freeze the window.
  const generation = ++backupsGeneration;
  body.replaceChildren(...rows(backups.slice(0, FIRST_ROWS)));
  let next = FIRST_ROWS;
  const more = () => {
    if (generation !== backupsGeneration || next >= backups.length) return;
    body.append(...rows(backups.slice(next, next + CHUNK_ROWS)));
    next += CHUNK_ROWS;
    requestAnimationFrame(more);
  };
  if (next < backups.length) requestAnimationFrame(more);
  if (focusKey) {
    const again = body.querySelector('[data-key="' + CSS.escape(focusKey) + '"]');
    if (again && !again.disabled) again.focus({ preventScroll: true });
  }
}

// Backups.
function backupStages(site, scope) {
  const steps = ["Check tools", "Archive files", "Export database", "Refresh list"];
  const label = scopeLabel(scope);
  return [
    { title: "Backup starting", detail: "Checking WP-CLI, tar, database tools and site access for " + site + ".", status: "Checking", progress: 12, steps, step: 0, ms: 1200, log: "Step 1/4: checking backup tools and site access." },
    { title: "Archiving files", detail: "Creating the " + label + " file archive for " + site + ".", status: "Archiving", progress: 38, steps, step: 1, ms: 1700, log: "Step 2/4: archiving backup files." },
    { title: "Exporting database", detail: "Exporting database data when this backup scope includes it.", status: "Exporting", progress: 64, steps, step: 2, ms: 1700, log: "Step 3/4: exporting database when needed." },
    { title: "Finalizing backup", detail: "Writing the manifest and refreshing the backup list.", status: "Finalizing", progress: 86, steps, step: 3, ms: 1800, log: "Step 4/4: finalizing manifest and dashboard state." },
  ];
}

// The scope is the page's unless a caller needs a particular one.
async function runBackup(scopeOverride) {
  const site = selected;
  if (!site) return;
  const scope = SCOPES.includes(scopeOverride) ? scopeOverride : backupScope;
  setBusy(true);
  log("Running " + scope + " backup for " + site + "...");
  const stages = backupStages(site, scope);
  const stop = startOperationStages(stages);
  try {
    let res;
    try {
      res = await api("/api/backups", { method: "POST", body: { site, scope } });
    } catch (err) {
      stop();
      const reached = stop.stage();
      const summary = errorSummary(err);
      setOperation("error", "Backup failed", summary, "Failed", null, stages[0].steps.slice(0, reached + 1));
      showToast("error", "Backup failed", summary);
      logFailure("Backup failed", err);
      throw err;
    }
    stop();
    const text = typeof res.log === "string" ? res.log : "";
    const warned = /file changed as we read it|Archive changed while reading/i.test(text);
    const title = warned ? "Backup complete with warnings" : "Backup complete";
    setOperation(warned ? "warning" : "success", title,
      warned ? "The backup was saved, but wp-content changed while archiving. Check Activity for details."
        : "The backup was saved and the list has been refreshed.",
      warned ? "Warning" : "Complete", 100, stages[0].steps, 3);
    showToast(warned ? "warning" : "success", title, site + " has a fresh " + scopeLabel(scope) + " backup.");
    log((text ? text.replace(/\n+$/, "") + "\n" : "") + "Backup complete: " + String(res.path || ""));
    await reloadAfterAction();
    // The copy runs on after the answer; the operation block follows it.
    if (res.offsite === true) followOffsiteCopy(String(res.path || "").split("/").pop()).catch(() => { /* shown */ });
  } finally {
    setBusy(false);
  }
}

function runBackupQuiet() {
  return runBackup().catch(() => { /* already reported */ });
}

async function bulkBackup() {
  const names = state.sites.map((s) => s.name).filter((n) => picked.has(n));
  if (!names.length || actionBusy) return;
  const failed = [];
  for (let i = 0; i < names.length; i++) {
    bulkLabel = "Backing up " + (i + 1) + " of " + names.length + "…";
    selected = names[i];
    render();
    try { await runBackup(); } catch (err) { failed.push(names[i]); }
  }
  bulkLabel = "";
  if (failed.length) showToast("error", "Some backups failed", failed.join(", ") + " could not be backed up. See Activity.");
  else showToast("success", "Backups complete", plural(names.length, "site") + " were backed up.");
  picked.clear();
  render();
  await refreshDashboard(false);
}

async function revealBackup(name) {
  try {
    await api("/api/reveal", { method: "POST", body: { backup: name || "" } });
  } catch (err) {
    showToast("error", "Could not open the folder", errorSummary(err));
  }
}

function findBackup(name) {
  return state.backups.find((b) => b.name === name) || null;
}

// Backup details.
const longDate = new Intl.DateTimeFormat("en-GB", { day: "numeric", month: "long", year: "numeric" });
const clock = new Intl.DateTimeFormat("en-GB", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
function shortHash(hash) {
  const h = String(hash || "");
  return h.length > 20 ? h.slice(0, 10) + "…" + h.slice(-8) : h;
}
function downloadLink(backup, file) {
  const a = el("a", "icon-btn");
  a.href = "/api/download?backup=" + encodeURIComponent(backup) + "&file=" + encodeURIComponent(file);
  a.setAttribute("download", file);
  a.title = "Download " + file;
  a.setAttribute("aria-label", "Download " + file);
  a.append(icon("download"));
  return a;
}
let detailsTarget = null;
function openDetails(backup) {
  detailsTarget = backup;
  const d = $("detailsDialog");
  $("detailsHead").textContent = scopeLabel(backup.scope) + " · " + formatBytes(backupSize(backup));
  const t = Date.parse(backup.created_at);
  const when = Number.isNaN(t) ? String(backup.created_at || "") : longDate.format(new Date(t)) + " at " + clock.format(new Date(t));
  $("detailsWhen").textContent = when + " · " + backup.site;
  const files = Array.isArray(backup.files) ? backup.files : [];
  const rows = files.map((f) => {
    const li = el("li");
    const text = el("div", "file-text");
    text.append(el("span", "file-name mono", f.name));
    const hash = el("span", "muted mono", shortHash(f.sha256));
    hash.title = String(f.sha256 || "");
    text.append(hash);
    li.append(icon("description"), text, el("span", "file-size", formatBytes(f.bytes)), downloadLink(backup.name, String(f.name)));
    return li;
  });
  const manifest = el("li");
  const mtext = el("div", "file-text");
  mtext.append(el("span", "file-name mono", "manifest.json"), el("span", "muted", "What this backup contains"));
  manifest.append(icon("data_object"), mtext, el("span", "file-size", ""), downloadLink(backup.name, "manifest.json"));
  $("detailsFiles").replaceChildren(...rows, manifest);
  const factsBox = $("detailsFacts");
  factsBox.replaceChildren();
  const add = (k, v, mono) => { factsBox.append(el("dt", "", k), el("dd", mono ? "mono" : "", v)); };
  add("Site", backup.site);
  add("Source", backup.source ? tildePath(backup.source) : "Unknown", true);
  add("Saved in", tildePath(backup.path), true);
  add("Table prefix", backup.table_prefix ? backup.table_prefix : "Default", true);
  offsiteFacts(add, backup);
  $("detailsVerify").hidden = true;
  $("detailsVerifyBtn").disabled = false;
  openDialog(d);
}

// Reads every file of the set back on the server; the answer lists each file.
async function verifyDetails() {
  const backup = detailsTarget;
  if (!backup) return;
  const btn = $("detailsVerifyBtn");
  const box = $("detailsVerify");
  btn.disabled = true;
  box.hidden = false;
  box.dataset.tone = "info";
  box.replaceChildren(icon("info"), el("p", "", "Verifying " + backup.name + "..."));
  try {
    const res = await api("/api/backups/" + encodeURIComponent(backup.name) + "/verify", { method: "POST", body: {} });
    if (detailsTarget !== backup) return;
    const files = Array.isArray(res.files) ? res.files : [];
    const text = el("div");
    if (res.ok) {
      text.append(el("p", "", "Backup verified. " + plural(files.length, "file") + " read back intact: sizes, checksums and archive contents match."));
    } else {
      text.append(el("p", "", "This backup is damaged. Do not rely on it for a restore."));
      const list = el("ul", "verify-problems");
      for (const f of files) if (!f.ok) list.append(el("li", "mono", f.name + ": " + f.problem));
      text.append(list);
    }
    box.dataset.tone = res.ok ? "good" : "bad";
    box.replaceChildren(icon(res.ok ? "check_circle" : "warning"), text);
    showToast(res.ok ? "success" : "error", res.ok ? "Backup verified" : "Backup is damaged", backup.name);
  } catch (err) {
    box.dataset.tone = "bad";
    box.replaceChildren(icon("error"), el("p", "", "Could not verify: " + errorSummary(err)));
    showToast("error", "Could not verify backup", errorSummary(err));
  } finally {
    btn.disabled = false;
  }
}

// Restore.
function restoreScopes(scope) {
  if (scope === "full") return ["full", "database"];
  if (scope === "content-db") return ["content-db", "content", "database"];
  return [String(scope)];
}
let restoreTarget = null;
function openRestore(backup) {
  restoreTarget = backup;
  const d = $("restoreDialog");
  prepareDialog(d);
  $("restoreSummary").textContent = backup.name + " for " + backup.site + ". This action can overwrite files and/or the database.";
  $("restoreWarning").textContent = "This overwrites " + backup.site + ". Its current files and database are replaced and cannot be recovered.";
  $("restoreScopes").replaceChildren(...restoreScopes(backup.scope).map((scope, i) => {
    const label = el("label", "radio");
    const input = el("input");
    input.type = "radio";
    input.name = "restoreScope";
    input.value = scope;
    input.checked = i === 0;
    label.append(input, document.createTextNode(" " + scopeLabel(scope)));
    return label;
  }));
  openDialog(d, $("restoreConfirm"));
}

async function confirmRestore() {
  const d = $("restoreDialog");
  const backup = restoreTarget;
  if (!backup || !confirmed(d) || d.dataset.locked) return;
  const site = String(backup.site);
  const choice = d.querySelector('input[name="restoreScope"]:checked');
  const scope = choice ? choice.value : String(backup.scope);
  const steps = ["Verify backup", "Restore site", "Refresh list"];
  setBusy(true);
  setModalAlert("restoreAlert", "", "", "");
  lockDialog(d, true);
  log("Running restore...");
  const stop = startOperationStages([
    { title: "Verifying backup", detail: "Checking " + backup.name + " before restoring " + site + ".", status: "Verifying", progress: 18, steps, step: 0, ms: 1300, log: "Step 1/3: verifying backup manifest and files." },
    { title: "Restoring site", detail: "Restoring selected backup scope to " + site + ".", status: "Restoring", progress: 58, steps, step: 1, ms: 2400, log: "Step 2/3: restoring site files and/or database." },
    { title: "Refreshing", detail: "Reloading backup and site state after restore.", status: "Refreshing", progress: 86, steps, step: 2, ms: 1600, log: "Step 3/3: refreshing dashboard state." },
  ], "restoreProgress");
  try {
    const res = await api("/api/restores", { method: "POST", body: { site, backup: backup.name, scope, yes: true } });
    stop();
    lockDialog(d, false);
    setProgressBlock("restoreProgress", true, "Restore complete", "Complete", 100, 2);
    setModalAlert("restoreAlert", "success", "Restore complete", site + " was restored successfully.");
    clearConfirm(d);
    const detail = site + " has been restored from " + backup.name + ".";
    setOperation("success", "Restore complete", detail, "Complete", 100, steps);
    showToast("success", "Restore complete", detail);
    const text = answerLog(res);
    log((text ? text + "\n" : "") + "Restore complete.");
    await reloadAfterAction();
  } catch (err) {
    stop();
    const reached = stop.stage();
    lockDialog(d, false);
    reportDialogFailure("restore", "Restore failed", err, [18, 58, 86][reached], reached, steps.slice(0, reached + 1));
  } finally {
    setBusy(false);
  }
}

// Delete, with an undo while the set sits in the trash.
let deleteTarget = null;
function openDeleteBackup(backup) {
  deleteTarget = backup;
  const d = $("deleteBackupDialog");
  prepareDialog(d);
  const n = Array.isArray(backup.files) ? backup.files.length : 0;
  $("deleteBackupSummary").textContent = "Delete " + backup.name + " for " + backup.site + "? This removes " + n + " backup file(s) and the manifest.";
  openDialog(d, $("deleteBackupConfirm"));
}

async function confirmDeleteBackup() {
  const d = $("deleteBackupDialog");
  const backup = deleteTarget;
  if (!backup || !confirmed(d) || d.dataset.locked) return;
  const name = String(backup.name);
  setBusy(true);
  setModalAlert("deleteBackupAlert", "", "", "");
  setProgressBlock("deleteBackupProgress", true, "Deleting " + name, "Running", 58, 1);
  lockDialog(d, true);
  setOperation("running", "Deleting backup", "Deleting " + name + " from disk.", "Deleting", 45, ["Verify backup", "Delete files", "Refresh backups"], 1);
  log("Deleting backup " + name + "...");
  try {
    await api("/api/backups/" + encodeURIComponent(name), { method: "DELETE" });
    lockDialog(d, false);
    clearConfirm(d);
    setProgressBlock("deleteBackupProgress", true, "Backup deleted", "Complete", 100, 2);
    setModalAlert("deleteBackupAlert", "success", "Backup deleted", name + " was removed from disk.");
    setOperation("success", "Backup deleted", name + " was removed.", "Complete", 100, ["Backup verified", "Files deleted", "Backups refreshed"]);
    log("Backup deleted: " + name);
    await reloadAfterAction();
    d.close();
    showToast("success", "Deleted " + name, "Gone from the list. Undo brings it back.", { label: "Undo", run: () => undeleteBackup(name) });
  } catch (err) {
    lockDialog(d, false);
    const summary = errorSummary(err);
    setProgressBlock("deleteBackupProgress", true, "Delete failed", "Failed", 58, 1, "error");
    setModalAlert("deleteBackupAlert", "error", "Could not delete backup", summary);
    setOperation("error", "Could not delete backup", summary, "Failed", null, ["Verify backup", "Delete files"]);
    showToast("error", "Could not delete backup", summary);
    logFailure("Delete backup failed", err);
  } finally {
    setBusy(false);
  }
}

async function undeleteBackup(name) {
  try {
    await api("/api/backups/" + encodeURIComponent(name) + "/undelete", { method: "POST" });
    await reloadAfterAction();
    showToast("success", "Backup restored", name + " is back in the list.");
  } catch (err) {
    showToast("error", "Could not undo", errorSummary(err));
  }
}

function bindBackups() {
  $("backupsBody").addEventListener("click", (e) => {
    const row = e.target.closest(".backup-row");
    if (!row) return;
    const backup = findBackup(row.dataset.backup);
    if (!backup) return;
    const act = e.target.closest("[data-act]");
    const what = act ? act.dataset.act : "details";
    if (what === "restore") openRestore(backup);
    else if (what === "delete") openDeleteBackup(backup);
    else openDetails(backup);
  });
  $("scopeCards").addEventListener("click", (e) => {
    const card = e.target.closest("[data-scope]");
    if (!card) return;
    backupScope = card.dataset.scope;
    renderCreatePanel();
  });
  $("scopeCards").addEventListener("keydown", (e) => {
    const dir = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
    if (!dir) return;
    e.preventDefault();
    const i = (SCOPES.indexOf(backupScope) + dir + SCOPES.length) % SCOPES.length;
    backupScope = SCOPES[i];
    renderCreatePanel();
    $("scopeCards").querySelector('[data-scope="' + backupScope + '"]').focus();
  });
  $("backupBtn").addEventListener("click", runBackupQuiet);
  $("firstBackupBtn").addEventListener("click", runBackupQuiet);
  $("backupRefreshBtn").addEventListener("click", () => refreshDashboard(true));
  $("openBackupDirBtn").addEventListener("click", () => revealBackup(""));
  $("detailsRevealBtn").addEventListener("click", () => { if (detailsTarget) revealBackup(detailsTarget.name); });
  $("detailsVerifyBtn").addEventListener("click", verifyDetails);
  $("restoreGo").addEventListener("click", confirmRestore);
  $("deleteBackupGo").addEventListener("click", confirmDeleteBackup);
}

registerScreen({
  views: ["backups"],
  bind: bindBackups,
  render() {
    // Without a site there is nothing to back up: the panel stays away.
    $("createPanel").dataset.empty = currentSite() ? "" : "true";
    renderCreatePanel();
    backupsDirty = true;
    $("backupRefreshBtn").disabled = actionBusy;
  },
  show() {
    if (backupsDirty) renderBackups();
  },
});
