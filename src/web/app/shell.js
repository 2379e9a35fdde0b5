function setBusy(flag) {
  actionBusy = !!flag;
  render();
}

function renderSiteHeader() {
  const site = currentSite();
  const avatar = $("siteAvatar");
  avatar.textContent = site ? siteInitial(site.name) : "?";
  avatar.style.background = site ? siteColor(site.name) : "";
  $("siteName").textContent = site ? site.name : "No site selected";
  $("siteName").title = site ? String(site.name) : "";
  $("siteBadge").textContent = site ? (site.host ? "Remote" : "Local") : "Empty";
  $("siteBadge").dataset.tone = site ? (site.host ? "blue" : "good") : "";
  const address = siteAddress(site);
  const view = $("viewSiteBtn");
  view.disabled = !address;
  view.title = address ? address : "Scan site or create a local WordPress site first";
  $("removeSiteBtn").disabled = !site || actionBusy;
}

// Each screen registers here with the views it draws; the shell calls it and
// never reaches into its markup. A screen may have:
//   views        the views it belongs to
//   bind()       once at start
//   render()     on every redraw
//   show(first, focus)  when one of its views is shown (first: just opened)
//   reload()     after every load() while one of its views is open
const screens = [];
function registerScreen(screen) {
  screens.push(screen);
}
function screensOf(view) {
  return screens.filter((s) => (s.views || []).includes(view));
}

function render() {
  renderSiteHeader();
  for (const s of screens) if (s.render) s.render();
  drawOperation();
  $("refreshBtn").disabled = actionBusy;
  setView(activeView, false);
}

function setView(view, focusSites) {
  let v = VIEWS.includes(view) ? view : "sites";
  if (perSiteViews.includes(v) && !currentSite()) v = "sites";
  const firstOpen = v !== activeView;
  activeView = v;
  document.body.dataset.view = v;
  const site = currentSite();
  const sitePage = perSiteViews.includes(v) || (v === "backups" && !!site);
  $("siteBar").hidden = !sitePage;
  document.querySelectorAll("[data-jump]").forEach((btn) => {
    const j = btn.dataset.jump;
    const perSite = perSiteViews.includes(j) || btn.classList.contains("tab");
    if (btn.dataset.title === undefined) btn.dataset.title = btn.title || "";
    if (perSite && !site) { btn.disabled = true; btn.title = "Choose a site first"; }
    else { btn.disabled = false; btn.title = btn.dataset.title; }
    const active = j === v && (btn.classList.contains("tab") ? sitePage : !(sitePage && j === "backups"));
    btn.classList.toggle("active", active);
    if (active) btn.setAttribute("aria-current", "page"); else btn.removeAttribute("aria-current");
  });
  showSections(v);
  for (const s of screensOf(v)) if (s.show) s.show(firstOpen, focusSites);
  // A screen that drew on showing may have emptied or filled a section.
  showSections(v);
}

function showSections(v) {
  document.querySelectorAll("section[data-view]").forEach((s) => {
    const hide = !s.dataset.view.split(/\s+/).includes(v) || s.dataset.empty === "true";
    if (s.hidden !== hide) s.hidden = hide;
  });
}

// Hash route, e.g. "#view=updates&site=name".
function applyHashRoute() {
  const params = new URLSearchParams(location.hash.replace(/^#/, ""));
  const site = params.get("site");
  if (site !== null && state.sites.some((s) => s.name === site)) { selected = site; render(); }
  const view = params.get("view");
  if (view) setView(view, false);
}

// The view changes first, so the redraw skips the list being left; the
// information fetch redraws once at its start, so no redraw of its own here.
function openSite(name) {
  selected = name;
  setView("overview", false);
  loadSiteInfo(name, false);
}

function jump(btn) {
  const view = btn.dataset.jump;
  if (!btn.classList.contains("tab") && !perSiteViews.includes(view)) {
    selected = "";
    render();
  }
  setView(view, true);
  $("workspace").scrollTo({ top: 0, behavior: "smooth" });
  window.scrollTo({ top: 0, behavior: "smooth" });
}

function bind() {
  document.querySelectorAll("[data-jump]").forEach((btn) => btn.addEventListener("click", () => jump(btn)));
  $("refreshBtn").addEventListener("click", () => refreshDashboard(true));
  document.querySelectorAll("[data-theme-mode]").forEach((b) => b.addEventListener("click", () => chooseTheme(b.dataset.themeMode)));
  $("opDismiss").addEventListener("click", hideOperation);
  $("toastAction").addEventListener("click", () => {
    const fn = toastActionFn;
    $("toast").hidden = true;
    if (fn) fn();
  });
  $("shortcuts").addEventListener("click", () => { $("shortcuts").hidden = true; });
  $("viewSiteBtn").addEventListener("click", () => {
    const address = siteAddress(currentSite());
    if (address) window.open(address, "_blank", "noopener");
    else showToast("warning", "No site URL known", "Scan the site first, or start a local WordPress site.");
  });
  $("removeSiteBtn").addEventListener("click", () => { if (selected) openRemoveSite(selected); });
  bindPalette();
  for (const s of screens) if (s.bind) s.bind();

  Object.keys(confirmWords).forEach((id) => {
    $(confirmWords[id][0]).addEventListener("input", () => syncConfirm($(id)));
    $(confirmWords[id][0]).addEventListener("keydown", (e) => {
      // Enter in the word field must not submit the form around it.
      if (e.key === "Enter" && !(e.metaKey || e.ctrlKey)) e.preventDefault();
    });
  });
  document.querySelectorAll("dialog").forEach((d) => {
    d.addEventListener("click", (e) => {
      if (e.target === d && !d.dataset.locked) d.close();
    });
    d.querySelectorAll("[data-close]").forEach((b) => b.addEventListener("click", () => d.close()));
    d.addEventListener("close", () => returnFocus(d));
  });
  document.addEventListener("keydown", onKey);
  if (window.matchMedia) {
    const mq = window.matchMedia("(prefers-color-scheme: dark)");
    if (mq.addEventListener) mq.addEventListener("change", applyTheme);
  }
}

