// Off-site copies: the preferences section, each set's mark and details
// line, and bringing a set back from the destination before a restore.
let offsiteSettings = { destination: "", on: false, transfers: [], ended: [] };
let offsitePoll = 0;
let offsiteFollowed = "";  // the set whose copy the operation block follows
const OFFSITE_FOLLOW_MS = 700;

function offsiteCopy(backup) {
  const c = backup && backup.offsite;
  return c && typeof c === "object" ? c : null;
}

// "verified", "damaged", "missing" (tried, not there) or "" (never tried).
function offsiteState(backup) {
  const c = offsiteCopy(backup);
  if (!c) return "";
  if (c.present && c.verified) return "verified";
  if (c.present) return "damaged";
  if (c.error) return "missing";
  return "";
}

function offsiteWhen(c) {
  const t = Date.parse(c && c.at);
  return Number.isNaN(t) || t <= 0 ? "" : formatDate(c.at);
}

// A small mark beside the status of a set; nothing when copies were never made.
function offsiteMark(backup) {
  const s = offsiteState(backup);
  if (!s) return null;
  const c = offsiteCopy(backup);
  // Only glyphs the icon font already holds.
  const names = { verified: "backup", damaged: "error", missing: "error" };
  const words = {
    verified: "Off-site copy verified",
    damaged: "Off-site copy failed verification",
    missing: "No off-site copy",
  };
  const mark = el("span", "offsite-mark");
  mark.dataset.offsite = s;
  mark.dataset.tone = s === "verified" ? "good" : "bad";
  const when = offsiteWhen(c);
  mark.title = words[s] + (when ? " · " + when : "") + (c.error ? " · " + c.error : "");
  mark.setAttribute("aria-label", mark.title);
  mark.append(icon(names[s]));
  return mark;
}

// The details' facts: where the copy is and what was last found.
function offsiteFacts(add, backup) {
  const c = offsiteCopy(backup);
  const s = offsiteState(backup);
  if (!c || !c.destination) return;
  const when = offsiteWhen(c);
  const status = {
    verified: "Verified" + (when ? " " + when : ""),
    damaged: "Damaged: " + (c.error || "failed verification"),
    missing: "Not copied: " + (c.error || "unknown"),
    "": "Not copied yet",
  }[s];
  add("Off-site", c.destination, true);
  add("Off-site copy", status);
}

async function loadOffsite() {
  const body = await api("/api/offsite");
  offsiteSettings = {
    destination: typeof body.destination === "string" ? body.destination : "",
    on: body.on === true,
    transfers: Array.isArray(body.transfers) ? body.transfers : [],
    ended: Array.isArray(body.ended) ? body.ended : [],
  };
  return offsiteSettings;
}

function offsiteStatusLine(text, tone) {
  const line = $("offsiteStatus");
  line.textContent = text;
  line.dataset.tone = tone || "";
}

function transferWords(t) {
  const verb = { upload: "Copying", verify: "Verifying", download: "Bringing back" }[t.direction] || "Copying";
  const total = t.total_bytes > 0 ? " of " + formatBytes(t.total_bytes) : "";
  // rclone's first figures come before it has measured a rate.
  const rate = t.rate > 0 ? ", " + formatBytes(Math.round(t.rate)) + "/s" : "";
  return verb + " " + t.set + ": " + formatBytes(t.bytes || 0) + total + rate;
}

function renderOffsiteStatus() {
  const s = offsiteSettings;
  if (s.transfers.length) offsiteStatusLine(s.transfers.map(transferWords).join(" · "), "info");
  else if (s.on) offsiteStatusLine("Every new backup is copied to " + s.destination + " and verified there.", "good");
  else offsiteStatusLine("Off. Backups stay only in the backup folder.", "");
}

// The lines of a transfer's log the log view has not shown yet: the board
// keeps its newest lines and counts every line written.
function offsiteLogReader() {
  let seen = 0;
  return (t) => {
    const total = Number(t.log_lines) || 0;
    const lines = String(t.log || "").replace(/\n$/, "").split("\n");
    const fresh = Math.min(Math.max(0, total - seen), t.log ? lines.length : 0);
    seen = Math.max(seen, total);
    if (fresh) appendLog(lines.slice(lines.length - fresh).join("\n"));
  };
}

