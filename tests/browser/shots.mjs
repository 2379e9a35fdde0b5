// Screenshots of one state in both themes, at the usual and the smallest window.
import { shot, shotsDir } from "./helpers.mjs";

export async function themeShots(page, name) {
  if (!shotsDir) return;
  const theme = await page.evaluate(() => document.documentElement.dataset.theme);
  for (const [w, h] of [[1280, 860], [960, 620]]) {
    await page.setViewportSize({ width: w, height: h });
    for (const t of ["light", "dark"]) {
      await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, t);
      await shot(page, name + "-" + t + "-" + w);
    }
  }
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
}
