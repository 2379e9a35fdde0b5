// Driving the server wizard of the page.
export async function alertText(page) {
  await page.waitForSelector("#serverAlert:not([hidden])");
  return (await page.locator("#serverAlert").textContent()).trim();
}

export async function stepShown(page) {
  return Number(await page.locator("#serverDialog .wiz-step:not([hidden])").getAttribute("data-step"));
}

// The details step for an account of a test sshd.
export async function fillDetails(page, alias, sshd) {
  await page.fill("#wizAlias", alias);
  await page.fill("#wizHost", sshd.host);
  await page.fill("#wizUser", sshd.user);
  await page.fill("#wizPort", String(sshd.port));
}

// Presses the main button and waits until the step's requests ended.
export async function nextStep(page) {
  await page.click("#wizNextBtn");
  await page.waitForFunction(() => !document.getElementById("wizNextBtn").disabled);
}
