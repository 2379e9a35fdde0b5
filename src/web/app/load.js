// Badge count of unseen failures; the route exists only in the desktop build.
function postBadge() {
  const seen = Date.parse(storeGet("vantor-history-seen") || "");
  const count = Number.isNaN(seen) ? recentFailures.length
    : recentFailures.filter((e) => Date.parse(e.at) > seen).length;
  fetch("/api/badge", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ count }) })
    .catch(() => {});
}

function markHistorySeen() {
  storeSet("vantor-history-seen", new Date().toISOString());
  postBadge();
}

async function loadRecentFailures(pending) {
  try {
    const body = await (pending || api("/api/history?failed=1"));
    const since = Date.now() - MONTH_MS;
    recentFailures = (Array.isArray(body.events) ? body.events : [])
      .filter((e) => e && typeof e === "object" && Date.parse(e.at) >= since);
  } catch (e) {
    recentFailures = [];
  }
  index = null;
  postBadge();
}

// Per-site loaders: one endpoint each, the answer (or only its error) kept
// under the name the fetch was started for, so a late answer never lands on
// another site.
const siteLoaders = {
  info: {
    path: "/info", cache: siteInfo, loading: scanLoading,
    running: (n) => ["Scanning site", "Reading WordPress version, PHP, updates and users for " + n + ".", "Scanning", 35, ["Connect WP-CLI", "Read site", "Update screen"]],
    done: (n) => ["Scan complete", "WordPress, PHP, updates and users for " + n + " were read.", ["Connected", "Site read", "Screen updated"], "Scan complete", n + " was scanned."],
    failed: ["Scan failed", ["Connect WP-CLI", "Read signals", "Stopped"]],
  },
  users: {
    path: "/users", cache: siteUsers, loading: usersLoading,
    running: (n) => ["Loading users", "Reading WordPress users for " + n + ".", "Loading", 40, ["Connect WP-CLI", "Fetch users", "Render table"]],
    done: (n) => ["Users refreshed", n + " users are up to date.", ["Connected", "Users fetched", "Table updated"], "Users refreshed", n + " users are up to date."],
    failed: ["Users failed", ["Connect WP-CLI", "Fetch users", "Stopped"]],
  },
};

async function loadSiteData(kind, name, loud) {
  if (!name) return;
  const loader = siteLoaders[kind];
  if (loud) {
    const [title, detail, status, pct, steps] = loader.running(name);
    setOperation("running", title, detail, status, pct, steps, 1);
  }
  loader.loading[name] = true;
  render();
  try {
    loader.cache[name] = await api("/api/sites/" + encodeURIComponent(name) + loader.path);
    if (loud) {
      const [title, detail, steps, toastTitle, toastDetail] = loader.done(name);
      setOperation("success", title, detail, "Complete", 100, steps);
      showToast("success", toastTitle, toastDetail);
    }
  } catch (err) {
    loader.cache[name] = { error: err.message || "Unknown error" };
    if (loud) {
      const [title, steps] = loader.failed;
      setOperation("error", title, errorSummary(err), "Failed", null, steps);
      showToast("error", title, errorSummary(err));
      logFailure(title, err);
    }
  }
  loader.loading[name] = false;
  render();
}
function loadSiteInfo(name, loud) {
  return loadSiteData("info", name, loud);
}
function loadUsers(name, loud) {
  return loadSiteData("users", name, loud);
}

// The one reload: every action ends here so the screen catches up.
async function load() {
  // Both requests go out at once; the failures are still applied after the state.
  const failures = api("/api/history?failed=1");
  failures.catch(() => {});
  const body = await api("/api/state");
  state.sites = Array.isArray(body.sites) ? body.sites.filter((s) => s && typeof s === "object") : [];
  state.backups = Array.isArray(body.backups) ? body.backups.filter((b) => b && typeof b === "object") : [];
  state.backup_dir = typeof body.backup_dir === "string" ? body.backup_dir : "";
  state.home_dir = typeof body.home_dir === "string" ? body.home_dir : "";
  index = null;
  await loadRecentFailures(failures);
  if ((!selected && state.sites.length) || (selected && !currentSite())) {
    selected = state.sites.length ? String(state.sites[0].name) : "";
  }
  render();
  for (const s of screensOf(activeView)) if (s.reload) s.reload();
  if (selected) loadSiteInfo(selected, false);
}

async function refreshDashboard(loud) {
  if (loud) setOperation("running", "Refreshing", "Syncing sites, backups and the dashboard.", "Refreshing", 35, ["Read config", "Load backups", "Update screen"], 1);
  try {
    await load();
    if (loud) {
      setOperation("success", "Dashboard refreshed", "Sites and backups are up to date.", "Complete", 100, ["Config read", "Backups loaded", "Screen updated"]);
      showToast("success", "Dashboard refreshed", "The dashboard is up to date.");
      appendLog("Dashboard refreshed.");
    }
  } catch (err) {
    if (loud) {
      setOperation("error", "Refresh failed", errorSummary(err), "Failed", null, ["Read config", "Load backups", "Stopped"]);
      showToast("error", "Refresh failed", errorSummary(err));
    }
    logFailure("Refresh failed", err);
  }
}

// After an action the reload can fail on its own; say so without hiding the action's result.
async function reloadAfterAction() {
  try { await load(); } catch (err) { appendLog("Reload failed: " + errorSummary(err)); }
}
