// Preferences: appearance, background backups, default scope, backup folder.
function openPrefs() {
  const d = $("prefsDialog");
  $("appearanceText").textContent = platformWords.appearance;
  $("prefsBackupDir").textContent = tildePath(state.backup_dir);
  $("prefsRevealBtn").textContent = platformWords.reveal;
  applyTheme();
  drawPrefsScope();
  drawBackgroundRow();
  if (!d.open) openDialog(d);
}

function drawPrefsScope() {
  document.querySelectorAll("[data-pref-scope]").forEach((b) => {
    b.setAttribute("aria-checked", String(b.dataset.prefScope === backupScope));
  });
}

let backgroundBusy = false;
function drawBackgroundRow() {
  const row = $("prefsBackground");
  const where = backgroundSentence();
  row.hidden = !where;
  if (!where) return;
  const text = $("prefsBackgroundText");
  text.textContent = where.text;
  text.dataset.tone = where.tone;
  const box = $("prefsBackgroundBox");
  if (!backgroundBusy) box.checked = !!backgroundState.loaded;
  box.disabled = backgroundBusy || backgroundState.supported === false;
}

function chooseScope(scope) {
  if (!SCOPES.includes(scope)) return;
  backupScope = scope;
  storeSet("vantor-scope", scope);
  drawPrefsScope();
  render();
}

async function fetchBackground() {
  try {
    const r = await fetch("/api/background");
    const b = r.ok ? await r.json() : null;
    backgroundState = b && typeof b === "object" ? b : null;
  } catch (e) {
    backgroundState = null;
  }
}

// The raw fetch: the answers of this route carry only "error".
async function switchBackground(enabled) {
  backgroundBusy = true;
  drawBackgroundRow();
  try {
    let r;
    let body = {};
    try {
      r = await fetch("/api/background", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ enabled }) });
      body = await r.json().catch(() => ({}));
    } catch (err) {
      throw requestError("Could not change the setting.", String((err && err.message) || err), 0);
    }
    if (!r.ok) {
      const error = body && typeof body.error === "string" && body.error ? body.error : "Could not change the setting.";
      throw requestError(error, error, r.status);
    }
    backgroundState = body && typeof body === "object" ? body : null;
    if (enabled) showToast("success", "Background backups on", "Your system now runs your schedules even when the app is closed.");
    else showToast("success", "Background backups off", "Schedules run only while the app is open.");
  } catch (err) {
    showToast("error", "Could not change background backups", errorSummary(err));
    await fetchBackground();
  } finally {
    backgroundBusy = false;
    render();
  }
}

registerScreen({
  views: [],
  bind() {
    $("prefsBtn").addEventListener("click", openPrefs);
    $("prefsRevealBtn").addEventListener("click", () => revealBackup(""));
    document.querySelectorAll("[data-pref-scope]").forEach((b) => b.addEventListener("click", () => chooseScope(b.dataset.prefScope)));
    $("prefsBackgroundBox").addEventListener("change", (e) => switchBackground(e.target.checked));
  },
  render: drawBackgroundRow,
});
