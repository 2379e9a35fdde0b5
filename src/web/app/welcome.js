// The welcome card: three steps, each ticked off by what the data shows.
let welcomeServers = null;
let welcomeFetching = false;

function welcomeSteps() {
  return {
    server: (welcomeServers || 0) > 0 || state.sites.some((s) => !!s.host),
    site: state.sites.length > 0,
    backup: state.backups.length > 0,
  };
}

function welcomeShown() {
  if (storeGet("vantor-welcome") === "done") return false;
  const done = welcomeSteps();
  if (done.server && done.site && done.backup) {
    storeSet("vantor-welcome", "done");
    return false;
  }
  return true;
}

// Once per page, and only while the card is on screen.
async function fetchWelcomeServers() {
  if (welcomeServers !== null || welcomeFetching) return;
  welcomeFetching = true;
  try {
    const res = await api("/api/servers");
    welcomeServers = Array.isArray(res.servers) ? res.servers.length : 0;
  } catch (err) {
    welcomeServers = 0;
  } finally {
    welcomeFetching = false;
  }
  render();
}

function renderWelcome() {
  const card = $("welcomeCard");
  const shown = welcomeShown();
  card.dataset.empty = shown ? "" : "true";
  document.body.dataset.welcome = shown && state.sites.length === 0 ? "on" : "";
  if (!shown) return;
  if (welcomeServers === null) fetchWelcomeServers();
  const done = welcomeSteps();
  let next = "";
  document.querySelectorAll("#welcomeSteps [data-step]").forEach((li) => {
    const step = li.dataset.step;
    const isDone = !!done[step];
    if (!isDone && !next) next = step;
    li.dataset.state = isDone ? "done" : next === step ? "next" : "";
    li.querySelector(".welcome-mark").replaceChildren(isDone ? icon("check_circle") : document.createTextNode(""));
    li.querySelector("button").classList.toggle("primary", next === step);
  });
}

async function welcomeBackup() {
  if (!state.sites.length) return openAddSite();
  if (!selected || !findSite(selected)) selected = state.sites[0].name;
  openSite(selected);
  await runBackupQuiet();
}

registerScreen({
  views: [],
  bind() {
    $("welcomeHideBtn").addEventListener("click", () => {
      storeSet("vantor-welcome", "done");
      render();
    });
    $("welcomeServerBtn").addEventListener("click", () => {
      selected = "";
      setView("servers", false);
      render();
      openWizard(false);
    });
    $("welcomeSiteBtn").addEventListener("click", openAddSite);
    $("welcomeBackupBtn").addEventListener("click", welcomeBackup);
  },
  render: renderWelcome,
});
