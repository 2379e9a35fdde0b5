// Updates: one site with an optional backup first, and the bulk update of
// ticked sites, where the backup is not optional.
requireWord("updatesDialog", "updatesConfirm", "updatesGo", "UPDATE");
requireWord("bulkUpdateDialog", "bulkUpdateConfirm", "bulkUpdateGo", "UPDATE");

// The backup before an update is a full one, as the box under the list says.
const UPDATE_BACKUP_SCOPE = "full";

function updateTargets(plugins, themes, core) {
  return [plugins && "plugins", themes && "themes", core && "core"].filter(Boolean);
}

function pendingRow(kind, name, change) {
  const row = el("div", "pending-row");
  row.append(el("span", "badge", kind), el("span", "pending-name", name), el("span", "mono muted", change));
  return row;
}

function renderUpdates() {
  if (activeView !== "updates") return;
  const site = currentSite();
  $("updateBtn").disabled = actionBusy || !site;
  const box = $("updList");
  const info = site ? siteInfo[site.name] : null;
  if (!info || info.error || !info.core_version) {
    box.replaceChildren(el("p", "empty", "Scan this site to see what can be updated."));
    return;
  }
  const rows = [];
  if (info.update_available) rows.push(pendingRow("Core", "WordPress", String(info.core_version) + " → " + (info.core_update ? String(info.core_update) : "latest")));
  const list = (items, kind) => {
    for (const p of Array.isArray(items) ? items : []) {
      if (!p || typeof p !== "object") continue;
      const v = (x) => (x === undefined || x === null || x === "" ? "?" : String(x));
      rows.push(pendingRow(kind, p.title || p.name || "?", v(p.version) + " → " + v(p.update_version)));
    }
  };
  list(info.plugins, "Plugin");
  list(info.themes, "Theme");
  box.replaceChildren(...(rows.length ? rows : [el("p", "empty", "Everything is up to date.")]));
}

function openUpdates() {
  const site = currentSite();
  if (!state.sites.length || !site) { showToast("warning", "No site selected", "Add or select a site before running updates."); return; }
  const targets = updateTargets($("updPlugins").checked, $("updThemes").checked, $("updCore").checked);
  if (!targets.length) { showToast("warning", "Choose update targets", "Select plugins, themes, core, or a combination."); return; }
  const d = $("updatesDialog");
  prepareDialog(d);
  d.dataset.site = site.name;
  $("updatesSummary").textContent = "Update " + site.name + " targets: " + targets.join(", ") + ".";
  openDialog(d, $("updatesConfirm"));
}

function updateBody(site, plugins, themes, core) {
  return { method: "POST", body: { site, plugins, themes, core, yes: true } };
}

async function confirmUpdates() {
  const d = $("updatesDialog");
  if (!confirmed(d) || d.dataset.locked) return;
  const site = d.dataset.site;
  const plugins = $("updPlugins").checked, themes = $("updThemes").checked, core = $("updCore").checked;
  setBusy(true);
  setModalAlert("updatesAlert", "", "", "");
  lockDialog(d, true);
  if ($("updBackupFirst").checked) {
    setProgressBlock("updatesProgress", true, "Backing up " + site + " first", "Backing up", 20, 0);
    appendLog("Backing up " + site + " before updating...");
    selected = site;
    try {
      await runBackup(UPDATE_BACKUP_SCOPE);
    } catch (err) {
      lockDialog(d, false);
      setProgressBlock("updatesProgress", true, "Backup failed", "Failed", 20, 0, "error");
      setModalAlert("updatesAlert", "error", "Backup failed — nothing was updated",
        "The backup could not be completed, so the update was not started. " + errorSummary(err));
      setBusy(false);
      return;
    }
    setBusy(true);
    lockDialog(d, true);
  }
  const steps = ["Check WP-CLI", "Run updates", "Refresh signals"];
  setProgressBlock("updatesProgress", true, "Updating " + site, "Running", 54, 1);
  setOperation("running", "Updates running", "Updating " + site + ". Keep this page open.", "Running", 45, steps, 1);
  appendLog("Running updates for " + site + "...");
  try {
    const res = await api("/api/updates", updateBody(site, plugins, themes, core));
    lockDialog(d, false);
    clearConfirm(d);
    setProgressBlock("updatesProgress", true, "Updates complete", "Complete", 100, 2);
    setModalAlert("updatesAlert", "success", "Updates complete", site + " updates finished.");
    setOperation("success", "Updates complete", site + " updates finished.", "Complete", 100, ["WP-CLI ready", "Updates finished", "Signals refreshed"]);
    showToast("success", "Updates complete", site + " updates finished.");
    const text = answerLog(res);
    log((text ? text + "\n" : "") + "Updates complete.");
    await reloadAfterAction();
  } catch (err) {
    lockDialog(d, false);
    reportDialogFailure("updates", "Updates failed", err, 54, 1, ["Check WP-CLI", "Run updates", "Stopped"]);
  } finally {
    setBusy(false);
  }
}

