// Start local WordPress: a Docker stack, installed and added as a site.
const localFields = ["localName", "localPort", "localDir", "localTitle", "localAdminUser", "localAdminEmail", "localAdminPassword"];
const localSteps = ["Creating Compose", "Starting Docker", "Installing WordPress", "Refreshing dashboard"];

function openLocalSite() {
  const d = $("localSiteDialog");
  prepareDialog(d);
  suggestLocalDir();
  openDialog(d, $("localName"));
}

function suggestLocalDir() {
  $("localDir").placeholder = "~/vantor/local/" + ($("localName").value.trim() || "name");
}

async function startLocalSite() {
  const d = $("localSiteDialog");
  const name = $("localName").value.trim();
  setModalAlert("localAlert", "", "", "");
  if (!/^[a-z0-9_-]+$/.test(name)) {
    setModalAlert("localAlert", "warning", "Check the name", "A name of lower-case letters, digits, \"_\" and \"-\" is needed.");
    return;
  }
  const portText = $("localPort").value.trim();
  const port = portText === "" ? 0 : parseInt(portText, 10);
  if (!Number.isFinite(port) || port < 0 || port > 65535 || (portText !== "" && port < 1)) {
    setModalAlert("localAlert", "warning", "Check the port", "The port is a number from 1 to 65535, or empty for automatic.");
    return;
  }
  const body = {
    name, port, dir: $("localDir").value.trim(), title: $("localTitle").value.trim(), admin_user: $("localAdminUser").value.trim(),
    admin_email: $("localAdminEmail").value.trim(), admin_password: $("localAdminPassword").value, add_site: true, install: true,
  };
  lockDialog(d, true);
  setProgressBlock("localProgress", true, "Starting Docker stack", "Running", 35, 1, "running");
  setOperation("running", "Starting local WordPress", "Creating a Docker Compose stack and installing WordPress for " + name + ".", "Starting", 35, localSteps, 1);
  appendLog("Starting local WordPress site " + name + "...");
  let res;
  try {
    res = await api("/api/local-sites", { method: "POST", body });
  } catch (err) {
    lockDialog(d, false);
    const summary = errorSummary(err);
    setProgressBlock("localProgress", true, "Failed to start", "Failed", 100, 1, "error");
    const full = errorDetails(err);
    setModalAlert("localAlert", "error", "Local WordPress could not start", summary, full !== summary ? full : "");
    setOperation("error", "Local WordPress could not start", summary, "Failed", null, ["Creating Compose", "Starting Docker", "Stopped"]);
    showToast("error", "Local WordPress could not start", summary);
    logFailure("Local WordPress failed", err);
    return;
  }
  setProgressBlock("localProgress", true, "Local WordPress started", "Complete", 100, 3, "success");
  lockDialog(d, false);
  for (const id of localFields) $(id).value = "";
  d.close();
  const site = String(res.name || name);
  const url = String(res.url || "");
  selected = site;
  setOperation("success", "Local WordPress started", site + " is running at " + url + ".", "Ready", 100,
    ["Compose created", "Docker started", "WordPress ready", "Dashboard refreshed"]);
  showToast("success", "Local WordPress started", url);
  let text = (typeof res.log === "string" ? res.log.replace(/\n+$/, "") + "\n" : "") + "Local WordPress ready: " + url + "\nFiles: " + String(res.root || "");
  // The only place the generated password is ever shown.
  if (res.password) text += "\nAdmin password: " + String(res.password);
  log(text);
  await load().catch((err) => logFailure("Refresh failed", err));
  openSite(site);
}

registerScreen({
  views: [],
  bind() {
    $("localGo").addEventListener("click", startLocalSite);
    $("localSiteForm").addEventListener("submit", (e) => e.preventDefault());
    $("localName").addEventListener("input", suggestLocalDir);
  },
});
