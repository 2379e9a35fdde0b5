registerScreen({
  views: ["activity"],
  show(first) {
    if (first) markHistorySeen();
  },
});
