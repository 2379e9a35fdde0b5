// Activity: the history with its filters, and the Live Activity console.
let historyEvents = [];
let historyPersistent = true;
let historyCounter = 0;
let historyDay = "";
let historyPendingSite = "";
let historyTimer = 0;

async function loadHistory() {
  const n = ++historyCounter;
  const site = historyPendingSite || $("historySite").value;
  const params = new URLSearchParams();
  if (site) params.set("site", site);
  if ($("historyFailed").checked) params.set("failed", "1");
  const q = $("historySearch").value.trim();
  if (q) params.set("q", q);
  const qs = params.toString();
  let events = [];
  let persistent = true;
  try {
    const body = await api("/api/history" + (qs ? "?" + qs : ""));
    events = Array.isArray(body.events) ? body.events.filter((e) => e && typeof e === "object") : [];
    persistent = body.persistent !== false;
  } catch (err) {
    events = [];
  }
  // A slower earlier answer never replaces a newer one.
  if (n !== historyCounter) return;
  if (historyPendingSite) {
    fillHistorySites(events, historyPendingSite);
    $("historySite").value = historyPendingSite;
    historyPendingSite = "";
  }
  if (historyDay) events = events.filter((e) => { const t = Date.parse(e.at); return !Number.isNaN(t) && localDay(new Date(t)) === historyDay; });
  historyEvents = events;
  historyPersistent = persistent;
  renderHistory();
}

function fillHistorySites(events, keep) {
  const select = $("historySite");
  const current = keep !== undefined ? keep : select.value;
  const names = new Set(state.sites.map((s) => String(s.name)));
  for (const e of events) if (e.site) names.add(String(e.site));
  if (current) names.add(current);
  const sorted = Array.from(names).sort(collator.compare);
  const options = [el("option", "", "All sites")];
  options[0].value = "";
  for (const name of sorted) {
    const o = el("option", "", name);
    o.value = name;
    options.push(o);
  }
  select.replaceChildren(...options);
  select.value = current;
}

const historyClock = new Intl.DateTimeFormat("en-GB", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
function historyTime(at) {
  const t = Date.parse(at);
  if (Number.isNaN(t)) return String(at || "");
  const d = new Date(t);
  const now = new Date();
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (localDay(d) === localDay(now)) return historyClock.format(d);
  if (localDay(d) === localDay(yesterday)) return "Yesterday " + historyClock.format(d);
  return dayMonth.format(d) + " " + historyClock.format(d);
}

// Thousands of events are drawn a page at a time, more as the list is scrolled
// near its end; a reload with the same filters keeps what was drawn and where.
const HISTORY_PAGE = 100;
let historyShown = 0;
let historyDrawnFor = null;
let historyScrolled = false;

function historyRow(e) {
  const li = el("li", "history-row" + (e.ok === false ? " failed" : ""));
  const mark = icon(e.ok === false ? "error" : "check_circle");
  mark.classList.add("mark");
  const time = el("span", "history-time", historyTime(e.at));
  time.title = String(e.at || "");
  li.append(mark, time, el("span", "history-site", e.site ? String(e.site) : "App"), el("span", "history-message", e.message));
  if (e.source === "schedule") {
    const b = el("span", "badge", "Scheduled");
    b.dataset.tone = "blue";
    li.append(b);
  }
  return li;
}

function historyFilterKey() {
  return [historyDay, $("historySite").value, $("historyFailed").checked, $("historySearch").value.trim()].join("\n");
}

function moreHistory() {
  const list = $("historyList");
  historyScrolled = list.scrollTop > 0;
  if (historyShown >= historyEvents.length) return;
  if (list.scrollTop + list.clientHeight < list.scrollHeight - list.clientHeight) return;
  const next = historyEvents.slice(historyShown, historyShown + HISTORY_PAGE);
  list.append(...next.map(historyRow));
  historyShown += next.length;
}

function renderHistory() {
  $("historyLede").textContent = historyPersistent ? "Everything Sitewarden did, kept across restarts."
    : "This build keeps no history across restarts.";
  fillHistorySites(historyEvents);
  const chip = $("dayChip");
  chip.hidden = !historyDay;
  if (historyDay) {
    const [y, m, d] = historyDay.split("-").map(Number);
    $("dayChipText").textContent = shortDay.format(new Date(y, m - 1, d));
  }
  const list = $("historyList");
  const key = historyFilterKey();
  const same = key === historyDrawnFor;
  // Reading or setting the scroll place lays the page out, so only when it matters.
  const top = same ? list.scrollTop : 0;
  historyShown = Math.min(historyEvents.length, Math.max(HISTORY_PAGE, same ? historyShown : 0));
  list.replaceChildren(...historyEvents.slice(0, historyShown).map(historyRow));
  if (top || historyScrolled) list.scrollTop = top;
  historyScrolled = top > 0;
  historyDrawnFor = key;
  // A page that does not fill the box asks for more once it is laid out anyway.
  requestAnimationFrame(moreHistory);
  const filtered = !!historyDay || !!$("historySite").value || $("historyFailed").checked || $("historySearch").value.trim() !== "";
  $("historyEmpty").hidden = historyEvents.length > 0;
  $("historyEmpty").textContent = filtered ? "Nothing matches these filters."
    : "Nothing recorded yet. Backups, restores, updates and migrations will appear here.";
}

// A timeline cell: that site on that day, and nothing else filtering.
function showActivityDay(site, day) {
  historyDay = day;
  historyPendingSite = site;
  $("historyFailed").checked = false;
  $("historySearch").value = "";
  // Opening the view loads the list.
  setView("activity", false);
}

async function clearHistory() {
  if (!window.confirm("Clear the whole history? This cannot be undone.")) return;
  try {
    await api("/api/history", { method: "DELETE" });
    await loadHistory();
    showToast("success", "History cleared", "The record starts fresh from here.");
  } catch (err) {
    showToast("error", "Could not clear history", errorSummary(err));
  }
}

async function copyLog() {
  try {
    await navigator.clipboard.writeText(logLines.join("\n"));
    appendLog("Activity copied to clipboard.");
    showToast("success", "Activity copied", "The current log is on your clipboard.");
  } catch (err) {
    appendLog("Copy failed: " + String((err && err.message) || err));
    showToast("error", "Copy failed", String((err && err.message) || err));
  }
}

registerScreen({
  views: ["activity"],
  bind() {
    $("historyList").addEventListener("scroll", moreHistory, { passive: true });
    $("historySite").addEventListener("change", loadHistory);
    $("historyFailed").addEventListener("change", loadHistory);
    $("historySearch").addEventListener("input", () => {
      clearTimeout(historyTimer);
      historyTimer = setTimeout(loadHistory, 180);
    });
    $("clearDayBtn").addEventListener("click", () => { historyDay = ""; loadHistory(); });
    $("clearHistoryBtn").addEventListener("click", clearHistory);
    $("copyLogBtn").addEventListener("click", copyLog);
    $("clearLogBtn").addEventListener("click", () => {
      log("Ready.");
      showToast("success", "Activity cleared", "The live activity log is clean.");
    });
  },
  show(first) {
    if (!first) return;
    markHistorySeen();
    loadHistory();
  },
  reload: loadHistory,
});
