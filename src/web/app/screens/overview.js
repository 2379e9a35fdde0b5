// The site's overview: one sentence on whether it is safe, 30 days of
// backups, the facts from the last scan, recent sets and the schedule.
const FATAL_LEAD = "WordPress is throwing a fatal error, so this was read with plugins and themes disabled.";

function pendingUpdates(info) {
  return (Number(info.plugin_updates) || 0) + (Number(info.theme_updates) || 0) + (info.update_available ? 1 : 0);
}

function siteStatus(site) {
  const name = site.name;
  const info = siteInfo[name];
  const latest = latestBackup(name);
  const hasVersion = info && !info.error && info.core_version;
  if (scanLoading[name] && !(info && (info.core_version || info.error))) {
    return { tone: "plain", icon: "sync", title: "Checking…", detail: "", bar: true };
  }
  if (!info || (!info.core_version && !info.error)) {
    return {
      tone: "plain", icon: "help", title: "Not scanned yet",
      detail: latest ? "Backed up " + relativeTime(latest.created_at) + ". Scan to see versions and updates."
        : "Scan this site to see its WordPress version, PHP and pending updates.",
      action: { label: "Scan site", run: () => loadSiteInfo(name, true) },
    };
  }
  if (info.error) {
    return { tone: "alarm", icon: "error", title: "Could not reach this site", detail: errorSummary({ message: info.error }),
      action: { label: "Try again", run: () => loadSiteInfo(name, true) } };
  }
  if (info.notice) {
    let rest = String(info.notice);
    if (rest.startsWith(FATAL_LEAD)) rest = rest.slice(FATAL_LEAD.length).replace(/^ /, "");
    return { tone: "alarm", icon: "bug_report", title: "This site has a fatal error",
      detail: rest.trim() ? rest : "WordPress could not load its plugins.",
      action: latest ? { label: "Restore a backup", run: () => setView("backups", false) } : null };
  }
  if (!latest) {
    return { tone: "alarm", icon: "error", title: "Never backed up", detail: "Nothing can be restored for this site yet.",
      action: { label: "Back up now", run: runBackupQuiet, busy: true } };
  }
  const old = Date.now() - Date.parse(latest.created_at) > 7 * 86400000;
  const every = site.schedule && site.schedule.every;
  const parts = [scopeLabel(latest.scope) + " backup, " + formatBytes(backupSize(latest)),
    every === "daily" ? "runs every night" : every === "weekly" ? "runs every week" : "not scheduled"];
  const u = hasVersion ? pendingUpdates(info) : 0;
  if (u > 0) parts.push(u === 1 ? "1 update available" : u + " updates available");
  let action = null;
  if (!every) action = { label: "Schedule backups", run: focusSchedule };
  else if (u > 0) action = { label: "Review updates", run: () => setView("updates", false) };
  return { tone: old ? "warn" : "good", icon: old ? "schedule" : "check_circle",
    title: "Backed up " + relativeTime(latest.created_at), detail: parts.join(" · "), action };
}

let statusAction = null;
function renderStatus(site) {
  const s = siteStatus(site);
  $("statusCard").dataset.tone = s.tone;
  $("statusIcon").textContent = s.icon;
  $("statusTitle").textContent = s.title;
  $("statusDetail").textContent = s.detail;
  $("statusDetail").hidden = !s.detail;
  $("statusBar").hidden = !s.bar;
  statusAction = s.action || null;
  const btn = $("statusAction");
  btn.hidden = !statusAction;
  btn.textContent = statusAction ? statusAction.label : "";
  btn.disabled = !!statusAction && !!statusAction.busy && actionBusy;
}

function focusSchedule() {
  const run = $("scheduleEvery");
  run.focus({ preventScroll: true });
  run.scrollIntoView({ block: "center", behavior: "smooth" });
}

function renderTimeline(site) {
  const days = dayStates(site, 30);
  const today = new Date();
  const cells = days.map((d, i) => {
    const date = new Date(today.getFullYear(), today.getMonth(), today.getDate() - (29 - i));
    const label = shortDay.format(date) + ": " + (d === "ok" ? "backed up" : d === "failed" ? "backup failed" : "no backup");
    const cell = el(d ? "button" : "span", "cell" + (d ? " " + d : "") + (i === 29 ? " today" : ""));
    cell.title = label;
    cell.setAttribute("aria-label", label);
    if (d) {
      cell.type = "button";
      cell.dataset.day = localDay(date);
    } else {
      cell.setAttribute("role", "img");
    }
    return cell;
  });
  $("timeline").replaceChildren(...cells);
  const k = days.filter((d) => d === "ok").length;
  const f = days.filter((d) => d === "failed").length;
  $("timelineSummary").textContent = (k === 0 ? "No backups in the last 30 days" : k + " of 30 days backed up") + (f ? ", " + f + " failed" : "");
}

