// Runs last, once every screen has registered.
function start() {
  bind();
  applyTheme();
  drawLog();
  render();
  load().then(applyHashRoute, (err) => {
    logFailure("Initial load failed", err);
    setOperation("error", "Initial load failed", errorSummary(err), "Failed", null, ["Read config", "Load backups", "Stopped"]);
  });
  fetchBackground().then(render);
}

// Names other screens call.
window.sitewarden = {
  api, load, refreshDashboard, render, setView, setBusy, setOperation, startOperationStages, setProgressBlock,
  setModalAlert, resetModalFeedback, setDialogLocked, showToast, log, appendLog, logFailure, errorSummary,
  errorDetails, runBackup, runBackupQuiet, loadSiteInfo, loadUsers, formatBytes, relativeTime, scopeLabel, siteColor,
  siteInitial, tildePath, dayStates,
  get backgroundState() { return backgroundState; },
};

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