function openBulkUpdate() {
  const names = state.sites.map((s) => String(s.name)).filter((n) => picked.has(n));
  if (!names.length || actionBusy) return;
  const d = $("bulkUpdateDialog");
  prepareDialog(d);
  $("bulkUpdateSummary").textContent = names.length === 1 ? "Update 1 site: " + names[0] + "."
    : "Update " + names.length + " sites: " + names.join(", ") + ".";
  openDialog(d, $("bulkUpdateConfirm"));
}

async function confirmBulkUpdate() {
  const d = $("bulkUpdateDialog");
  if (!confirmed(d) || d.dataset.locked) return;
  const plugins = $("bulkPlugins").checked, themes = $("bulkThemes").checked, core = $("bulkCore").checked;
  if (!updateTargets(plugins, themes, core).length) { showToast("warning", "Choose update targets", "Select plugins, themes, core, or a combination."); return; }
  const names = state.sites.map((s) => String(s.name)).filter((n) => picked.has(n));
  const n = names.length;
  const steps = ["Back up", "Run updates", "Refresh signals"];
  const failed = [];
  setBusy(true);
  setModalAlert("bulkUpdateAlert", "", "", "");
  lockDialog(d, true);
  setOperation("running", "Updates running", "Backing up and updating " + n + " sites. Keep this page open.", "Running", 5, steps, 0);
  log("Updating " + n + (n === 1 ? " site." : " sites."));
  await keepingLog(() => bulkUpdateSites(names, { plugins, themes, core }, failed, d));
  await finishBulkUpdate(d, n, failed);
}

async function bulkUpdateSites(names, targets, failed, d) {
  const n = names.length;
  const { plugins, themes, core } = targets;
  for (let i = 0; i < n; i++) {
    const name = names[i];
    const base = Math.round((i / n) * 100);
    setProgressBlock("bulkUpdateProgress", true, "Backing up " + name, i + 1 + " of " + n, base, 0, "running");
    appendLog("Backing up " + name + " before updating...");
    selected = name;
    render();
    try {
      await runBackup(UPDATE_BACKUP_SCOPE);
    } catch (err) {
      failed.push(name);
      appendLog("Backup failed for " + name + ", so its update was skipped\n" + errorDetails(err));
      continue;
    } finally {
      // runBackup ends its own busy spell; the bulk run is still going.
      actionBusy = true;
      lockDialog(d, true);
    }
    setProgressBlock("bulkUpdateProgress", true, "Updating " + name, i + 1 + " of " + n, base + Math.round(50 / n), 1, "running");
    appendLog("Running updates for " + name + "...");
    try {
      const res = await api("/api/updates", updateBody(name, plugins, themes, core));
      const text = answerLog(res);
      appendLog((text ? text + "\n" : "") + "Updates complete for " + name + ".");
    } catch (err) {
      failed.push(name);
      appendLog("Updates failed for " + name + "\n" + errorDetails(err));
    }
  }
}

async function finishBulkUpdate(d, n, failed) {
  lockDialog(d, false);
  actionBusy = false;
  clearConfirm(d);
  if (failed.length) {
    const list = failed.join(", ");
    setProgressBlock("bulkUpdateProgress", true, "Updates failed", "Failed", 100, 1, "error");
    setModalAlert("bulkUpdateAlert", "error", "Some sites failed", list + " did not complete. Sites whose backup failed were not updated. See Activity for details.");
    setOperation("error", "Updates failed", list + " did not complete.", "Failed", null, ["Back up", "Run updates", "Stopped"]);
    showToast("error", "Some updates failed", list + " did not complete. See Activity.");
  } else {
    const detail = n === 1 ? "1 site was backed up and updated." : n + " sites were backed up and updated.";
    setProgressBlock("bulkUpdateProgress", true, "Updates complete", "Complete", 100, 2);
    setModalAlert("bulkUpdateAlert", "success", "Updates complete", detail);
    setOperation("success", "Updates complete", detail, "Complete", 100, ["Backed up", "Updates finished", "Signals refreshed"]);
    showToast("success", "Updates complete", detail);
  }
  picked.clear();
  render();
  await refreshDashboard(false);
}

registerScreen({
  views: ["updates"],
  bind() {
    $("updateBtn").addEventListener("click", openUpdates);
    $("updatesGo").addEventListener("click", confirmUpdates);
    $("pickUpdateBtn").addEventListener("click", openBulkUpdate);
    $("bulkUpdateGo").addEventListener("click", confirmBulkUpdate);
  },
  render: renderUpdates,
  show(first) {
    if (first) renderUpdates();
  },
});