function renderFacts(site) {
  const info = siteInfo[site.name];
  const ok = info && !info.error;
  const loading = scanLoading[site.name];
  const backups = siteBackups(site.name);
  let wp;
  if (ok && info.core_version) wp = info.core_version;
  else if (loading) wp = null;
  else if (info && info.error) wp = "Scan failed";
  else wp = "Not scanned";
  let php;
  if (ok && info.php_version) php = info.php_version;
  else if (ok && info.core_version) php = "Unknown";
  else php = "—";
  const tile = (k, v) => {
    const box = el("div", "fact-tile");
    const dd = el("dd", "fact-value");
    if (v === null) dd.append(el("span", "placeholder-bar"));
    else dd.textContent = v;
    box.append(el("dt", "", k), dd);
    return box;
  };
  $("overviewFacts").replaceChildren(tile("WordPress", wp), tile("PHP", php), tile("Backups", String(backups.length)),
    tile("Stored", formatBytes(siteStorage(site.name))));
  const recent = backups.slice(0, 4).map((b) => {
    const li = el("li");
    const btn = el("button", "recent-row");
    btn.type = "button";
    btn.dataset.backup = b.name;
    btn.dataset.key = "recent:" + b.name;
    const t = new Date(Date.parse(b.created_at));
    const when = Number.isNaN(t.getTime()) ? String(b.created_at || "") : dayMonth.format(t) + " at " + shortClock.format(t);
    btn.append(el("span", "strong", scopeLabel(b.scope)), el("span", "muted", when), el("span", "recent-size", formatBytes(backupSize(b))));
    li.append(btn);
    return li;
  });
  $("recentBackups").replaceChildren(...(recent.length ? recent : [el("li", "empty", "No backups for this site yet.")]));
  $("seeAllBackupsBtn").hidden = recent.length === 0;
}

// Shown values of the schedule: an hour of 0 is left out of the record.
function scheduleShown(site) {
  const sch = site && site.schedule ? site.schedule : {};
  const every = sch.every === "daily" || sch.every === "weekly" ? sch.every : "";
  const hour = every ? Number(sch.hour) || 0 : 3;
  return { every, hour, keep: Number(sch.keep) || 0, lastRun: sch.last_run };
}

function renderSchedule(site) {
  const shown = scheduleShown(site);
  const off = !shown.every;
  $("scheduleEvery").value = shown.every;
  $("scheduleHour").value = String(shown.hour);
  $("scheduleKeep").value = [0, 3, 7, 14, 30].includes(shown.keep) ? String(shown.keep) : "0";
  $("scheduleEvery").disabled = !site || actionBusy;
  $("scheduleHour").disabled = !site || actionBusy || off;
  $("scheduleKeep").disabled = !site || actionBusy || off;
  $("autoBadge").textContent = off ? "Off" : "On";
  $("autoBadge").dataset.tone = off ? "" : "good";
  let sentence;
  if (!site) sentence = "Choose a site to set a schedule.";
  else if (off) sentence = site.name + " is only backed up when you ask. Pick a rhythm to have it happen on its own.";
  else {
    const when = shown.every === "daily" ? "every day" : "every week";
    const agent = backgroundState && backgroundState.loaded;
    const last = shown.lastRun && !String(shown.lastRun).startsWith("0001") ? " Last run " + relativeTime(shown.lastRun) + "." : " It has not run yet.";
    sentence = "A full backup of " + site.name + " runs " + when + " around " + String(shown.hour).padStart(2, "0") + ":00"
      + (agent ? ", even when Sitewarden is closed." : ", while Sitewarden is open.") + last;
  }
  $("autoSentence").textContent = sentence;
  const where = backgroundSentence();
  $("autoWhere").hidden = !where;
  $("autoWhereText").textContent = where ? where.text : "";
}

async function saveSchedule() {
  const site = currentSite();
  if (!site) return;
  const name = site.name;
  const every = $("scheduleEvery").value;
  const schedule = every ? { every, hour: Number($("scheduleHour").value), keep: Number($("scheduleKeep").value), scope: "full" } : {};
  try {
    const saved = await api("/api/schedule", { method: "POST", body: { site: name, schedule } });
    const i = state.sites.findIndex((s) => s.name === name);
    if (i >= 0 && saved && typeof saved === "object" && saved.name === name) state.sites[i] = saved;
    render();
    if (every) showToast("success", "Schedule saved", name + " will back itself up " + (every === "daily" ? "every day." : "every week."));
    else showToast("success", "Schedule turned off", name + " will only be backed up when you ask.");
  } catch (err) {
    render();
    showToast("error", "Could not save the schedule", errorSummary(err));
  }
}

function renderOverview() {
  const site = currentSite();
  if (!site || activeView !== "overview") return;
  renderStatus(site);
  renderTimeline(site);
  renderFacts(site);
  renderSchedule(site);
}

registerScreen({
  views: ["overview"],
  bind() {
    const hours = [];
    for (let h = 0; h < 24; h++) {
      const o = el("option", "", String(h).padStart(2, "0") + ":00");
      o.value = String(h);
      hours.push(o);
    }
    $("scheduleHour").replaceChildren(...hours);
    for (const id of ["scheduleEvery", "scheduleHour", "scheduleKeep"]) $(id).addEventListener("change", saveSchedule);
    $("statusAction").addEventListener("click", () => { if (statusAction) statusAction.run(); });
    $("seeAllBackupsBtn").addEventListener("click", () => setView("backups", false));
    $("recentBackups").addEventListener("click", (e) => {
      const row = e.target.closest("[data-backup]");
      const backup = row && findBackup(row.dataset.backup);
      if (backup) openDetails(backup);
    });
    $("timeline").addEventListener("click", (e) => {
      const cell = e.target.closest("[data-day]");
      if (cell && selected) showActivityDay(selected, cell.dataset.day);
    });
    $("autoPrefsBtn").addEventListener("click", openPrefs);
  },
  render: renderOverview,
  show(first) {
    if (first) renderOverview();
  },
});