// Upload, then verification: the bar runs through both.
function offsiteProgress(t) {
  const share = t.total_bytes > 0 ? Math.min(1, (t.bytes || 0) / t.total_bytes) : 0;
  if (t.direction === "verify") return { pct: 70 + Math.round(share * 25), step: 1 };
  return { pct: 5 + Math.round(share * 65), step: 0 };
}

const OFFSITE_STEPS = ["Copy off-site", "Verify copy", "Refresh list"];

// After a backup: the copy of its set in the operation block and the log
// until it ends, then the list again, with the set's mark.
async function followOffsiteCopy(set) {
  offsiteFollowed = set;
  const readLog = offsiteLogReader();
  let reached = 0;  // the step a failure is shown at
  setOperation("running", "Copying off-site…", "Copying " + set + " to the off-site destination.", "Copying", 5, OFFSITE_STEPS, 0);
  for (;;) {
    let body;
    try {
      body = await loadOffsite();
    } catch (err) {
      if (offsiteFollowed !== set) return;
      setOperation("error", "Could not follow the off-site copy", errorSummary(err), "Failed", null, OFFSITE_STEPS);
      return;
    }
    // A later backup's copy took the block over.
    if (offsiteFollowed !== set) return;
    const running = body.transfers.find((t) => t.set === set);
    if (running) {
      readLog(running);
      const { pct, step } = offsiteProgress(running);
      reached = step;
      const title = running.direction === "verify" ? "Verifying the off-site copy…" : "Copying off-site…";
      setOperation("running", title, transferWords(running), running.direction === "verify" ? "Verifying" : "Copying", pct, OFFSITE_STEPS, step);
      await new Promise((r) => setTimeout(r, OFFSITE_FOLLOW_MS));
      continue;
    }
    const ended = body.ended.find((t) => t.set === set);
    if (ended) {
      readLog(ended);
      if (ended.ok) {
        setOperation("success", "Off-site copy verified", ended.message, "Complete", 100, OFFSITE_STEPS, 2);
      } else {
        setOperation("error", "Off-site copy failed", ended.message + " The backup itself is kept here.", "Failed", null,
          OFFSITE_STEPS.slice(0, reached + 1));
        showToast("error", "Off-site copy failed", ended.message);
      }
    } else {
      hideOperation();  // copies were switched off before it began
    }
    offsiteFollowed = "";
    await reloadAfterAction();
    return;
  }
}

async function refreshOffsitePrefs(fillField) {
  try {
    await loadOffsite();
    if (fillField) $("offsiteDestination").value = offsiteSettings.destination;
    renderOffsiteStatus();
  } catch (err) {
    offsiteStatusLine("Could not read the off-site setting: " + errorSummary(err), "bad");
  }
}

async function saveOffsite() {
  const field = $("offsiteDestination");
  const value = field.value.trim();
  if (value === offsiteSettings.destination) return;
  try {
    await api("/api/offsite", { method: "PUT", body: { destination: value } });
    await refreshOffsitePrefs(true);
    showToast("success", value ? "Off-site copies on" : "Off-site copies off", value || "New backups stay local.");
  } catch (err) {
    offsiteStatusLine(errorSummary(err), "bad");
  }
}

async function testOffsite() {
  const btn = $("offsiteTestBtn");
  const value = $("offsiteDestination").value.trim();
  if (!value) {
    offsiteStatusLine("Enter an rclone remote and a path first, like backups:sites.", "bad");
    return;
  }
  btn.disabled = true;
  offsiteStatusLine("Testing " + value + "...", "info");
  try {
    const res = await api("/api/offsite/test", { method: "POST", body: { destination: value } });
    offsiteStatusLine(String(res.detail || (res.ok ? "The destination works." : "The test failed.")), res.ok ? "good" : "bad");
  } catch (err) {
    offsiteStatusLine(errorSummary(err), "bad");
  } finally {
    btn.disabled = false;
  }
}

// Fills the section whenever the dialog opens, however it was opened.
function watchPrefs() {
  const d = $("prefsDialog");
  const opened = () => {
    refreshOffsitePrefs(true);
    clearInterval(offsitePoll);
    offsitePoll = setInterval(() => {
      if (!d.open) { clearInterval(offsitePoll); return; }
      refreshOffsitePrefs(false);
    }, 2000);
  };
  new MutationObserver(() => { if (d.open) opened(); }).observe(d, { attributes: true, attributeFilter: ["open"] });
  if (d.open) opened();
}

