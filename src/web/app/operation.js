// Operation block.
let opHideTimer = 0;
function setOperation(tone, title, detail, status, progress, steps, currentStep) {
  const prev = operationState.steps;
  const list = Array.isArray(steps) && steps.length ? steps.slice(0, 4)
    : prev.length ? prev : ["Prepare", "Run command", "Refresh list"];
  let pct = progress;
  if (pct === undefined || pct === null) {
    if (tone === "error") pct = Math.round(((list.length - 1) / list.length) * 100);
    else if (tone === "success" || tone === "warning") pct = 100;
    else pct = 42;
  }
  let current = currentStep;
  if (current === undefined || current === null) current = tone === "success" || tone === "warning" ? list.length - 1 : 0;
  Object.assign(operationState, {
    visible: true, tone, title: title || "", detail: detail || "", status: status || "", progress: pct, steps: list, current,
  });
  clearTimeout(opHideTimer);
  if (tone === "success") opHideTimer = setTimeout(hideOperation, 6000);
  drawOperation();
}

function hideOperation() {
  clearTimeout(opHideTimer);
  operationState.visible = false;
  drawOperation();
}

function drawSteps(list, labels, tone, current) {
  const defaults = ["Prepare", "Run command", "Refresh list", "Done"];
  const failedAt = tone === "error" ? labels.length - 1 : current;
  Array.from(list.children).forEach((pill, i) => {
    pill.textContent = labels[i] || defaults[i];
    pill.hidden = i >= labels.length;
    let mark = "";
    if (tone === "success" || tone === "warning") mark = "done";
    else if (tone === "error") mark = i < failedAt ? "done" : i === failedAt ? "failed" : "";
    else mark = i < current ? "done" : i === current ? "active" : "";
    pill.className = mark;
  });
}

function drawOperation() {
  const box = $("pageStatus");
  box.hidden = !operationState.visible;
  box.dataset.tone = operationState.tone;
  $("opTitle").textContent = operationState.title;
  $("opDetail").textContent = operationState.detail;
  $("opStatus").textContent = operationState.status;
  $("opBar").style.width = Math.max(0, Math.min(100, operationState.progress)) + "%";
  drawSteps($("opSteps"), operationState.steps, operationState.tone, operationState.current);
}

function startOperationStages(stages, dialogProgressId) {
  let i = 0;
  let timer = 0;
  const show = () => {
    const s = stages[i];
    setOperation("running", s.title, s.detail, s.status, s.progress, s.steps, s.step);
    if (dialogProgressId) setProgressBlock(dialogProgressId, true, s.title, s.status, s.progress, s.step, "running");
    if (s.log) appendLog(s.log);
    if (i < stages.length - 1) timer = setTimeout(() => { i++; show(); }, s.ms || 1400);
  };
  if (stages.length) show();
  const stop = () => clearTimeout(timer);
  // The step shown when the request ended, so a failure can name it.
  stop.stage = () => (stages.length ? stages[i].step || 0 : 0);
  return stop;
}

function toneFromStatus(status) {
  const s = String(status || "").toLowerCase();
  if (s.includes("fail") || s.includes("error")) return "error";
  if (s.includes("warn")) return "warning";
  if (s.includes("complete") || s.includes("done")) return "success";
  return "running";
}

// Dialog progress blocks appear with the dialogs of later screens.
function setProgressBlock(id, visible, title, status, progress, currentStep, tone) {
  const block = $(id);
  if (!block) return;
  block.hidden = !visible;
  const t = tone || toneFromStatus(status);
  block.dataset.tone = t;
  const q = (sel) => block.querySelector(sel);
  if (q(".pb-title")) q(".pb-title").textContent = title || "";
  if (q(".pb-status")) q(".pb-status").textContent = status || "";
  if (q(".bar-fill")) q(".bar-fill").style.width = (Number(progress) || 0) + "%";
  const steps = q(".steps");
  if (steps) {
    const cur = Number(currentStep) || 0;
    Array.from(steps.children).forEach((pill, i) => {
      pill.className = t === "success" || t === "warning" ? "done"
        : i < cur ? "done" : i === cur ? (t === "error" ? "failed" : "active") : "";
    });
  }
}

function setModalAlert(id, tone, title, detail, full) {
  const box = $(id);
  if (!box) return;
  box.replaceChildren();
  if (!title && !detail) { box.hidden = true; return; }
  box.hidden = false;
  box.dataset.tone = tone || "error";
  box.append(el("strong", "", title || ""), document.createTextNode(detail ? " " + detail : ""));
  if (full) box.append(el("pre", "", full));
}

function resetModalFeedback(dialog) {
  if (!dialog) return;
  dialog.querySelectorAll(".modal-alert").forEach((a) => { a.hidden = true; a.replaceChildren(); });
  dialog.querySelectorAll(".progress-block").forEach((p) => { p.hidden = true; });
}

function setDialogLocked(dialog, flag) {
  if (!dialog) return;
  dialog.dataset.locked = flag ? "true" : "";
  dialog.querySelectorAll("input, select, button").forEach((c) => { c.disabled = !!flag; });
}

// A dialog's action failed: its progress block (id prefix + "Progress") and
// alert (prefix + "Alert"), the operation block, a toast and the console all
// say so, the console with the whole text.
function reportDialogFailure(prefix, title, err, progress, step, steps) {
  const summary = errorSummary(err);
  setProgressBlock(prefix + "Progress", true, title, "Failed", progress, step, "error");
  setModalAlert(prefix + "Alert", "error", title, summary);
  setOperation("error", title, summary, "Failed", null, steps);
  showToast("error", title, summary);
  logFailure(title, err);
}
