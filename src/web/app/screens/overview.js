function renderOverview() {
  const facts = $("overviewFacts");
  const site = currentSite();
  facts.replaceChildren();
  if (!site) return;
  const add = (k, v) => { facts.append(el("dt", "", k), el("dd", "mono", v)); };
  add("Root", tildePath(site.root));
  add("Address", siteAddress(site) || "Unknown");
  add("Host", site.host || "Local");
  const info = siteInfo[site.name];
  if (info && info.error) add("Scan", "Could not reach this site: " + errorSummary({ message: info.error }));
}

registerScreen({ views: ["overview"], render: renderOverview });