// Restore from off-site: the site's sets on the destination, one brought
// back and verified, then the ordinary restore dialog.
async function openOffsiteRestore() {
  const site = selected || (currentSite() && currentSite().name);
  const d = $("offsiteRestoreDialog");
  const list = $("offsiteSets");
  const note = $("offsiteRestoreNote");
  list.replaceChildren();
  note.dataset.tone = "info";
  note.textContent = site ? "Looking for backups of " + site + " on the destination..." : "Choose a site first.";
  openDialog(d);
  if (!site) return;
  try {
    const res = await api("/api/offsite/sets?site=" + encodeURIComponent(site));
    const sets = Array.isArray(res.sets) ? res.sets : [];
    note.dataset.tone = sets.length ? "" : "warn";
    note.textContent = sets.length ? plural(sets.length, "backup") + " of " + site + " on " + res.destination + "."
      : "No backups of " + site + " on " + res.destination + ".";
    list.replaceChildren(...sets.map((s) => {
      const li = el("li");
      const text = el("div", "file-text");
      text.append(el("span", "file-name mono", s.name), el("span", "muted", scopeLabel(s.scope) + " · " + formatDate(s.created_at) + " · " + formatBytes(s.bytes)));
      const btn = el("button", "btn small", s.local ? "Already here" : "Bring back");
      btn.type = "button";
      btn.dataset.set = s.name;
      btn.disabled = !!s.local;
      li.append(icon("backup"), text, btn);
      return li;
    }));
  } catch (err) {
    note.dataset.tone = "bad";
    note.textContent = errorSummary(err);
  }
}

async function fetchOffsite(name, btn) {
  const note = $("offsiteRestoreNote");
  const steps = ["Bring back", "Verify set", "Refresh list"];
  btn.disabled = true;
  note.dataset.tone = "info";
  note.textContent = "Bringing " + name + " back and verifying it...";
  setOperation("running", "Bringing back from off-site…", "Bringing " + name + " back from the destination.", "Copying", 5, steps, 0);
  // The answer comes when the set is here; its figures meanwhile.
  let asking = true;
  const poll = setInterval(async () => {
    try {
      const t = (await loadOffsite()).transfers.find((x) => x.set === name);
      if (asking && t) setOperation("running", "Bringing back from off-site…", transferWords(t), "Copying", offsiteProgress(t).pct, steps, 0);
    } catch (err) { /* the answer reports what matters */ }
  }, OFFSITE_FOLLOW_MS);
  try {
    const res = await api("/api/offsite/fetch", { method: "POST", body: { name } });
    asking = false;
    clearInterval(poll);
    const text = answerLog(res);
    if (text) appendLog(text);
    setOperation("success", "Backup brought back", name + " is verified and in the backup folder.", "Complete", 100, steps, 2);
    await reloadAfterAction();
    $("offsiteRestoreDialog").close();
    showToast("success", "Backup brought back", name + " is verified and in the backup folder.");
    const backup = findBackup(name);
    if (backup) openRestore(backup);
  } catch (err) {
    asking = false;
    clearInterval(poll);
    note.dataset.tone = "bad";
    note.textContent = errorSummary(err);
    setOperation("error", "Could not bring the backup back", errorSummary(err), "Failed", null, steps);
    logFailure("Could not bring " + name + " back", err);
    btn.disabled = false;
  }
}

function bindOffsite() {
  $("offsiteTestBtn").addEventListener("click", testOffsite);
  $("offsiteDestination").addEventListener("change", saveOffsite);
  $("offsiteDestination").addEventListener("keydown", (e) => {
    // Enter saves the field instead of closing the dialog around it.
    if (e.key === "Enter") { e.preventDefault(); saveOffsite(); }
  });
  $("offsiteRestoreBtn").addEventListener("click", openOffsiteRestore);
  $("offsiteSets").addEventListener("click", (e) => {
    const btn = e.target.closest("[data-set]");
    if (btn && !btn.disabled) fetchOffsite(btn.dataset.set, btn);
  });
  watchPrefs();
}

registerScreen({ views: ["backups"], bind: bindOffsite });
